#include "command_line.hpp"
#include "shellkit/quit_signals.hpp"
#include "startup.hpp"

namespace {

// Runs before the constructors of the shared libraries, which take most of the time between the
// exec and main: a request to end from then on is noted, not met with the default action.
void note_quit_signals_early(int, char**, char**) { shellkit::quit_signals::install(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const early_quit_signals)(
    int, char**, char**) = note_quit_signals_early;

}  // namespace

// Without arguments the shell starts; arguments only ask for help or the version.
int main(int argc, char** argv) {
    // First of all: a request to end that comes while the shell starts ends it through the exit
    // path, not by the signal's default action.
    shellkit::quit_signals::install();
    if (argc > 1) return quenmar::run_command_line(argc, argv);
    return quenmar::run_shell();
}
