// Preloaded into a test's child process (LD_PRELOAD): records every fsync, fdatasync and rename
// that the process makes, in order, with the names involved, to the file named by
// KWS_IO_TRACE, one line per call once the call has returned:
//
//   fsync PATH RESULT        (fdatasync likewise; PATH is what the descriptor names)
//   rename FROM TO RESULT    (renameat and renameat2 likewise, with names as given)
//
// The lines show what a process had made durable, and in which order, before it reported.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

void record(const std::string& line) {
    const char* trace = std::getenv("KWS_IO_TRACE");
    if (!trace) return;
    int saved = errno;
    int fd = ::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string text = line + "\n";
        // One write of a short line to an O_APPEND file: never mixed with another.
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    errno = saved;
}

std::string fd_path(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n < 0 ? "fd:" + std::to_string(fd) : std::string(buf, static_cast<size_t>(n));
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    std::string path = fd_path(fd);
    int rc = real(fd);
    record("fsync " + path + " " + std::to_string(rc));
    return rc;
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    std::string path = fd_path(fd);
    int rc = real(fd);
    record("fdatasync " + path + " " + std::to_string(rc));
    return rc;
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    int rc = real(from, to);
    record(std::string("rename ") + from + " " + to + " " + std::to_string(rc));
    return rc;
}

int renameat(int dfrom, const char* from, int dto, const char* to) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    int rc = real(dfrom, from, dto, to);
    record(std::string("rename ") + from + " " + to + " " + std::to_string(rc));
    return rc;
}

int renameat2(int dfrom, const char* from, int dto, const char* to, unsigned flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    int rc = real(dfrom, from, dto, to, flags);
    record(std::string("rename ") + from + " " + to + " " + std::to_string(rc));
    return rc;
}

}  // extern "C"
