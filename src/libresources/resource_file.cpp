#include "libresources/resource_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/paths.hpp"

namespace korvel {

namespace {

// The resolved form of an existing folder; throws OSError naming `report` when it does not resolve.
std::string real_folder(const std::string& folder, const std::string& report) {
    char buf[PATH_MAX];
    if (!::realpath(folder.c_str(), buf)) throw OSError(os_error_text(errno, report));
    return buf;
}

}  // namespace

std::string resource_file_path(const std::string& data_dir, std::string_view name, std::string_view urn) {
    std::string full = normpath(path_join(data_dir, name));
    if (name.empty() || full == normpath(data_dir) || !path_is_within(full, data_dir))
        throw ResourceError("Invalid file name in resource (urn=" + std::string(urn) + "): '" +
                            std::string(name) + "'");
    std::string real_data = real_folder(data_dir, full);
    std::string real_parent = real_folder(dirname_of(full), full);
    if (!path_is_within(real_parent, real_data))
        throw ResourceError("Invalid file name in resource (urn=" + std::string(urn) + "): '" +
                            std::string(name) + "'");
    return full;
}

}  // namespace korvel
