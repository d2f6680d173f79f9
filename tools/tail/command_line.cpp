/*
 * Turns the raw arguments into either a complete set of run options or a status to exit with.
 * Option bindings and callbacks fill local variables while the parser runs. Once it has returned,
 * those locals are combined: first the compression choice, then the endpoint, built from the URL
 * or from host and port. A bad argument and an endpoint that cannot be made end alike, with a
 * message on `err` and the usage status.
 */
#include "tools/tail/command_line.hpp"

#include "server/config/help_formatter.hpp"
#include "tools/tail/decompressor.hpp"
#include "tools/tail/endpoint.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace tarnwheel::tail {

namespace {

constexpr std::uint16_t default_port = 7400;

// An option that takes a whole number of at least `min` (and at most `max` when given), handed
// to `store`. Its errors name the option and the range in words ("--count must be at least
// 1"), where the parser's own range check prints the bounds as floating-point numbers.
template <class Store>
CLI::Option* add_whole_number(CLI::App& app, const std::string& name, std::uint64_t min,
                              std::optional<std::uint64_t> max, Store store, const std::string& description) {
    // Shared by the help text and the errors: --port reads "from 1 to 65535", --count "at least
    // 1".
    const std::string range = max ? "from " + std::to_string(min) + " to " + std::to_string(*max)
                                  : "at least " + std::to_string(min);
    // A number too large to hold is above any `max`, else above the largest number held.
    const std::string too_large =
        max ? range : "at most " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    // Registered as text so that the conversion and its messages stay here. The lambda copies its
    // captures because it runs during parse(), after this function has returned; whatever `store`
    // refers to must live until then.
    return app.add_option_function<std::string>(
        name,
        [name, min, max, range, too_large, store](const std::string& text) {
            std::uint64_t value = 0;
            // An unsigned from_chars takes no sign or leading space, so "-1" and "+5" fail as not
            // whole numbers. "12x" converts to 12 but stops before the end, which the second check
            // catches.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc::result_out_of_range) throw CLI::ValidationError(name + " must be " + too_large);
            if (error != std::errc{} || end != text.data() + text.size()) {
                throw CLI::ValidationError(name + " must be a whole number, " + range);
            }
            // Catches values that fit 64 bits but not the option, such as 70000 or 0 for --port.
            if (value < min || (max && value > *max)) throw CLI::ValidationError(name + " must be " + range);
            store(value);
        },
        description + " (" + range + ")");
}

}  // namespace

std::variant<TailOptions, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                  std::ostream& err) {
    CLI::App app{"Subscribes to a tarnwheel-server stream and prints each event as one line of JSON on standard "
                 "output. Compressed delivery is asked for unless --no-compress is given (or the build has no "
                 "dictionary). After a lost connection it reconnects and resumes after the last event received, "
                 "which the server replays from its history when it keeps one.",
                 "tarnwheel-tail"};
    use_help_formatter(app);
    app.set_version_flag("-V,--version", "tarnwheel-tail " TARNWHEEL_VERSION, "Print the version and exit.");
    app.failure_message(usage_error_text);

    // The options write into these by reference during parse(); one that is not given leaves the
    // initial value as its default.
    std::string url;
    std::string host = "127.0.0.1";
    std::uint16_t port = default_port;
    SubscribeOptions subscribe;
    bool no_compress = false;
    TailOptions options;

    auto* url_option =
        app.add_option("URL", url, "Subscribe endpoint, ws://HOST:PORT/subscribe or wss://...")->type_name("");
    auto* host_option =
        app.add_option("--host", host, "Server host, when no URL is given")->type_name("HOST")->capture_default_str();
    // The upper bound makes the narrowing cast lossless. default_str only sets what help shows;
    // the working default is the initial value of `port`.
    auto* port_option = add_whole_number(
                            app, "--port", 1, std::numeric_limits<std::uint16_t>::max(),
                            [&port](std::uint64_t value) { port = static_cast<std::uint16_t>(value); },
                            "Server port, when no URL is given")
                            ->type_name("PORT")
                            ->default_str(std::to_string(default_port));
    // A URL together with --host or --port is a usage error, so neither silently overrides the
    // other.
    url_option->excludes(host_option)->excludes(port_option);
    // One value per occurrence, so a URL after the list is not taken as an entry.
    app.add_option("--collections", subscribe.collections, "Only commits in these collections (comma-separated)")
        ->type_name("NSID,...")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--dids", subscribe.dids, "Only events of these accounts (comma-separated)")
        ->type_name("DID,...")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_flag("--no-compress", no_compress, "Ask for JSON text instead of compressed messages");
    app.add_flag("--pretty", options.pretty, "Indent each event for reading");
    app.add_flag("--stats", options.stats,
                 "Print events/s, bytes/s and the compression ratio on standard error instead of the events");
    // The limit is the signed maximum because the cursor is stored as int64_t; 0 is accepted.
    add_whole_number(
        app, "--cursor", 0, std::numeric_limits<std::int64_t>::max(),
        [&subscribe](std::uint64_t value) { subscribe.cursor = static_cast<std::int64_t>(value); },
        "Start after the event with this time_us, from the server's history when it keeps one")
        ->type_name("TIME");
    add_whole_number(
        app, "--count", 1, std::nullopt, [&options](std::uint64_t value) { options.count = value; },
        "Close and exit after this many events")
        ->type_name("N");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version requests also arrive as exceptions, for which exit() returns 0. The
        // parser's various nonzero codes are folded into one status.
        return app.exit(error, out, err) == 0 ? 0 : usage_error_status;
    }

    // Must follow parse(), which settles `no_compress`, and precede make_endpoint, which receives
    // `subscribe`.
    subscribe.compress = !no_compress && Decompressor::available();
    auto endpoint = make_endpoint(url.empty() ? subscribe_url(host, port) : url, subscribe);
    if (!endpoint) {
        err << "tarnwheel-tail: " << endpoint.error() << '\n';
        return usage_error_status;
    }
    options.endpoint = std::move(*endpoint);
    return options;
}

}  // namespace tarnwheel::tail
