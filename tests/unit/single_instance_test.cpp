/*
 * Exercises the single-instance claim. The first app to claim a data directory becomes Holder, and
 * a later start on the same directory connects to the holder's Unix socket to ask it to bring a
 * window forward. That start gets Forwarded, or Unanswered when no reply comes within its wait.
 * Because the later start blocks for its answer, the tests run the holder's descriptor watches on
 * a HolderLoop thread, or call poll_watches by hand after sending raw bytes. The last test goes
 * through start_shell and App::run to check that a second start ends with status zero and creates
 * nothing.
 */
#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "shell.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;
namespace headless = shellkit::headless;
namespace fs = std::filesystem;

// The label is what the holder picks its target by: the tests use console, settings and
// startup-error.
headless::HeadlessWindow& open_window(shellkit::App& app, std::string label) {
    auto handle = app.create_window({.label = std::move(label),
                                     .content = shellkit::ExternalUrl{"http://127.0.0.1:9/"},
                                     .title = "Quenmar"})
                      .value();
    return headless::window(handle);
}

// Minimised, hidden and without focus, with its record of calls cleared.
void put_away(headless::HeadlessWindow& window) {
    // A failed ASSERT here returns only from this helper, so the calling test carries on after the
    // failure is recorded.
    ASSERT_TRUE(window.minimize());
    window.visible = false;
    window.focused = false;
    // Clearing the record makes a later comparison against show, unminimize, focus see only the
    // calls the request caused.
    window.calls.clear();
}

// Connects to the holder's socket and sends these bytes.
void send_raw(const fs::path& socket_path, std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address keeps the last byte of sun_path as a terminator, so an
    // over-long path is cut short rather than left unterminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process; closing right after gives the holder end of stream after the bytes.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Runs the holder's loop (its descriptor watches) on another thread for as long as it lives, as
// the running shell's loop runs beside a later start. The later start waits for its answer.
class HolderLoop {
  public:
    // The thread starts in the member initialiser, which is safe only because done_ is declared,
    // and so constructed, before thread_.
    explicit HolderLoop(shellkit::App& holder)
        : thread_([this, &holder] {
              while (!done_) {
                  headless::runtime(holder).poll_watches();
                  // The short sleep keeps the loop from spinning a core between polls.
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    // done_ must be set before join or the join never returns; the holder app must outlive this
    // object.
    ~HolderLoop() {
        done_ = true;
        thread_.join();
    }

  private:
    // Atomic because the test thread writes it while the loop thread reads it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The loop is built before the claim and joined on return, so the holder is polled for the whole
// wait. The later app is a temporary that is gone by the end of the statement.
InstanceClaim claim_beside(shellkit::App& holder, const fs::path& data) {
    HolderLoop loop(holder);
    return claim_instance(*testing::make_app(true), data).value();
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(data); }

    TempDir dir;
    // Declared after dir so that its initialiser can already use dir.path().
    fs::path data = dir.path() / "data";
};

TEST_F(SingleInstanceTest, ALaterStartAsksTheHolderToBringItsConsoleForward) {
    auto holder = testing::make_app(true);
    // An empty data directory has no holder, so the first claim takes the role.
    ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
    auto& console = open_window(*holder, "console");
    auto& settings = open_window(*holder, "settings");
    put_away(console);

    auto later = testing::make_app(true);
    {
        // The scope stops the loop thread before the window state is read, so nothing touches the
        // windows concurrently with the checks.
        HolderLoop loop(*holder);
        ASSERT_EQ(claim_instance(*later, data).value(), InstanceClaim::Forwarded);
    }
    // Only a Holder is expected to keep an InstanceGuard; a forwarded start keeps none.
    EXPECT_EQ(later->try_state<InstanceGuard>(), nullptr);

    EXPECT_EQ(console.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(console.visible);
    EXPECT_FALSE(console.minimized);
    EXPECT_TRUE(console.focused);
    // Settings staying unfocused shows that the request targets the console alone.
    EXPECT_FALSE(settings.focused);
    EXPECT_EQ(headless::runtime(*holder).poll_watches(), 0) << "the request was answered once";

    // Each later start is answered in turn.
    for (int i = 0; i < 3; ++i) {
        // Each round puts the console away again so that the expected calls come from this round
        // only.
        put_away(console);
        EXPECT_EQ(claim_beside(*holder, data), InstanceClaim::Forwarded);
        EXPECT_EQ(console.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    }
}

// A holder that is stopped, or whose loop hangs, gives no answer: the later start says so
// instead of ending as if it had been heard.
TEST_F(SingleInstanceTest, AHolderThatDoesNotAnswerLeavesTheLaterStartUnanswered) {
    auto holder = testing::make_app(true);
    ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
    auto& console = open_window(*holder, "console");
    put_away(console);
    // No HolderLoop runs, so nobody reads the request; the 200ms limit bounds the wait before
    // Unanswered is reported.
    EXPECT_EQ(claim_instance(*testing::make_app(true), data, 200ms).value(),
              InstanceClaim::Unanswered);
    EXPECT_EQ(console.calls, std::vector<std::string>{});
}

// Idle clients cost the holder nothing: with ten connections that never send a byte, its loop
// still answers a later start (each used to hold the loop for half a second).
TEST_F(SingleInstanceTest, IdleConnectionsDoNotHoldUpTheHolder) {
    auto holder = testing::make_app(true);
    ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
    auto& console = open_window(*holder, "console");
    put_away(console);
    std::vector<int> idle;
    // Ten clients connect and never write.
    for (int i = 0; i < 10; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (data / kInstanceSocketName).c_str(),
                     sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
        // The holder takes each from the backlog, as its loop does.
        headless::runtime(*holder).poll_watches();
    }
    // With the idle connections still open, a proper request through claim_beside is still
    // answered.
    EXPECT_EQ(claim_beside(*holder, data), InstanceClaim::Forwarded);
    EXPECT_TRUE(console.focused);
    // A client that sends its request in pieces is heard once the last piece is there.
    put_away(console);
    ::send(idle[0], "forw", 4, MSG_NOSIGNAL);
    headless::runtime(*holder).poll_watches();
    // The first piece alone does not yet make a complete request, so nothing is shown.
    EXPECT_EQ(console.calls, std::vector<std::string>{});
    ::send(idle[0], "ard\n", 4, MSG_NOSIGNAL);
    headless::runtime(*holder).poll_watches();
    // The second piece completes the line, and the console is focused on that poll.
    EXPECT_TRUE(console.focused);
    for (int fd : idle) ::close(fd);
    // One more poll after closing lets the holder handle the hang-ups before it is destroyed.
    headless::runtime(*holder).poll_watches();
}

TEST_F(SingleInstanceTest, WithoutAConsoleTheStartupProblemWindowComesForward) {
    auto holder = testing::make_app(true);
    ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
    // With no window open the request is still answered; there is simply nothing to raise.
    ASSERT_EQ(claim_beside(*holder, data), InstanceClaim::Forwarded) << "no window: nothing to do";

    // With no console, the startup-error window is the one brought forward.
    auto& problem = open_window(*holder, "startup-error");
    put_away(problem);
    ASSERT_EQ(claim_beside(*holder, data), InstanceClaim::Forwarded);
    EXPECT_EQ(problem.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(SingleInstanceTest, OnlyTheRequestBringsTheConsoleForward) {
    auto holder = testing::make_app(true);
    ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
    auto& console = open_window(*holder, "console");
    put_away(console);
    // The inputs are empty, unterminated, two requests in one write and another word; the test
    // expects none of them to cause a call.
    for (std::string_view bytes :
         {std::string_view(""), std::string_view("forward"), std::string_view("forward\nforward\n"),
          std::string_view("quit\n")}) {
        SCOPED_TRACE(bytes);
        send_raw(data / kInstanceSocketName, bytes);
        // No loop thread runs here, so one poll per payload is driven by hand after send_raw has
        // closed its end.
        headless::runtime(*holder).poll_watches();
        EXPECT_EQ(console.calls, std::vector<std::string>{});
    }
}

TEST_F(SingleInstanceTest, SeparateDataDirectoriesHaveSeparateHolders) {
    fs::path other = dir.path() / "other";
    fs::create_directories(other);
    auto first = testing::make_app(true);
    auto second = testing::make_app(true);
    EXPECT_EQ(claim_instance(*first, data).value(), InstanceClaim::Holder);
    // The lock and socket live inside the data directory, so two directories have two independent
    // holders at once.
    EXPECT_EQ(claim_instance(*second, other).value(), InstanceClaim::Holder);
}

TEST_F(SingleInstanceTest, ADataDirectoryBeyondTheSocketPathLimitWorksAlike) {
    fs::path deep = data / std::string(120, 'd') / "vorlane-native-test-long";
    fs::create_directories(deep);
    // Guards the premise: the full socket path really is longer than sun_path.
    ASSERT_GT((deep / kInstanceSocketName).string().size(), sizeof(sockaddr_un{}.sun_path));
    auto holder = testing::make_app(true);
    ASSERT_EQ(claim_instance(*holder, deep).value(), InstanceClaim::Holder);
    auto& console = open_window(*holder, "console");
    put_away(console);
    ASSERT_EQ(claim_beside(*holder, deep), InstanceClaim::Forwarded);
    EXPECT_TRUE(console.focused);
    // The socket file still appears at the full long path.
    EXPECT_TRUE(fs::is_socket(deep / kInstanceSocketName));
}

TEST_F(SingleInstanceTest, AGoneHolderLeavesNothingThatStopsTheNextStart) {
    {
        auto holder = testing::make_app(true);
        ASSERT_EQ(claim_instance(*holder, data).value(), InstanceClaim::Holder);
        EXPECT_TRUE(fs::is_socket(data / kInstanceSocketName));
    }
    // A holder that ends normally leaves no socket file behind.
    EXPECT_FALSE(fs::exists(data / kInstanceSocketName)) << "a holder that ends removes its socket";

    // A holder that was killed: the kernel drops its lock, its socket file stays behind.
    int ready[2];
    // The pipe makes the parent wait until the child holds the lock and has bound the socket.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t crashed = ::fork();
    ASSERT_GE(crashed, 0);
    // The child imitates a holder that has taken the lock and bound the socket but never listens;
    // _exit skips the test framework's exit handling in the child.
    if (crashed == 0) {
        int lock = ::open((data / kInstanceLockName).c_str(), O_RDWR | O_CREAT, 0666);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strcpy is bounded here only because data is a short path under the temporary directory.
        std::strcpy(address.sun_path, (data / kInstanceSocketName).c_str());
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // The parent closed its write end first, so a child that fails and exits makes this read
    // return 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    // While it lives and does not listen, a start waits as long as it was told, then says why.
    auto blocked = claim_instance(*testing::make_app(true), data, 200ms);
    EXPECT_EQ(blocked.value(), InstanceClaim::Unanswered);

    ::kill(crashed, SIGKILL);
    ::waitpid(crashed, nullptr, 0);
    ASSERT_TRUE(fs::is_socket(data / kInstanceSocketName));
    auto next = testing::make_app(true);
    // The leftover socket file does not stop the next start from becoming holder, and the forward
    // after it works.
    ASSERT_EQ(claim_instance(*next, data).value(), InstanceClaim::Holder);
    auto& console = open_window(*next, "console");
    put_away(console);
    ASSERT_EQ(claim_beside(*next, data), InstanceClaim::Forwarded);
    EXPECT_TRUE(console.focused);
}

// The startup hook on the headless backend, with a bundle laid out in a temporary directory.
TEST_F(SingleInstanceTest, ASecondStartOnTheSameDataDirectoryStartsNothingAndExitsWithZero) {
    fs::path resources = testing::make_resources(dir.path());
    fs::path root = dir.path() / "vorlane-native-test-single";
    // The guards restore the environment in reverse order when the test ends.
    EnvGuard tmpdir{"TMPDIR", dir.path().string()};
    EnvGuard test_root{"VORLANE_NATIVE_TEST_ROOT", root.string()};
    EnvGuard mode("FIXTURE_MODE", "good");

    auto first = testing::make_app(true);
    headless::runtime(*first).resource_dir_answer = resources;
    // The first start claims the instance and launches the server child, as the assertion on
    // ServerChild confirms.
    ASSERT_TRUE(start_shell(*first));
    ASSERT_TRUE(first->state<ServerChild>().child);
    auto& console = headless::window(first->window("console"));
    put_away(console);

    auto second = testing::make_app(true);
    headless::runtime(*second).resource_dir_answer = resources;
    std::vector<shellkit::RunEvent::Kind> kinds;
    ::testing::internal::CaptureStderr();
    int status = 0;
    {
        HolderLoop loop(*first);
        // run blocks this thread, so the holder's loop thread must answer the forward request
        // during it.
        status = second->run(
            [&](shellkit::App&, const shellkit::RunEvent& event) { kinds.push_back(event.kind); });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 0);
    // The first event the second app sees is a request to end, which is why it opens no windows
    // and starts no child.
    EXPECT_EQ(kinds.front(), shellkit::RunEvent::Kind::ExitRequested) << "asked to end at start";
    EXPECT_EQ(second->window_labels(), std::vector<std::string>{});
    EXPECT_FALSE(second->state<ServerChild>().child);
    EXPECT_FALSE(fs::exists(root / "startup-error.txt"));

    EXPECT_EQ(console.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    // The first app never entered its own run loop, so it is handed the Exit event directly before
    // it is destroyed.
    on_run_event(*first, {.kind = shellkit::RunEvent::Kind::Exit});
}

}  // namespace
}  // namespace quenmar
