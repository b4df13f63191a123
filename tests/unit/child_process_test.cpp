#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.hpp"

namespace quenmar {
namespace {

ChildProcess sleeper() { return ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}}).value(); }

// A handle without a process never reaches kill(2) or waitpid(2), where -1 and 0 would mean
// other processes.
TEST(ChildProcessTest, AMovedFromHandleSignalsAndWaitsForNothing) {
    ChildProcess child = sleeper();
    ChildProcess taken = std::move(child);
    const std::string none = "the handle holds no child process";
    EXPECT_EQ(child.kill().error().text, none);
    EXPECT_EQ(child.try_wait().error().text, none);
    EXPECT_EQ(child.wait().error().text, none);
    EXPECT_EQ(::kill(taken.pid(), 0), 0) << "the moved child still runs";
    kill_and_reap(taken);
}

// Replacing a handle that holds a live child kills and reaps that child instead of dropping it.
TEST(ChildProcessTest, ReplacingALiveChildKillsAndReapsIt) {
    ChildProcess first = sleeper();
    const pid_t replaced = first.pid();
    first = sleeper();
    EXPECT_NE(::kill(replaced, 0), 0) << "killed and reaped";
    EXPECT_EQ(::kill(first.pid(), 0), 0);
    kill_and_reap(first);
}

}  // namespace
}  // namespace quenmar
