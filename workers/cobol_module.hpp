#pragma once
// Finds the entry point of a service module, and only of a module of the modules folder: libcob
// resolves a name to any global symbol of the process (a libc function, an entry point of the
// worker itself) before it looks for a file, so a name is only called when its entry point lies
// in the file NAME.so of the folder.
// Owns: the table of entry points already checked. Threads: the worker's main thread alone (libcob
// is not thread-safe). Locks: none.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cobol {

/// The entry point of a service program: KWS-CALL, KWS-REQUEST, KWS-RESPONSE.
using ProgramEntry = int (*)(void*, void*, void*);

/// Whether `name` can name a service module: 1 to 63 ASCII letters, digits, "-" and "_".
bool valid_module_name(std::string_view name);

class ModuleResolver {
  public:
    /// `folder` is the modules folder as an absolute, canonical path.
    explicit ModuleResolver(std::string folder) : folder_(std::move(folder)) {}

    /// The entry point of module `name`, or none with the reason in `why`. Never loads anything
    /// for a name that fails the name check or has no NAME.so in the folder. Needs libcob
    /// initialised.
    std::optional<ProgramEntry> resolve(const std::string& name, std::string* why);

    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
    std::map<std::string, ProgramEntry, std::less<>> checked_;
};

}  // namespace korvel::cobol
