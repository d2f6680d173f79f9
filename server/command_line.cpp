#include "server/command_line.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace tarnwheel {

namespace {

constexpr const char* program_name = "tarnwheel-server";

// The parser's own message, the usage line and where to find more.
std::string usage_error_text(const CLI::App* app, const CLI::Error& error) {
    return std::string(error.what()) + "\n" + CLI::Formatter().make_usage(app, app->get_name()) +
           "\nFor more information, try '--help'.\n";
}

}  // namespace

std::variant<std::string, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                  std::ostream& err) {
    CLI::App app{"tarnwheel server", program_name};
    app.set_version_flag("-V,--version", std::string(program_name) + " " + TARNWHEEL_VERSION);
    app.failure_message(usage_error_text);

    std::string config;
    // An empty variable counts as absent for the parser; an empty option value is refused here.
    app.add_option("--config", config, "Path of the configuration file")
        ->type_name("CONFIG")
        ->envname("TARNWHEEL_CONFIG")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& value) { return value.empty() ? std::string("value must not be empty") : ""; },
            ""));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error, out, err) == 0 ? 0 : usage_error_status;
    }
    return config;
}

}  // namespace tarnwheel
