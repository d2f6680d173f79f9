// The configuration record, read once at start-up from one TOML file.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // Events kept for subscribers that resume from a cursor; 0 keeps none (no replay).
    std::uint64_t history_events = 0;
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

// A key that the schema does not name, where the file gives it. Inside an unknown table only
// the table itself is named.
struct UnknownKey {
    // The dotted path from the root as TOML writes it, e.g. "server.max_subscriber"; a key that
    // is not bare is quoted, with what must not reach a terminal escaped.
    std::string name;
    std::size_t line;  // from 1
    std::size_t column;

    // "PATH:LINE:COLUMN: warning: unknown key `NAME` is ignored"
    std::string warning(const std::string& path) const;
};

// A loaded file, with the keys that loading ignored, in the order of the file.
struct CheckedConfig {
    Config config;
    std::vector<UnknownKey> unknown_keys;
};

// Reads and maps the file. Keys the record does not name are ignored; absent optional
// keys and tables take their defaults. `ws_bind` and `metrics.bind` must read as "host:port"
// (see parse_socket_address); whether the host resolves and the port is free is left to the
// listeners.
boost::system::result<Config, ConfigError> load_config(const std::string& path);

// Loads the file exactly as load_config does, and also reports the keys it ignores.
boost::system::result<CheckedConfig, ConfigError> check_config(const std::string& path);

}  // namespace tarnwheel
