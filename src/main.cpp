#include "command_line.hpp"
#include "shellkit/quit_signals.hpp"
#include "startup.hpp"

// Without arguments the shell starts; arguments only ask for help or the version.
int main(int argc, char** argv) {
    // First of all: a request to end that comes while the shell starts ends it through the exit
    // path, not by the signal's default action.
    shellkit::quit_signals::install();
    if (argc > 1) return quenmar::run_command_line(argc, argv);
    return quenmar::run_shell();
}
