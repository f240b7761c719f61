/*
 * Turns a service module name into a callable entry point, but only when libcob's resolution lands
 * in NAME.so inside the resolver's folder. A name must pass the character check and name an
 * existing regular file before libcob is asked for it. dladdr then reports which loaded object
 * holds the symbol, and both paths are compared after canonicalisation. Only successful results
 * are cached in checked_, so a failed name is tried again on the next call.
 */
#include "cobol_module.hpp"

#include <dlfcn.h>
#include <libcob.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace korvel::cobol {

bool valid_module_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name) {
        // ASCII only, with no '.' or '/', so the path built from the name cannot leave the folder.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<ProgramEntry> ModuleResolver::resolve(const std::string& name, std::string* why) {
    if (!valid_module_name(name)) {
        *why = "'" + name + "' is not a module name (letters, digits, '-' and '_')";
        return std::nullopt;
    }
    const std::string file = folder_ + "/" + name + ".so";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "no module file " + file;
        return std::nullopt;
    }
    // The cache is consulted only after the stat, so a module whose file has gone is refused even
    // if it was checked before.
    if (auto it = checked_.find(name); it != checked_.end()) return it->second;

    // Error indicator 0: a name libcob cannot find comes back as NULL instead of ending the process.
    void* entry = cob_resolve_cobol(name.c_str(), 0, 0);
    if (!entry) {
        const char* e = cob_resolve_error();
        *why = "module '" + name + "' cannot be loaded: " + (e ? e : "unknown error");
        return std::nullopt;
    }
    Dl_info info{};
    std::error_code ec;
    bool in_file = false;
    if (::dladdr(entry, &info) != 0 && info.dli_fname) {
        // libcob loads "./NAME.so" (the working folder is the modules folder) or
        // "<COB_LIBRARY_PATH>/NAME.so".
        auto loaded = std::filesystem::canonical(std::filesystem::absolute(info.dli_fname, ec), ec);
        // Both sides are canonicalised, so "./NAME.so" seen from the working folder equals
        // folder/NAME.so. If the first canonical fails, ec stays set and in_file stays false.
        auto wanted = ec ? std::filesystem::path() : std::filesystem::canonical(file, ec);
        in_file = !ec && loaded == wanted;
    }
    if (!in_file) {
        *why = "'" + name + "' resolves to " + (info.dli_fname ? info.dli_fname : "an unknown object") +
               ", not to " + file;
        return std::nullopt;
    }
    auto program = reinterpret_cast<ProgramEntry>(entry);
    checked_.emplace(name, program);
    return program;
}

}  // namespace korvel::cobol
