#include "libcommon/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace korvel
