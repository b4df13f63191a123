// What a start asks for beyond the defaults: command-line options and the inspector variable.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shellkit/app.hpp"

namespace quenmar {

inline constexpr std::string_view kInspectVariable = "QUENMAR_INSPECT";

// The inspector is offered when QUENMAR_INSPECT is exactly "1".
shellkit::Inspector inspector_requested();

// What the shell answers to its arguments, without starting: the text for standard output or
// standard error and the exit status.
struct CommandLineAnswer {
    int status = 0;
    std::string out;
    std::string err;
};

// What --help and --version describe.
struct ProgramFacts {
    std::string product_name;
    std::string version;
    std::string data_dir;  // the data directory outside test mode, or why it has none
};

// Answers the arguments after the program name (there is at least one). The first one decides:
// --help or -h, --version, or anything else, which is an error (status 2).
CommandLineAnswer answer_command_line(std::string_view program,
                                      std::span<const std::string_view> args,
                                      const ProgramFacts& facts);

// main with arguments: answers them on the standard streams and returns the exit status.
int run_command_line(int argc, char** argv);

}  // namespace quenmar
