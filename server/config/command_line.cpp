#include "server/config/command_line.hpp"

#include "server/config/help_formatter.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace tarnwheel {

namespace {

constexpr const char* program_name = "tarnwheel-server";

// An empty variable counts as absent for the parser; an empty option value is refused here.
const CLI::Validator not_empty(
    [](const std::string& value) { return value.empty() ? std::string("value must not be empty") : ""; }, "");

}  // namespace

std::variant<Invocation, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                 std::ostream& err) {
    CLI::App app{"Relays the live stream of account events that a local translator reads out to many "
                 "WebSocket subscribers, filtered per subscriber, as JSON text or zstd frames; serves "
                 "/health and Prometheus metrics, and logs to standard output.",
                 program_name};
    use_help_formatter(app);
    app.set_version_flag("-V,--version", std::string(program_name) + " " + TARNWHEEL_VERSION,
                         "Print the version and exit.");
    app.failure_message(usage_error_text);

    std::string config;
    std::string check;
    CLI::Option* config_option = app.add_option("--config", config, "Serve with this configuration file (TOML).")
                                     ->type_name("CONFIG")
                                     ->envname("TARNWHEEL_CONFIG")
                                     ->check(not_empty);
    // The file to check is named on the command line, so TARNWHEEL_CONFIG is not consulted then
    // and only --config itself conflicts. The callback runs as the option is parsed, before the
    // parser reads the environment.
    app.add_option_function<std::string>(
           "--check-config",
           [&check, config_option](const std::string& file) {
               if (!check.empty()) throw CLI::ArgumentMismatch::AtMost("--check-config", 1, 2);
               check = file;
               config_option->envname("");
           },
           "Check the configuration file as a start would, warn about unknown keys, and exit: 0 if it "
           "would start, 1 if not.")
        ->type_name("FILE")
        ->check(not_empty)
        ->trigger_on_parse()
        ->excludes(config_option);

    try {
        app.parse(argc, argv);
        if (check.empty() && config.empty()) throw CLI::RequiredError("--config");
    } catch (const CLI::ParseError& error) {
        return app.exit(error, out, err) == 0 ? 0 : usage_error_status;
    }
    if (!check.empty()) return Invocation{Invocation::Mode::check_config, check};
    return Invocation{Invocation::Mode::serve, config};
}

}  // namespace tarnwheel
