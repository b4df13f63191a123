// The Linux platform layer on its own: what the shell's tests reach only through the startup
// chain (the exit and folder watches, the worker thread, the writers, the local sockets), tried
// directly on real processes, files and sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "shellkit/platform/files.hpp"
#include "shellkit/platform/process.hpp"
#include "shellkit/platform/sockets.hpp"
#include "shellkit/platform/system.hpp"

namespace shellkit::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder from mkdtemp, removed with all its contents afterwards, so the
// files, sockets and locks of one test never meet another's.
class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so pattern holds the created path only once the
        // call returns non-null.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Waits on a single descriptor. It is true only when the wait succeeded and marked that
    // descriptor ready within the time; a timeout or an error gives false.
    bool readable(int fd, std::chrono::milliseconds within) {
        auto woke = wait_for_input({&fd, 1}, within);
        return woke && (*woke)[0];
    }

    fs::path dir;
};

TEST_F(PlatformTest, WaitingSkipsNegativeDescriptorsAndSaysWhichWoke) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    // The -1 slot must be skipped rather than polled, yet still reported as false, so the result
    // keeps one flag per input in input order.
    const int watched[] = {-1, read_end.get()};
    EXPECT_EQ(wait_for_input(watched, 10ms), (std::vector<bool>{false, false}));
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    // The long timeout only bounds the wait; the byte already written should end it at once.
    EXPECT_EQ(wait_for_input(watched, 10s), (std::vector<bool>{false, true}));
}

// The watch tells of the end without taking the status: the parent still reaps its child.
TEST_F(PlatformTest, AnExitWatchWakesWhenTheProcessEndsAndLeavesItToBeReaped) {
    // sleep 30 outlives the test's own steps, so the watch can be seen idle first and the end can
    // come only from the kill below.
    auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}}).value();
    auto watch = ExitWatch::open(child.pid());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(readable(watch->descriptor(), 50ms));
    ASSERT_TRUE(child.kill());
    EXPECT_TRUE(readable(watch->descriptor(), 10s));
    // wait still gets the status after the watch fired, which shows the watch did not reap the
    // child.
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
}

TEST_F(PlatformTest, NoExitWatchForAProcessThatIsNotThere) {
    // -1 and 0 are refused outright, as neither names one process.
    for (ProcessId pid : {-1, 0}) EXPECT_FALSE(ExitWatch::open(pid)) << pid;
    auto child = ChildProcess::spawn({.program = "/bin/true"}).value();
    const ProcessId gone = child.pid();
    // Once the child is reaped its pid names no process, so opening a watch on it fails with
    // no_such_process.
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(ExitWatch::open(gone).error(), std::errc::no_such_process);
}

TEST_F(PlatformTest, AFolderWatchNamesWhatWasWrittenAndTellsWhenTheFolderWent) {
    fs::create_directory(dir / "watched");
    auto watch = FolderWatch::open(dir / "watched");
    ASSERT_TRUE(watch);
    // Written beside the watched folder rather than in it, so it must not appear among the
    // changes.
    std::ofstream(dir / "outside.txt") << "elsewhere";
    std::ofstream(dir / "watched" / "written.txt") << "here";
    // Created outside and renamed in, so it should be reported under its new name.
    std::ofstream(dir / "moved.tmp") << "moved";
    fs::rename(dir / "moved.tmp", dir / "watched" / "moved.txt");
    ASSERT_TRUE(readable(watch->descriptor(), 10s));
    FolderChanges changes = watch->take_changes();
    EXPECT_FALSE(changes.lost);
    EXPECT_NE(std::ranges::find(changes.names, "written.txt"), changes.names.end());
    EXPECT_NE(std::ranges::find(changes.names, "moved.txt"), changes.names.end());
    EXPECT_EQ(std::ranges::find(changes.names, "outside.txt"), changes.names.end());
    // take_changes drains every pending event, so the descriptor is no longer readable straight
    // after.
    EXPECT_FALSE(readable(watch->descriptor(), 0ms)) << "taking the changes empties the queue";

    // Removing the watched folder itself is reported through the lost flag, not as a name.
    fs::remove_all(dir / "watched");
    ASSERT_TRUE(readable(watch->descriptor(), 10s));
    EXPECT_TRUE(watch->take_changes().lost);
    EXPECT_FALSE(FolderWatch::open(dir / "watched")) << "a folder that is not there";
}

TEST_F(PlatformTest, TheWorkerThreadHasItsNameAndStack) {
    // 8 MiB. The check below accepts a stack of at least this size, not only exactly this size.
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    struct Case {
        std::string_view name;
        std::string seen_as;
    } cases[] = {{"context-init", "context-init"},
                 // The kernel keeps 15 characters of a thread's name.
                 {"a-rather-long-worker-name", "a-rather-long-w"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen bytes hold the 15 characters the kernel keeps plus the terminating zero.
        std::array<char, 16> name{};
        std::size_t stack = 0;
        // The body runs on the new thread and writes name and stack through the captured
        // references. The test reads them after the call returns, so it expects the call to wait
        // for the thread to finish.
        auto ran = run_on_worker_thread(c.name, kStack, [&] {
            pthread_getname_np(pthread_self(), name.data(), name.size());
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        });
        ASSERT_TRUE(ran);
        EXPECT_EQ(std::string(name.data()), c.seen_as);
        EXPECT_GE(stack, kStack);
    }
}

TEST_F(PlatformTest, RandomBytesFillTheWholeBuffer) {
    std::vector<std::byte> first(4096), second(4096);
    ASSERT_TRUE(random_bytes(first));
    ASSERT_TRUE(random_bytes(second));
    // Two 4096-byte draws coming out equal would mean the source gave no fresh bytes.
    EXPECT_NE(first, second);
    // Its last 64 bytes all zero would mean the buffer was not filled to the end.
    EXPECT_FALSE(
        std::all_of(first.end() - 64, first.end(), [](std::byte b) { return b == std::byte{0}; }));
}

TEST_F(PlatformTest, AFileWrittenWholeReplacesTheOldOneAndLeavesNothingBeside) {
    const fs::path file = dir / "state.json";
    std::ofstream(file) << "old and much longer content";
    // Replacing a longer file with three bytes must leave no tail of the old content.
    ASSERT_TRUE(write_file_whole(file, "new"));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    // The replacement is expected to carry mode 0644.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    // Exactly one entry in the folder, so no temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    auto missing = write_file_whole(dir / "missing" / "state.json", "x");
    ASSERT_FALSE(missing);
    // The error names the full path and then the system's message for the missing folder.
    EXPECT_EQ(missing.error().text, "cannot write " + (dir / "missing" / "state.json").string() +
                                        ": No such file or directory");
}

TEST_F(PlatformTest, AppendingAddsLinesAndNeverFollowsALink) {
    const fs::path log = dir / "station.log";
    ASSERT_TRUE(append_to_file(log, "one\n"));
    ASSERT_TRUE(append_to_file(log, "two\n"));
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");

    fs::create_symlink(dir / "elsewhere.log", dir / "linked.log");
    // A path that is a symbolic link is refused with too_many_symbolic_link_levels (ELOOP).
    // Nothing is created at the link's target.
    EXPECT_EQ(append_to_file(dir / "linked.log", "x\n").error(),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));
}

// One lock per file among processes: a second holder in this process is another open file, as
// another process's would be.
TEST_F(PlatformTest, AFileLockIsHeldByOneOwnerAtATime) {
    // Two opens of the same file in one process are separate owners, so the second try fails while
    // the first holds the lock.
    auto first = FileLock::open(dir / "instance.lock").value();
    auto second = FileLock::open(dir / "instance.lock").value();
    EXPECT_EQ(first.try_take(), true);
    EXPECT_EQ(second.try_take(), false);
    // Assigning an empty FileLock drops the first one, which lets go of its lock, so the second
    // can now take it.
    first = FileLock();
    EXPECT_EQ(second.try_take(), true);
}

// A folder path beyond the socket address's limit is reached through a descriptor of the folder.
TEST_F(PlatformTest, ALocalSocketCarriesBytesBothWaysAtAnyPathLength) {
    // The steps run once at a short path and once with a 120-character folder name added, so the
    // same checks cover both ways of reaching the socket.
    for (const fs::path& folder : {dir, dir / std::string(120, 'd')}) {
        SCOPED_TRACE(folder.string().size());
        fs::create_directories(folder);
        auto address = LocalAddress::in(folder, "instance.sock").value();
        auto listener = LocalListener::listen(address).value();
        EXPECT_FALSE(listener.accept()) << "nothing waits yet";

        auto client = LocalConnection::connect(address, 500ms).value();
        ASSERT_TRUE(readable(listener.descriptor(), 10s));
        auto served = listener.accept();
        ASSERT_TRUE(served);
        // The client runs in this same process, so the peer's user is this test's user.
        EXPECT_TRUE(served->peer_is_same_user());

        // receive_now gives nullopt when nothing is waiting. This differs from the empty string
        // below, which marks that the peer closed.
        EXPECT_EQ(served->receive_now(64), std::nullopt) << "nothing sent yet";
        ASSERT_TRUE(client.send_all("forward\n"));
        ASSERT_TRUE(readable(served->descriptor(), 10s));
        EXPECT_EQ(served->receive_now(64), "forward\n");
        served->send_now("shown\n");
        ASSERT_TRUE(readable(client.descriptor(), 10s));
        EXPECT_EQ(client.receive_now(16), "shown\n");

        client.close();
        ASSERT_TRUE(readable(served->descriptor(), 10s));
        EXPECT_EQ(served->receive_now(64), "") << "the peer is done";
        // Closing a connection leaves the socket file in place, because the listener still uses
        // it.
        EXPECT_TRUE(fs::exists(folder / "instance.sock"));
    }
}

TEST_F(PlatformTest, ALoopbackPortIsFreeUntilSomethingListensOnIt) {
    // The port is nonzero and nothing listens on it yet, so a connection to it is refused.
    const std::uint16_t port = free_loopback_port().value();
    EXPECT_GT(port, 0);
    EXPECT_FALSE(loopback_port_accepts(port));

    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A listener bound by hand, outside the platform layer, shows that loopback_port_accepts sees
    // any listener on the port, not only the layer's own.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_TRUE(loopback_port_accepts(port));
}

}  // namespace
}  // namespace shellkit::platform
