#include "startup.hpp"

// Command-line arguments are not read: nothing given there changes the shell's behaviour.
int main() { return quenmar::run_shell(); }
