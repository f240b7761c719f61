#include "libcommon/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/process_tree.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using korvel::testing::TempDir;

std::map<std::string, std::string> base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

TEST(ChildProcess, RunsWithExactlyTheGivenEnvironmentAndNoShell) {
    TempDir dir;
    std::string out = dir.file("env.txt");
    auto env = base_env();
    env["ONLY_THIS"] = "a b;$(echo no)";
    // `env` is looked up in the given PATH; its output goes through a shell of our own so that
    // the child's environment, not the test's, is what is printed.
    auto p = ChildProcess::spawn({"sh", "-c", "env > " + out}, env);
    ASSERT_TRUE(p.wait(10));
    ASSERT_TRUE(p.wait_status());
    EXPECT_TRUE(WIFEXITED(*p.wait_status()) && WEXITSTATUS(*p.wait_status()) == 0);
    std::string text = korvel::testing::slurp(out);
    EXPECT_NE(text.find("ONLY_THIS=a b;$(echo no)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    EXPECT_FALSE(p.running());
}

TEST(ChildProcess, AProgramThatCannotBeStartedFails) {
    EXPECT_THROW(ChildProcess::spawn({"/nonexistent/kws-program"}, base_env()), OSError);
    EXPECT_THROW(ChildProcess::spawn({"kws-no-such-program-anywhere"}, base_env()), OSError);
    EXPECT_THROW(ChildProcess::spawn({}, base_env()), OSError);
}

TEST(ChildProcess, TerminateKillAndWaitWithATimeLimit) {
    auto p = ChildProcess::spawn({"sleep", "30"}, base_env());
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.wait(0.05));
    p.terminate();
    ASSERT_TRUE(p.wait(5));
    EXPECT_TRUE(WIFSIGNALED(*p.wait_status()));
    EXPECT_EQ(WTERMSIG(*p.wait_status()), SIGTERM);
    // Signals to a reaped child are not sent (its pid may be someone else's by now).
    EXPECT_NO_THROW(p.terminate());
    EXPECT_NO_THROW(p.kill());

    TempDir dir;
    std::string ready = dir.file("ready");
    auto q =
        ChildProcess::spawn({"sh", "-c", "trap '' TERM; touch " + ready + "; exec sleep 30"}, base_env());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    q.terminate();
    EXPECT_FALSE(q.wait(0.3));
    q.kill();
    ASSERT_TRUE(q.wait(5));
    EXPECT_EQ(WTERMSIG(*q.wait_status()), SIGKILL);
}

TEST(ChildProcess, DestructorEndsTheWholeTree) {
    pid_t child = -1;
    std::vector<pid_t> tree;
    {
        auto p = ChildProcess::spawn({"sh", "-c", "sleep 30 & sleep 30 & wait"}, base_env());
        child = p.pid();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((tree = descendant_pids(child)).size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(tree.size(), 2u);
    }
    auto left = wait_until_gone(tree, 5, process_alive);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(process_alive(child));
}

TEST(ChildProcess, WaitUntilGoneReturnsWhatIsStillAlive) {
    EXPECT_TRUE(wait_until_gone({}, 10, process_alive).empty());
    auto p = ChildProcess::spawn({"sleep", "30"}, base_env());
    auto t0 = std::chrono::steady_clock::now();
    auto left = wait_until_gone({p.pid()}, 0.2, [&](pid_t) { return p.running(); });
    EXPECT_EQ(left, std::vector<pid_t>{p.pid()});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_TRUE(process_alive(::getpid()));
}

// Waits until `pred` holds, up to `seconds`.
template <class Pred>
bool eventually(Pred pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool is_zombie(pid_t pid) {
    auto st = read_proc_stat(pid);
    return st && st->state == 'Z';
}

// Makes the next process started on this machine get `pid`, where the kernel lets us.
bool next_pid_is(pid_t pid) {
    std::ofstream f("/proc/sys/kernel/ns_last_pid");
    f << pid - 1;
    f.flush();
    return static_cast<bool>(f);
}

TEST(ChildProcess, LeadsASessionSoThatItsTreeIsFoundAfterItDied) {
    become_child_subreaper();
    TempDir dir;
    std::string pidfile = dir.file("bg.pid");
    // The shell leaves a background child and dies: the child is re-parented here.
    auto p =
        ChildProcess::spawn({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; exec sleep 30"}, base_env());
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    pid_t bg = std::stoi(korvel::testing::slurp(pidfile));
    EXPECT_EQ(read_proc_stat(p.pid())->sid, p.pid());
    p.kill();
    ASSERT_TRUE(p.wait(5));
    ASSERT_TRUE(eventually([&] { return parent_pid_of(bg) == ::getpid(); }));
    auto tree = session_tree(p.pid());
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].pid, bg);
    auto handles = open_handles(tree);
    ASSERT_EQ(handles.size(), 1u);
    handles[0].signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !handles[0].alive(); }));
    // Collected here, as an orphan: no zombie stays.
    EXPECT_TRUE(eventually([&] {
        reap_orphans();
        return !read_proc_stat(bg);
    }));
}

TEST(ChildProcess, OrphansAreCollectedButNotTheChildrenThatAreOwned) {
    become_child_subreaper();
    EXPECT_TRUE(is_child_subreaper());
    TempDir dir;
    std::string pidfile = dir.file("orphan.pid");
    auto owned = ChildProcess::spawn({"sh", "-c", "exit 3"}, base_env());
    // An orphan that ends at once: its parent exits, it follows.
    auto parent =
        ChildProcess::spawn({"sh", "-c", "sh -c 'echo $$ > " + pidfile + "; sleep 0.2' &"}, base_env());
    ASSERT_TRUE(parent.wait(5));
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
    pid_t orphan = std::stoi(korvel::testing::slurp(pidfile));
    ASSERT_TRUE(
        eventually([&] { return is_zombie(owned.pid()) && (is_zombie(orphan) || !read_proc_stat(orphan)); }));
    // The sweeper runs too: the orphan goes, by its hand or by this call.
    reap_orphans();
    EXPECT_TRUE(eventually([&] { return !read_proc_stat(orphan); }, 3));
    // The owned child was left to its owner, with its exit status.
    ASSERT_TRUE(is_zombie(owned.pid()));
    auto st = owned.wait_status();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 3);
}

TEST(ChildProcess, AReusedPidIsNeverSignalled) {
    // A process known by a handle ends and is reaped; a new process is made to get its pid.
    auto first = ChildProcess::spawn({"sleep", "30"}, base_env());
    auto handle = ProcessHandle::open(first.pid());
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(handle->alive());
    pid_t pid = first.pid();
    first.kill();
    ASSERT_TRUE(first.wait(5));
    EXPECT_FALSE(handle->alive());
    if (!next_pid_is(pid)) GTEST_SKIP() << "the kernel does not let this test choose the next pid";
    auto second = ChildProcess::spawn({"sleep", "30"}, base_env());
    if (second.pid() != pid) GTEST_SKIP() << "another process took the pid first";
    handle->signal(SIGKILL);
    first.kill();
    first.terminate();
    EXPECT_FALSE(second.wait(0.2));
    EXPECT_TRUE(second.running());
    // A listing that found the old process gives no handle on the new one.
    EXPECT_FALSE(ProcessHandle::open(pid, read_proc_stat(pid)->sid + 1).has_value());
}

}  // namespace
}  // namespace korvel
