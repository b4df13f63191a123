#include "command_line.hpp"
#include "startup.hpp"

// Without arguments the shell starts; arguments only ask for help or the version.
int main(int argc, char** argv) {
    if (argc > 1) return quenmar::run_command_line(argc, argv);
    return quenmar::run_shell();
}
