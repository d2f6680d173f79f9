/*
 * Drives parse_command_line in-process and checks its three outcomes: an Invocation to act on, a
 * usage error on the error stream, or help and version text on the output stream with status 0.
 * The tests reach the parser through run, which builds argv, sets or clears TARNWHEEL_CONFIG and
 * folds the returned variant and both streams into one Outcome. That variable belongs to the whole
 * process, so calls to run must not overlap on several threads.
 */
#include "server/config/command_line.hpp"
#include "tests/support/help_layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

struct Outcome {
    std::optional<Invocation> invocation;  // set when the service is to run or check its file
    // Stays -1 when an invocation came back, so a test expecting status 0 cannot pass by default.
    int status = -1;                    // set when the process is to exit
    std::string out;
    std::string err;
};

// Runs the parser on `arguments` with TARNWHEEL_CONFIG set to `env` (unset when null).
Outcome run(std::vector<std::string> arguments, const char* env = nullptr) {
    // Both branches act, so a value inherited from the shell that started the tests cannot reach a
    // case. An empty string is really set, which is a different case from unset.
    if (env != nullptr) {
        ::setenv("TARNWHEEL_CONFIG", env, 1);
    } else {
        ::unsetenv("TARNWHEEL_CONFIG");
    }
    // The program name takes argv[0]. It must go in before the pointers below are collected,
    // because inserting moves the strings and would invalidate them.
    arguments.insert(arguments.begin(), "tarnwheel-server");
    // Points into the strings of `arguments`, which stay alive and unchanged until the parser
    // returns. No null pointer is appended, so the count is the only bound.
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());

    std::ostringstream out;
    std::ostringstream err;
    auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    ::unsetenv("TARNWHEEL_CONFIG");

    Outcome outcome;
    outcome.out = out.str();
    outcome.err = err.str();
    // Exactly one of the two fields gets filled: get_if gives null unless the variant holds an
    // Invocation, and then the int is the exit status.
    if (const auto* invocation = std::get_if<Invocation>(&parsed)) {
        outcome.invocation = *invocation;
    } else {
        outcome.status = std::get<int>(parsed);
    }
    return outcome;
}

TEST(CommandLine, ConfigPathFromOptionOrVariable) {
    using Mode = Invocation::Mode;
    struct Case {
        std::vector<std::string> arguments;
        const char* env;
        Mode mode;
        std::string expected;
    };
    const Case cases[] = {
        {{"--config", "a.toml"}, nullptr, Mode::serve, "a.toml"},
        {{"--config=a.toml"}, nullptr, Mode::serve, "a.toml"},
        {{}, "env.toml", Mode::serve, "env.toml"},
        {{"--config", "option.toml"}, "env.toml", Mode::serve, "option.toml"},  // the option wins
        {{"--config", "dir/with space/~x.toml"}, nullptr, Mode::serve, "dir/with space/~x.toml"},  // used unchanged
        {{"--check-config", "c.toml"}, nullptr, Mode::check_config, "c.toml"},
        {{"--check-config=c.toml"}, nullptr, Mode::check_config, "c.toml"},
        {{"--check-config", "c.toml"}, "env.toml", Mode::check_config, "c.toml"},  // the variable is not consulted
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments, c.env);
        // Fatal, because the next lines dereference the optional; the parser's error text shows
        // why the row was refused.
        ASSERT_TRUE(outcome.invocation.has_value()) << c.expected << ": " << outcome.err;
        EXPECT_EQ(outcome.invocation->mode, c.mode) << c.expected;
        EXPECT_EQ(outcome.invocation->config_path, c.expected);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(CommandLine, UsageErrorsExitWithStatusTwoAndUsageOnStderr) {
    struct Case {
        std::vector<std::string> arguments;
        const char* env;
        std::string message;  // the parser's message, first line of the error output
    };
    // Rows with a variable set show that it does not rescue a faulty option: `--config=` fails
    // although env.toml is available. The two options exclude each other with the same message in
    // either order.
    const Case cases[] = {
        {{}, nullptr, "--config is required"},
        {{}, "", "--config is required"},  // an empty variable is no value
        {{"--config"}, nullptr, "--config: 1 required CONFIG missing"},
        {{"--config="}, "env.toml", "--config: 1 required CONFIG missing"},
        {{"--config", ""}, nullptr, "--config: value must not be empty"},
        {{"--config", "a.toml", "extra"}, nullptr, "The following argument was not expected: extra"},
        {{"--config", "a.toml", "--verbose"}, nullptr, "The following argument was not expected: --verbose"},
        {{"-c", "a.toml"}, "env.toml", "The following arguments were not expected: a.toml -c"},
        {{"--config", "a.toml", "--config", "b.toml"}, nullptr, "--config: At Most 1 required but received 2"},
        {{"--check-config"}, nullptr, "--check-config: 1 required FILE missing"},
        {{"--check-config", ""}, "env.toml", "--check-config: value must not be empty"},
        {{"--config", "a.toml", "--check-config", "b.toml"}, nullptr, "--config excludes --check-config"},
        {{"--check-config", "b.toml", "--config", "a.toml"}, nullptr, "--config excludes --check-config"},
        {{"--check-config", "a.toml", "--check-config", "b.toml"}, nullptr,
         "--check-config: At Most 1 required but received 2"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments, c.env);
        EXPECT_FALSE(outcome.invocation.has_value()) << c.message;
        EXPECT_EQ(outcome.status, usage_error_status) << c.message;
        EXPECT_EQ(outcome.out, "") << c.message;
        // The whole text is compared, so one extra or missing line fails the row.
        EXPECT_EQ(outcome.err, c.message +
                                   "\nUsage: tarnwheel-server [OPTIONS]\n\n"
                                   "For more information, try '--help'.\n");
    }
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        const Outcome outcome = run({flag});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.out.starts_with("Usage: tarnwheel-server [OPTIONS]\n\nRelays ")) << outcome.out;
        for (const char* text : {"\n  --config CONFIG ", "TARNWHEEL_CONFIG", "\n  --check-config FILE ", "\n  -h, --help ",
                                 "\n  -V, --version "}) {
            // The option fragments begin with a newline and two spaces and end in a space, so each
            // option must open its own line.
            EXPECT_NE(outcome.out.find(text), std::string::npos) << text << " missing from:\n" << outcome.out;
        }
        // Comparing with an empty vector makes a failure print the faults found.
        EXPECT_EQ(test::help_layout_faults(outcome.out), std::vector<std::string>{}) << outcome.out;
    }
    // Help and version need no configuration path.
    for (const char* flag : {"-V", "--version"}) {
        const Outcome outcome = run({flag});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "tarnwheel-server 0.1.0\n");
        EXPECT_EQ(outcome.err, "");
    }
}

}  // namespace
}  // namespace tarnwheel
