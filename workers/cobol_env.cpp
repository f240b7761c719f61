#include "cobol_env.hpp"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace korvel::cobol {
namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

CallEnvironment::CallEnvironment() {
    for (char** e = environ; e && *e; ++e) baseline_.emplace_back(*e);
    base_array_.reserve(baseline_.size() + 1);
    for (auto& s : baseline_) base_array_.push_back(s.data());
    base_array_.push_back(nullptr);
    call_array_.reserve(baseline_.size() + kMaxCallVariables + 1);
    owned_.reserve(kMaxCallVariables);
    environ = base_array_.data();
}

CallEnvironment::~CallEnvironment() {
    leave();
    // Libraries' destructors and exit handlers still read variables once this object is gone (the
    // TLS library does as the process ends): the baseline is handed over to glibc, which copies it
    // into an array and strings of its own.
    ::clearenv();
    for (const auto& entry : baseline_) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

std::vector<std::string> CallEnvironment::enter(
    const std::vector<std::pair<std::string, std::string>>& vars) {
    std::vector<std::string> skipped;
    owned_.clear();
    for (const auto& [name, value] : vars) {
        if (!usable_name(name) || value.find('\0') != std::string::npos) {
            skipped.push_back(name);
            continue;
        }
        // A later pair of the same name replaces the earlier one.
        bool replaced = false;
        for (auto& o : owned_) {
            if (name_of(o) == name) {
                o = name + "=" + value;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (owned_.size() == kMaxCallVariables) {
            skipped.push_back(name);
            continue;
        }
        owned_.push_back(name + "=" + value);
    }
    call_array_.clear();
    for (auto& o : owned_) call_array_.push_back(o.data());
    for (char* b : base_array_) {
        if (!b) break;
        std::string_view n = name_of(b);
        bool shadowed = false;
        for (const auto& o : owned_) {
            if (name_of(o) == n) {
                shadowed = true;
                break;
            }
        }
        if (!shadowed) call_array_.push_back(b);
    }
    call_array_.push_back(nullptr);
    environ = call_array_.data();
    return skipped;
}

void CallEnvironment::enter_again() { environ = call_array_.data(); }

void CallEnvironment::leave() {
    // A program that set a variable (SET ENVIRONMENT) made glibc copy the array into one of its
    // own. That array stays glibc's: its next setenv reallocates it (whatever `environ` points
    // at then), so there is only ever one, and freeing it here would make that a double free.
    environ = base_array_.data();
}

}  // namespace korvel::cobol
