#include "libcommon/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"

namespace korvel {

std::string normpath(std::string_view p) {
    if (p.empty()) return ".";
    bool absolute = p.front() == '/';
    // Two leading slashes are kept as they are (POSIX leaves their meaning open); three or more
    // become one.
    int lead = 0;
    if (absolute) lead = (p.size() >= 2 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) ? 2 : 1;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out(static_cast<size_t>(lead), '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

std::string dirname_of(std::string_view p) {
    auto k = p.rfind('/');
    if (k == std::string_view::npos) return "";
    if (k == 0) return "/";
    return std::string(p.substr(0, k));
}

std::string basename_of(std::string_view p) {
    auto k = p.rfind('/');
    return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string abspath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return normpath(p);
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) throw OSError(std::string("getcwd: ") + std::strerror(errno));
    return normpath(path_join(buf, p));
}

bool path_is_within(std::string_view inner, std::string_view outer) {
    std::string i = normpath(inner), o = normpath(outer);
    if (i == o) return true;
    if (o == "/") return !i.empty() && i.front() == '/';
    return i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/';
}

std::string executable_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) throw OSError(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
}

std::string install_path() { return dirname_of(dirname_of(executable_path())); }

bool is_regular_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

double file_mtime(const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) throw_os_error(p, errno);
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace korvel
