#include "libresources/resource_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libcommon/errors.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/scope_guard.hpp"

namespace korvel {

namespace {

std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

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

void replace_file(const std::string& path, std::string_view content) {
    std::string tmp = path_join(dirname_of(path), "." + basename_of(path) + ".XXXXXX");
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw OSError(os_error_text(errno, path));
    bool renamed = false;
    ScopeGuard cleanup([&] {
        if (fd >= 0) ::close(fd);
        if (!renamed) ::unlink(tmp.c_str());
    });
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(os_error_text(errno, path));
        }
        off += static_cast<std::size_t>(n);
    }
    // mkstemp creates 0600; the worker programs that read these files run as this user anyway,
    // but keep the usual mode of a file the program writes.
    ::fchmod(fd, 0644);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw OSError(os_error_text(errno, path));
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(os_error_text(errno, path));
    renamed = true;
}

}  // namespace korvel
