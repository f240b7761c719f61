#include "libcommon/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "libcommon/errors.hpp"
#include "libcommon/scope_guard.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using korvel::testing::slurp;
using korvel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Mode = LockedFile::Mode;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ino_t inode_of(const std::string& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0);
    return s.st_ino;
}

// Waits until `n` descriptors of this process name `path`: a locker has opened it.
bool wait_open_count(const std::string& path, int n) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == path) ++count;
        }
        if (count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileLock, ExcludesAnotherThreadOfTheSameProcessUntilReleased) {
    TempDir dir;
    std::string p = dir.write("f.json", "{}");
    LockedFile held = LockedFile::open(p, Mode::read_write, 0);

    // Each acquisition has its own open file description, so a second thread is refused too,
    // and only after the whole time-out.
    auto t0 = Clock::now();
    auto other = std::async(std::launch::async, [&] { LockedFile::open(p, Mode::read, 0.2); });
    EXPECT_THROW(other.get(), LockError);
    EXPECT_GE(seconds_since(t0), 0.2);

    // A waiter gets it as soon as the holder lets go.
    auto waiter =
        std::async(std::launch::async, [&] { return LockedFile::open(p, Mode::read, 5).read_all(); });
    ASSERT_TRUE(wait_open_count(p, 2));
    held.release();
    EXPECT_EQ(waiter.get(), "{}");
}

TEST(FileLock, DestructionAndMoveKeepExactlyOneHolder) {
    TempDir dir;
    std::string p = dir.write("f.json", "x");
    {
        LockedFile a = LockedFile::open(p, Mode::read_write, 0);
        LockedFile b = std::move(a);
        EXPECT_FALSE(a.held());
        EXPECT_TRUE(b.held());
        EXPECT_THROW(LockedFile::open(p, Mode::read, 0), LockError);
        LockedFile c = LockedFile::open(dir.write("g.json", "y"), Mode::read, 0);
        c = std::move(b);  // the lock of g.json is dropped, the one of f.json moves into c
        EXPECT_NO_THROW(LockedFile::open(dir.file("g.json"), Mode::read, 0));
        EXPECT_THROW(LockedFile::open(p, Mode::read, 0), LockError);
    }
    EXPECT_NO_THROW(LockedFile::open(p, Mode::read, 0));
}

TEST(FileLock, OpenModes) {
    TempDir dir;
    EXPECT_THROW(LockedFile::open(dir.file("missing"), Mode::read, 0), OSError);
    EXPECT_THROW(LockedFile::open(dir.file("missing"), Mode::read_write, 0), OSError);
    LockedFile c = LockedFile::open(dir.file("made"), Mode::create, 0);
    EXPECT_EQ(c.read_all(), "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("made")));
}

TEST(FileLock, ReplaceSwapsTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    std::string p = dir.write("q.json", "old content");
    ::chmod(p.c_str(), 0640);
    ino_t before = inode_of(p);
    LockedFile f = LockedFile::open(p, Mode::read_write, 0);
    f.replace("new");
    EXPECT_EQ(slurp(p), "new");
    EXPECT_NE(inode_of(p), before);
    struct stat s {};
    ASSERT_EQ(::stat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.json"});
}

TEST(FileLock, AWaiterOnAReplacedFileLocksTheNewOne) {
    TempDir dir;
    std::string p = dir.write("q.json", "v1");
    LockedFile writer = LockedFile::open(p, Mode::read_write, 0);

    // The waiter opens the old file and blocks on its lock; the writer replaces the file and
    // then lets go. The waiter must end up holding the lock of the new file, so that a third
    // locker of the path is refused while the waiter holds it.
    auto waiter = std::async(std::launch::async, [&] { return LockedFile::open(p, Mode::read_write, 5); });
    ASSERT_TRUE(wait_open_count(p, 2));
    writer.replace("v2");
    writer.release();
    LockedFile got = waiter.get();
    EXPECT_EQ(got.read_all(), "v2");
    EXPECT_THROW(LockedFile::open(p, Mode::read, 0.05), LockError);
    got.release();
    EXPECT_NO_THROW(LockedFile::open(p, Mode::read, 0));
}

TEST(FileLock, AFileRemovedWhileWaitingIsAnErrorUnlessCreating) {
    TempDir dir;
    for (Mode mode : {Mode::read_write, Mode::create}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::string p = dir.write("q.json", "v1");
        LockedFile holder = LockedFile::open(p, Mode::read_write, 0);
        auto waiter = std::async(std::launch::async, [&] { return LockedFile::open(p, mode, 5); });
        ASSERT_TRUE(wait_open_count(p, 2));
        std::filesystem::remove(p);
        holder.release();
        if (mode == Mode::create) {
            LockedFile got = waiter.get();
            EXPECT_EQ(got.read_all(), "");
            EXPECT_TRUE(std::filesystem::exists(p));
        } else {
            EXPECT_THROW(waiter.get(), OSError);
        }
    }
}

TEST(FileLock, AReplaceThatCannotBeWrittenWholeFailsAndKeepsTheFile) {
    TempDir dir;
    std::string p = dir.write("q.json", "keep");
    LockedFile f = LockedFile::open(p, Mode::read_write, 0);
    // A file size limit makes the write of the temporary file fail the way a full disk does.
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ScopeGuard restore([&] {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, old_handler);
        });
        struct rlimit small = old;
        small.rlim_cur = 1000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(f.replace(std::string(5000, 'x')), OSError);
    }
    EXPECT_EQ(slurp(p), "keep");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.json"});
}

}  // namespace
}  // namespace korvel
