/*
 * Answers the shell's command-line arguments without starting it: the first argument selects help,
 * version or a usage error, and the whole answer is built as text plus an exit status before
 * anything is written. run_command_line gathers the arguments, builds ProgramFacts only when help
 * or version will be shown, passes both to answer_command_line and then writes standard output
 * before standard error. A failed write to standard output makes the exit status 1; a failed write
 * to standard error is ignored.
 */
#include "command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell.hpp"
#include "shellkit/paths.hpp"
#include "startup.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

// Exit status for an unknown option or an unexpected argument.
constexpr int kUsageStatus = 2;

constexpr std::string_view kHelp =
    "Usage: {} [--help | --version]\n"
    "\n"
    "{} shows the local {} console in a desktop window. It starts the\n"
    "console service on this computer, waits until the service is ready and opens\n"
    "the console; quitting stops the service. One shell runs per data directory:\n"
    "starting it again while it runs brings the running console forward.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the name and version and exit\n"
    "\n"
    "Environment:\n"
    "  VORLANE_NATIVE_TEST_ROOT=DIR\n"
    "      test mode, for automated tests: DIR, an absolute directory named\n"
    "      vorlane-native-test-* beneath the temporary directory ($TMPDIR, else\n"
    "      /tmp), is the data directory, and the shell writes its test receipts there\n"
    "  QUENMAR_INSPECT=1\n"
    "      offer the web engine's inspector in every window (context menu, Inspect\n"
    "      Element), for work on the console's pages\n"
    "\n"
    "Files:\n"
    "  {}\n"
    "      the data directory ($XDG_DATA_HOME/com.vorlane.shell, by default\n"
    "      ~/.local/share/com.vorlane.shell): the console's database and settings\n"
    "  startup-error.txt in the data directory\n"
    "      what went wrong when the console could not be started\n";

// Strips any directory from argv[0] for the usage text: "/usr/bin/quenmar" gives "quenmar", and a
// name that is empty or ends in a slash falls back to "quenmar".
std::string_view base_name(std::string_view program) {
    if (auto slash = program.rfind('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    return program.empty() ? std::string_view("quenmar") : program;
}

ProgramFacts program_facts() {
    // The generated context is built only to read its identity; a data directory that cannot be
    // found is shown with its error text instead of failing.
    shellkit::Context context = create_context_on_worker();
    ProgramFacts facts{
        .product_name = context.identity.product_name,
        .version = context.identity.version.to_string(),
    };
    if (auto dir = shellkit::paths::app_data_dir(context.identity.identifier))
        facts.data_dir = display_path(*dir);
    else
        facts.data_dir = "(no data directory: " + dir.error().text + ")";
    return facts;
}

// An argument as one line of text: control characters escaped, invalid UTF-8 replaced.
std::string printable(std::string_view arg) {
    std::string out;
    for (char c : display_path(std::string(arg))) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1f and 0x7f become four-character escapes, so a tab becomes \x09; the
        // eight-byte buffer holds those four characters and the terminator.
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool write_all(std::FILE* stream, const std::string& text) {
    // An empty text skips the write but is still flushed; a short write or a failed flush returns
    // false and leaves errno for the caller.
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        return false;
    return std::fflush(stream) == 0;
}

}  // namespace

shellkit::Inspector inspector_requested() {
    // An unset variable and any other value, such as "true", "01" or "1 ", leave the inspector
    // off.
    const char* value = std::getenv(std::string(kInspectVariable).c_str());
    return value && std::string_view(value) == "1" ? shellkit::Inspector::On
                                                   : shellkit::Inspector::Off;
}

CommandLineAnswer answer_command_line(std::string_view program,
                                      std::span<const std::string_view> args,
                                      const ProgramFacts& facts) {
    const std::string_view name = base_name(program);
    // Only the first argument is looked at, since every branch returns: "--help --bogus" still
    // shows the help. With no arguments the default answer is status 0 with no text.
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h")
            return {.out = format_message(
                        kHelp, {name, facts.product_name, facts.product_name, facts.data_dir})};
        if (arg == "--version")
            return {.out = format_message("{} {}\n", {facts.product_name, facts.version})};
        // A lone "-" counts as an argument, not an option.
        const char* kind =
            arg.starts_with('-') && arg != "-" ? "unknown option" : "unexpected argument";
        return {.status = kUsageStatus,
                .err = format_message("{}: {} '{}'; see '{} --help'\n",
                                      {kDisplayName, kind, printable(arg), printable(name)})};
    }
    return {};
}

int run_command_line(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // argv[0] can be null, and argc can be 0; the program name is then empty and base_name
    // supplies the fallback.
    std::string_view program = argc > 0 && argv[0] ? argv[0] : "";
    // The facts cost the generated context; an error in the arguments does not need them.
    bool informative =
        !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    // An error answer is built with empty facts, since its text does not use them.
    CommandLineAnswer answer =
        answer_command_line(program, args, informative ? program_facts() : ProgramFacts{});
    if (!write_all(stdout, answer.out)) {
        // errno is copied at once, before formatting the message can change it.
        int error = errno;
        std::fprintf(stderr, "%s",
                     format_message("{}: cannot write to standard output: {}\n",
                                    {kDisplayName, os_error_text(error)})
                         .c_str());
        return 1;
    }
    // Standard error is written after standard output, and its failure does not change the status.
    write_all(stderr, answer.err);
    return answer.status;
}

}  // namespace quenmar
