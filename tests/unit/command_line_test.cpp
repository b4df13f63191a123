/*
 * Tests answer_command_line and the inspect switch. answer_command_line turns the program path and
 * its arguments into the text for standard output, the text for standard error and an exit status,
 * without acting on them. Only the first argument decides: --version and --help print and give
 * status 0, and anything else gives one line on standard error and status 2. inspector_requested
 * reads the inspect variable, and the app built by the test support is checked against the same
 * setting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "command_line.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using testing::EnvGuard;

// Fixed facts, so expected texts can name the version and the data folder exactly.
const ProgramFacts kFacts{.product_name = "Quenmar",
                          .version = "0.1.0",
                          .data_dir = "/home/op/.local/share/com.vorlane.shell"};

CommandLineAnswer answer(std::vector<std::string_view> args,
                         std::string_view program = "/usr/bin/quenmar") {
    return answer_command_line(program, args, kFacts);
}

TEST(CommandLineTest, VersionIsTheNameAndVersionOnOneLine) {
    auto version = answer({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Quenmar 0.1.0\n");
    EXPECT_EQ(version.err, "");
}

TEST(CommandLineTest, HelpSaysWhatTheProgramDoesItsVariablesAndItsFiles) {
    for (std::string_view option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        auto help = answer({option});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_TRUE(help.out.starts_with("Usage: quenmar [--help | --version]\n"));
        for (std::string_view part :
             {"starts the\nconsole service", "brings the running console forward",
              "VORLANE_NATIVE_TEST_ROOT=DIR", "QUENMAR_INSPECT=1",
              "/home/op/.local/share/com.vorlane.shell\n", "startup-error.txt"})
            EXPECT_NE(help.out.find(part), std::string::npos) << part;
        // Walks the help text one newline at a time and checks that each line holds at most 80
        // characters. Text after the last newline is not checked.
        for (std::size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos;
             start = end + 1)
            EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    }
}

TEST(CommandLineTest, AnythingElseIsOneLineOnStandardErrorAndStatusTwo) {
    struct Case {
        std::vector<std::string_view> args;
        std::string err;
    };
    // A newline inside an argument is written as the escape \x0a, and an invalid UTF-8 byte is
    // replaced by U+FFFD. This keeps the error to one line of valid text.
    const std::vector<Case> cases = {
        {{"--verbose"}, "Quenmar: unknown option '--verbose'; see 'quenmar --help'\n"},
        {{"-v"}, "Quenmar: unknown option '-v'; see 'quenmar --help'\n"},
        {{"--help=all"}, "Quenmar: unknown option '--help=all'; see 'quenmar --help'\n"},
        {{"--"}, "Quenmar: unknown option '--'; see 'quenmar --help'\n"},
        {{"footage.mov"}, "Quenmar: unexpected argument 'footage.mov'; see 'quenmar --help'\n"},
        {{"-"}, "Quenmar: unexpected argument '-'; see 'quenmar --help'\n"},
        {{""}, "Quenmar: unexpected argument ''; see 'quenmar --help'\n"},
        // An error before --help is still an error; the line stays one line.
        {{"--x\nInjected: line", "--help"},
         "Quenmar: unknown option '--x\\x0aInjected: line'; see 'quenmar --help'\n"},
        {{"bad\xff"}, "Quenmar: unexpected argument 'bad\xef\xbf\xbd'; see 'quenmar --help'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        auto result = answer(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(CommandLineTest, TheFirstArgumentDecidesAndNamesTheProgramAsItWasStarted) {
    // --version wins even with a bad argument after it, because only the first argument is read.
    EXPECT_EQ(answer({"--version", "--bogus"}).out, "Quenmar 0.1.0\n");
    // The hint names the program by the last part of the path it was started as, here
    // vorlane_shell.
    EXPECT_EQ(answer({"--bogus"}, "build/src/vorlane_shell").err,
              "Quenmar: unknown option '--bogus'; see 'vorlane_shell --help'\n");
    // An empty program path still gives help, and the usage line keeps its fixed lowercase name.
    EXPECT_TRUE(answer({"-h"}, "").out.starts_with("Usage: quenmar "));
}

TEST(InspectorTest, OfferedOnlyWhenTheVariableIsOne) {
    struct Case {
        std::optional<std::string> value;
        shellkit::Inspector expected;
    };
    for (const auto& [value, expected] : std::vector<Case>{
             {std::nullopt, shellkit::Inspector::Off},
             {"1", shellkit::Inspector::On},
             {"0", shellkit::Inspector::Off},
             {"", shellkit::Inspector::Off},
             {"yes", shellkit::Inspector::Off},
         }) {
        SCOPED_TRACE(value.value_or("(unset)"));
        EnvGuard inspect("QUENMAR_INSPECT", value);
        // Only the exact value "1" turns the inspector on; unset, "0", empty and "yes" all leave
        // it off.
        EXPECT_EQ(inspector_requested(), expected);
        EXPECT_EQ(testing::make_app(true)->inspector(), expected);
    }
}

}  // namespace
}  // namespace quenmar
