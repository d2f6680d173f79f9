// tarnwheel-tail: subscribes to a tarnwheel-server stream and prints every event as one line
// of JSON, decompressing compressed messages with the dictionary built into the program.
#include "tools/tail/decompressor.hpp"
#include "tools/tail/endpoint.hpp"
#include "tools/tail/tail_client.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace {

constexpr int usage_error_status = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwheel::tail;

    CLI::App app{"Subscribes to a tarnwheel-server stream and prints each event as one line of JSON.\n"
                 "Compressed delivery is asked for unless --no-compress is given (or the build has no dictionary).",
                 "tarnwheel-tail"};
    app.set_version_flag("-V,--version", "tarnwheel-tail " TARNWHEEL_VERSION);

    std::string url;
    std::string host = "127.0.0.1";
    std::uint16_t port = 7400;
    SubscribeOptions subscribe;
    bool no_compress = false;
    TailOptions options;

    auto* url_option = app.add_option("url", url, "Subscribe endpoint, ws://HOST:PORT/subscribe or wss://...");
    auto* host_option = app.add_option("--host", host, "Server host, when no URL is given")->capture_default_str();
    auto* port_option = app.add_option("--port", port, "Server port, when no URL is given")
                            ->check(CLI::Range(1, 65535))
                            ->capture_default_str();
    url_option->excludes(host_option)->excludes(port_option);
    // One value per occurrence, so a URL after the list is not taken as an entry.
    app.add_option("--collections", subscribe.collections, "Only commits in these collections (comma-separated)")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--dids", subscribe.dids, "Only events of these accounts (comma-separated)")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_flag("--no-compress", no_compress, "Ask for JSON text instead of compressed messages");
    app.add_flag("--pretty", options.pretty, "Indent each event for reading");
    app.add_flag("--stats", options.stats,
                 "Print events/s, bytes/s and the compression ratio on standard error instead of the events");
    app.add_option("--count", options.count, "Close and exit after this many events")->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : usage_error_status;
    }

    subscribe.compress = !no_compress && Decompressor::available();
    auto endpoint = make_endpoint(url.empty() ? subscribe_url(host, port) : url, subscribe);
    if (!endpoint) {
        std::fprintf(stderr, "tarnwheel-tail: %s\n", endpoint.error().c_str());
        return usage_error_status;
    }
    options.endpoint = std::move(*endpoint);
    try {
        return run_tail(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwheel-tail: %s\n", e.what());
        return exit_failure;
    }
}
