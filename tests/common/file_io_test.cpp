// The file-I/O unit: writes that resume after signals, whole-file reads, the text of OS errors,
// and whole-file replacement (content, permission bits, failures, durability as traced in a
// process that is killed once it has reported).

#include "libcommon/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "libcommon/errors.hpp"
#include "libcommon/scope_guard.hpp"
#include "support/io_trace.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace korvel::testing;

mode_t mode_of(const std::string& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return 0;
    return s.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/// The process umask set for one scope.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
    ~UmaskScope() { ::umask(old_); }

  private:
    mode_t old_;
};

void on_signal(int) {}

TEST(FileIo, WriteAllResumesAfterSignalsAndPartialWrites) {
    // A writer blocked on a full pipe is interrupted again and again by a signal whose handler
    // does not restart calls: every byte must still arrive, once and in order.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    ScopeGuard restore([&] { ::sigaction(SIGUSR1, &old, nullptr); });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd rd(fds[0]), wr(fds[1]);

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    std::atomic<bool> done = false;
    std::string error;
    std::thread writer([&] {
        try {
            write_all(wr.get(), data, "pipe");
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
        wr.reset();  // the reader then finds the end, whatever happened
    });
    std::string got;
    char buf[4096];
    int signals = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        if (!done) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ++signals;
        }
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(error, "");
    EXPECT_GT(signals, 10);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(FileIo, ReadsWholeFilesAndBoundedHeads) {
    TempDir dir;
    const std::string big(300000, 'x');
    struct Case {
        std::string content;
        std::size_t max_size;
        std::string want;
    } cases[] = {
        {"", SIZE_MAX, ""},
        {"abc", SIZE_MAX, "abc"},
        {big, SIZE_MAX, big},
        {"abcdef", 4, "abcd"},
        {"abcdef", 6, "abcdef"},
        {"abcdef", 0, ""},
        {big, 5000, big.substr(0, 5000)},
    };
    std::string buffer = "left over from before";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, at most " + std::to_string(c.max_size));
        const std::string path = dir.write("f", c.content);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        read_all(fd.get(), buffer, path, c.max_size);
        EXPECT_TRUE(buffer == c.want) << buffer.size();
        if (c.max_size == SIZE_MAX) {
            EXPECT_TRUE(read_file(path) == c.want);
        }
    }
    // A file whose size says nothing of its content is read to its end all the same.
    EXPECT_NE(read_file("/proc/self/status").find("Pid:"), std::string::npos);
}

// What the configuration names may be anything: a FIFO without a writer (which a blocking open
// would wait on for ever), a device that never ends or reads as empty, a folder, a file too big.
TEST(FileIo, ConfiguredFilesMustBeRegularAndBounded) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string eleven = dir.write("eleven", "01234567890");
    const std::string folder = dir.file("folder");
    fs::create_directories(folder);
    struct Case {
        std::string path;
        std::size_t max_bytes;
        std::string want;
    } cases[] = {
        {fifo, kMaxConfiguredFileSize, "Not a regular file: '" + fifo + "'"},
        {"/dev/zero", kMaxConfiguredFileSize, "Not a regular file: '/dev/zero'"},
        {"/dev/null", kMaxConfiguredFileSize, "Not a regular file: '/dev/null'"},
        {folder, kMaxConfiguredFileSize, "Not a regular file: '" + folder + "'"},
        {eleven, 10, "[Errno 27] File too large: '" + eleven + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = [&] {
            try {
                if (c.max_bytes == kMaxConfiguredFileSize)
                    return "read " + std::to_string(read_file(c.path).size());
                return "read " + std::to_string(read_regular_file(c.path, c.max_bytes).size());
            } catch (const OSError& e) {
                return std::string(e.what());
            }
        };
        auto done = std::async(std::launch::async, read);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Blocked in open: a writer lets it go, so that the test ends.
            UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
            ADD_FAILURE() << "the read blocked";
        }
        EXPECT_EQ(done.get(), c.want);
    }
    EXPECT_EQ(read_regular_file(eleven, 11), "01234567890");
}

TEST(FileIo, OsErrorsReadTheSameEverywhere) {
    TempDir dir;
    EXPECT_EQ(os_error_text(ENOENT, "/x/y"), "[Errno 2] No such file or directory: '/x/y'");
    EXPECT_EQ(os_error_text(EACCES, "a b"), "[Errno 13] Permission denied: 'a b'");
    const std::string missing = dir.file("missing.json");
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string want;
    } cases[] = {
        {"read_file", [&] { read_file(missing); }, "[Errno 2] No such file or directory: '" + missing + "'"},
        {"throw_os_error", [&] { throw_os_error(missing, ENOSPC); },
         "[Errno 28] No space left on device: '" + missing + "'"},
        {"replace_file in a missing folder",
         [&] { replace_file(dir.file("no/f"), "x", Durability::durable); },
         "[Errno 2] No such file or directory: '" + dir.file("no/.f.tmp-")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const OSError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want);
        }
    }
}

TEST(FileIo, ReplacementSwapsTheWholeFileAndReplacesALinkAtThePath) {
    TempDir dir;
    const std::string path = dir.file("f.json");
    for (Durability d : {Durability::durable, Durability::atomic}) {
        replace_file(path, "first", d);
        EXPECT_EQ(slurp(path), "first");
        replace_file(path, std::string(100000, 'y'), d);
        EXPECT_EQ(slurp(path), std::string(100000, 'y'));
    }
    dir.write("target", "keep me");
    fs::create_symlink(dir.file("target"), dir.file("link"));
    replace_file(dir.file("link"), "new", Durability::durable);
    EXPECT_FALSE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(slurp(dir.file("link")), "new");
    EXPECT_EQ(slurp(dir.file("target")), "keep me");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.json", "link", "target"}));
}

TEST(FileIo, PermissionBitsOfTheNewFile) {
    TempDir dir;
    struct Case {
        const char* what;
        mode_t umask;
        std::optional<mode_t> existing;  // bits of the file being replaced, none when absent
        FileMode mode;
        mode_t want;
    } cases[] = {
        {"a new file gets what the umask leaves", 022, std::nullopt, {}, 0644},
        {"a stricter umask", 027, std::nullopt, {}, 0640},
        {"a group-sharing umask", 002, std::nullopt, {}, 0664},
        {"a replaced file does not pass on its bits by default", 022, 0600, {}, 0644},
        {"a private new file", 0, std::nullopt, {.create = 0600}, 0600},
        {"kept bits", 022, 0664, {.create = 0600, .keep_existing = true}, 0664},
        {"kept bits win over the umask", 077, 0640, {.create = 0600, .keep_existing = true}, 0640},
        {"kept bits within a mask",
         0,
         0644,
         {.create = 0600, .keep_existing = true, .keep_mask = 0770},
         0640},
        {"nothing to keep",
         0,
         std::nullopt,
         {.create = 0600, .keep_existing = true, .keep_mask = 0770},
         0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f");
        fs::remove(path);
        if (c.existing) {
            dir.write("f", "old");
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        {
            UmaskScope um(c.umask);
            replace_file(path, "new", Durability::durable, c.mode);
        }
        EXPECT_EQ(mode_of(path), c.want) << std::oct << mode_of(path);
        EXPECT_EQ(slurp(path), "new");
    }

    // The group of a kept file stays (where this process may give it: root here, or a member).
    const std::string path = dir.file("g");
    dir.write("g", "old");
    const gid_t other = ::getegid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), other), 0);
    replace_file(path, "new", Durability::durable, {.create = 0600, .keep_existing = true});
    struct stat s {};
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_gid, other);
}

TEST(FileIo, AFailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.write("f", "old");
    // A write that cannot be done whole: the file size limit, below the new content.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            1000, 1000
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            replace_file(path, std::string(5000, 'n'), Durability::durable);
        } catch (const OSError& e) {
            _exit(std::string(e.what()).find("[Errno 27] File too large") == 0 ? 0 : 3);
        }
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f"}));
}

TEST(FileIo, LeftoverTemporariesAreRemovedAndNothingElse) {
    TempDir dir;
    const std::string path = dir.write("q.json", "q");
    dir.write(temporary_prefix("q.json") + "a1B2c3", "dead writer's");
    dir.write(temporary_prefix("q.json") + "zz", "another");
    dir.write(temporary_prefix("other.json") + "a1", "not ours");
    dir.write("q.json.bak", "not ours");
    remove_leftover_temporaries(path);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{temporary_prefix("other.json") + "a1", "q.json", "q.json.bak"}));
}

// What a replacement reported as done is on disk when its process dies right after: the new
// content was forced to disk before the rename, and the folder after it. The shim records the
// calls as the process makes them; SIGKILL then ends the process with nothing flushed on exit.
TEST(FileIo, ADurableReplacementIsOnDiskWhenReported) {
    struct Case {
        const char* durability;
        bool synced;
    } cases[] = {{"durable", true}, {"atomic", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.durability);
        TempDir dir;
        const std::string folder = dir.path() + "/data";
        fs::create_directory(folder);
        const std::string path = folder + "/odbc.ini";
        dir.write("data/odbc.ini", "old content");
        const std::string trace = dir.file("trace");
        {
            ChildProcess probe = start_reported_probe({"replace", path, "new content", c.durability}, trace);
            probe.kill();
            ASSERT_TRUE(probe.wait(5));
        }
        EXPECT_EQ(slurp(path), "new content");
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"odbc.ini"}));

        std::vector<std::string> lines = trace_lines(trace);
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), "reported");
        ASSERT_GE(lines.size(), 2u);
        // The rename of a temporary file of the folder over the path, done before the report.
        auto rename_at = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("rename "); });
        ASSERT_NE(rename_at, lines.end());
        const std::string tmp_prefix = folder + "/" + temporary_prefix("odbc.ini");
        EXPECT_TRUE(rename_at->starts_with("rename " + tmp_prefix)) << *rename_at;
        EXPECT_TRUE(rename_at->ends_with(" " + path + " 0")) << *rename_at;
        const std::string tmp = rename_at->substr(7, rename_at->find(' ', 7) - 7);
        std::vector<std::string> before(lines.begin(), rename_at);
        std::vector<std::string> after(rename_at + 1, lines.end() - 1);
        if (c.synced) {
            EXPECT_EQ(before, (std::vector<std::string>{"fsync " + tmp + " 0"}));
            EXPECT_EQ(after, (std::vector<std::string>{"fsync " + folder + " 0"}));
        } else {
            EXPECT_TRUE(before.empty());
            EXPECT_TRUE(after.empty());
        }
    }
}

}  // namespace
}  // namespace korvel
