#include "shellkit/quit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace shellkit::quit_signals {
namespace {

std::atomic<bool> g_installed{false};
volatile std::sig_atomic_t g_received = 0;
// The write end is touched by the handler only; the read end is never read, so one byte keeps
// the descriptor readable for good.
int g_pipe[2] = {-1, -1};

void note(int) {
    const int saved = errno;
    if (!g_received) {
        g_received = 1;
        if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], "q", 1);
    }
    errno = saved;
}

}  // namespace

void install() {
    if (g_installed.exchange(true)) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on; whoever waits on something long polls the descriptor.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool received() { return g_received != 0; }

void settle() {
    char drained[16];
    if (g_pipe[0] >= 0)
        while (::read(g_pipe[0], drained, sizeof drained) > 0) {
        }
    g_received = 0;
}

int descriptor() { return g_pipe[0]; }

}  // namespace shellkit::quit_signals
