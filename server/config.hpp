// The configuration record, read once at start-up from one TOML file.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace tarnwheel {

// The [logging] table.
struct Logging {
    std::string level = "info";    // filter directives
    std::string format = "pretty";  // "json" selects JSON lines, anything else text
};

// The [server.metrics] table.
struct Metrics {
    std::string bind = "127.0.0.1:9002";
};

// The [server] table.
struct Server {
    std::string ipc_socket_path;
    std::string ws_bind;
    std::uint64_t max_subscribers = 100;
    std::uint64_t per_subscriber_buffer = 1000;
    Metrics metrics;
};

struct Config {
    Logging logging;
    Server server;
};

// Why the file could not be loaded.
struct ConfigError {
    std::string path;   // as passed to load_config
    std::string cause;  // the read or parse error; may span several lines

    // "load config from PATH"
    std::string message() const;
    // The report for standard error: the message, a blank line, "Caused by:" and the cause
    // indented by four spaces; ends with a newline.
    std::string report() const;
};

// Reads and maps the file. Keys the record does not name are ignored; absent optional
// keys and tables take their defaults.
boost::system::result<Config, ConfigError> load_config(const std::string& path);

}  // namespace tarnwheel
