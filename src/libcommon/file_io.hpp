#pragma once
// Whole-file I/O for every writer and reader of the tree's own files: writes that resume after
// signals, whole-file replacement with a stated durability, whole-file reads, and the one text
// of an operating-system error. Owns nothing beyond the descriptors of one call; any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace korvel {

/// An owned file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

/// "[Errno n] text: 'path'": how every failure of the operating system on a file reads.
std::string os_error_text(int err, std::string_view path);
/// Throws OSError with os_error_text(err, path).
[[noreturn]] void throw_os_error(std::string_view path, int err);

/// Writes the whole of `data` to `fd`, resuming after partial writes and interrupting signals.
/// Throws OSError naming `path` (the file the descriptor stands for, for the message only).
void write_all(int fd, std::string_view data, std::string_view path);

/// Reads `fd` from offset 0 up to its end, or up to `max_size` bytes, into `out`, whose storage
/// is reused (a large file then costs no new buffer on every read). Resumes after interrupting
/// signals. Throws OSError naming `path`; `out` is empty then.
void read_all(int fd, std::string& out, std::string_view path,
              std::size_t max_size = std::numeric_limits<std::size_t>::max());

/// The most that any one file named by the configuration (the configuration itself, resource
/// databases, key files, c-tree files, service descriptors) may hold.
inline constexpr std::size_t kMaxConfiguredFileSize = std::size_t{64} << 20;

/// Whether `fd` is open on a regular file. Throws OSError "Not a regular file: '<path>'"
/// otherwise (a FIFO, a device, a folder): reading one could block for ever or never end.
void require_regular(int fd, std::string_view path);

/// Reads the whole of the regular file open on `fd` into `out` (see read_all), refusing one that
/// holds more than `max_bytes`: OSError "[Errno 27] File too large: '<path>'", `out` empty then.
void read_bounded(int fd, std::string& out, std::string_view path, std::size_t max_bytes);

/// The whole content of the regular file at `path`, of at most `max_bytes`. The file is opened
/// non-blocking (a FIFO at the path never holds the caller in open) and must be a regular file.
/// Throws OSError: the file cannot be opened or read, is no regular file, or is larger.
std::string read_regular_file(const std::string& path, std::size_t max_bytes = kMaxConfiguredFileSize);

/// read_regular_file with the default bound: every reader of a file named by the configuration.
std::string read_file(const std::string& path);

/// What a whole-file replacement guarantees once it returns.
enum class Durability {
    /// Readers see the old file or the new one, never a mix; a crash of the machine may bring
    /// back the old one (or, on some file systems, an empty one).
    atomic,
    /// Also on disk: the new file is forced to disk before it is renamed over the path, and the
    /// folder after it, so that the new content survives a crash of the machine.
    durable,
};

/// The permission bits (and group) of the file that a replacement leaves at the path.
struct FileMode {
    /// Bits of a new file, less the process umask and as the folder's default ACL says, as
    /// open(2) gives them to any file it creates.
    mode_t create = 0666;
    /// When a file is at the path already: its bits within `keep_mask`, and its group where this
    /// process may give it, instead of `create` (so that what an administrator set stays).
    bool keep_existing = false;
    mode_t keep_mask = 07777;
    /// The file at the path as the caller knows it already (the holder of its lock, say): spares
    /// looking it up again. Used only with `keep_existing`.
    const struct stat* existing = nullptr;
    /// Filled with the new file's status once it is written whole (before it takes the path).
    struct stat* written = nullptr;
};

/// Makes `text` the whole content of `path`: written to a temporary file in the same folder,
/// then renamed over the path (a link at the path is replaced, never followed). On any failure
/// before the rename the temporary file is removed, the old file is untouched, and OSError is
/// thrown. Once renamed the call succeeds: a folder that cannot be forced to disk afterwards is
/// not reported, since every reader already sees the change. Takes no lock: callers hold one,
/// or own the name alone.
void replace_file(const std::string& path, std::string_view text, Durability durability, FileMode mode = {});

/// The name prefix, inside the folder, of the temporary files that replace the file named
/// `file_name`. A writer that dies before its rename leaves such a file behind; whoever holds the
/// file's lock may remove them, since no live writer has one while the lock is held.
std::string temporary_prefix(std::string_view file_name);

/// Removes the leftover temporary files of `path` (see temporary_prefix). Call it only while
/// holding the lock of `path`. Throws OSError when the folder cannot be listed.
void remove_leftover_temporaries(const std::string& path);

/// Forces a folder's entries to disk. Throws OSError (file systems that cannot sync a folder
/// are accepted).
void sync_folder(const std::string& path);

}  // namespace korvel
