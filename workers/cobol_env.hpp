#pragma once
// The process environment of each COBOL call. Programs run in the worker's own process and read
// variables with getenv (ACCEPT ... FROM ENVIRONMENT, SELECT ... ASSIGN TO a variable), so the
// call's variables are made the process environment for the call and taken away after it.
// Owns: the arrays that `environ` points at while a call runs, and the strings in them.
// Threads: the worker's main thread alone. Locks: none.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korvel::cobol {

class CallEnvironment {
  public:
    /// Takes the current environment as the baseline of every call.
    CallEnvironment();
    /// Leaves the baseline as the process environment, in glibc's own arrays: what runs after
    /// this object (exit handlers, libraries' destructors) still reads it.
    ~CallEnvironment();
    CallEnvironment(const CallEnvironment&) = delete;
    CallEnvironment& operator=(const CallEnvironment&) = delete;

    /// Makes the baseline overlaid by `vars` the process environment. A later pair wins over an
    /// earlier one of the same name. Pairs whose name is empty or holds "=" or NUL, or whose value
    /// holds NUL, are left out; their names are returned.
    std::vector<std::string> enter(const std::vector<std::pair<std::string, std::string>>& vars);
    /// Makes what the last `enter` made the process environment again, without building it anew
    /// (the strings are this object's own: what a program sets goes to glibc's copies). Only
    /// after an `enter`.
    void enter_again();
    /// Puts the baseline back, which also drops what the program set or removed itself.
    void leave();

    /// How many variables one call may add over the baseline; more are left out.
    static constexpr std::size_t kMaxCallVariables = 4096;

  private:
    std::vector<std::string> baseline_;  // "NAME=value"
    std::vector<std::string> owned_;     // this call's "NAME=value"
    // Allocated once and never reallocated: glibc compares `environ` with the array it last
    // allocated itself, and an array of ours must never be mistaken for a freed one of its own.
    std::vector<char*> base_array_;
    std::vector<char*> call_array_;
};

}  // namespace korvel::cobol
