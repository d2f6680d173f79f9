#include "server/config/config.hpp"

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "server/http/socket_address.hpp"
#include "server/logging/text_escape.hpp"

#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <tuple>

namespace tarnwheel {

std::string ConfigError::message() const { return "load config from " + path; }

std::string ConfigError::report() const {
    std::string out = "Error: " + message() + "\n\nCaused by:\n";
    std::string_view rest = cause;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.empty()) out.append("    ").append(line);
        out += '\n';
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return out;
}

std::string UnknownKey::warning(const std::string& path) const {
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": warning: unknown key `" + name +
           "` is ignored";
}

namespace {

// ---- Reading ----------------------------------------------------------------

boost::system::result<std::string, boost::system::error_code> read_file(const std::string& path) {
    const auto os_error = [] { return boost::system::error_code(errno, boost::system::system_category()); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error();

    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const auto error = os_error();
            ::close(fd);
            return error;
        }
    }
    ::close(fd);
    return text;
}

// ---- Problems with a place in the file --------------------------------------

// A parse or mapping error at a place in the file; lines and columns count from 1,
// columns in characters; `end` is exclusive.
struct Problem {
    std::size_t line;
    std::size_t column;
    std::size_t end_line;
    std::size_t end_column;
    std::string message;
};

Problem problem_at(const toml::source_region& where, std::string message) {
    // Positions count from 1; a node without a recorded place points at the file's start.
    const std::size_t line = std::max<std::size_t>(where.begin.line, 1);
    const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    return {line, column, where.end.line, where.end.column, std::move(message)};
}

std::string_view line_of(std::string_view text, std::size_t line) {
    for (std::size_t current = 1; current < line; ++current) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) return {};
        text.remove_prefix(newline + 1);
    }
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// Byte offset of the character at `column` (1-based) in `line`, or the line's size past its end.
std::size_t byte_offset(std::string_view line, std::size_t column) {
    std::size_t characters = 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (is_utf8_continuation(line[i])) continue;
        if (characters++ == column) return i;
    }
    return line.size();
}

std::size_t column_at(std::string_view line, std::size_t offset) {
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < line.size(); ++i) column += !is_utf8_continuation(line[i]);
    return column;
}

std::size_t character_count(std::string_view line) { return column_at(line, line.size()) - 1; }

// "TOML parse error at line L, column C", the line with a marker under the span, the message.
std::string render(std::string_view text, const Problem& problem) {
    const std::string_view line = line_of(text, problem.line);
    const std::string number = std::to_string(problem.line);
    const std::string gutter(number.size(), ' ');

    std::size_t width = 1;
    if (problem.end_line == problem.line && problem.end_column > problem.column) {
        width = problem.end_column - problem.column;
    } else if (problem.end_line > problem.line && character_count(line) >= problem.column) {
        width = character_count(line) - problem.column + 1;  // a span over several lines: mark to the line's end
    }
    // Tabs before the span are kept so that the marker lines up under it.
    std::string indent;
    const std::size_t span_start = byte_offset(line, problem.column);
    for (std::size_t i = 0; i < span_start; ++i) {
        if (!is_utf8_continuation(line[i])) indent += line[i] == '\t' ? '\t' : ' ';
    }
    indent.append(problem.column - column_at(line, span_start), ' ');  // a place past the line's end

    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(problem.column) + "\n";
    out += gutter + " |\n";
    out += number + " |" + (line.empty() ? "" : " ") + std::string(line) + "\n";
    out += gutter + " | " + indent + std::string(width, '^') + "\n";
    out += problem.message;
    return out;
}

// ---- Parsing ----------------------------------------------------------------

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// End of the (possibly dotted, possibly quoted) key that starts at `at`.
std::size_t key_end(std::string_view line, std::size_t at) {
    std::size_t end = at;
    for (;;) {
        if (end < line.size() && (line[end] == '"' || line[end] == '\'')) {
            const char quote = line[end++];
            while (end < line.size() && line[end] != quote) end += (quote == '"' && line[end] == '\\') ? 2 : 1;
            end = std::min(end + 1, line.size());
        } else {
            while (end < line.size() && is_bare_key_char(line[end])) ++end;
        }
        std::size_t next = end;
        while (next < line.size() && is_blank(line[next])) ++next;
        if (next >= line.size() || line[next] != '.') return end;
        ++next;
        while (next < line.size() && is_blank(line[next])) ++next;
        end = next;
    }
}

// Start of the key-value pair around byte `at`: after the line's start, a '{' or a ','.
std::size_t key_value_start(std::string_view line, std::size_t at) {
    std::size_t start = std::min(at, line.size());
    while (start > 0 && line[start - 1] != '{' && line[start - 1] != ',') {
        const char c = line[--start];
        if (c == '"' || c == '\'') {
            while (start > 0 && line[start - 1] != c) --start;
            if (start > 0) --start;
        }
    }
    while (start < line.size() && is_blank(line[start])) ++start;
    return start;
}

// toml++ names a redefined key from an internal buffer that garbles quoted keys, and not
// at all for dotted ones; the source line shows the key as it was written.
std::optional<Problem> repeated_key(std::string_view text, const toml::parse_error& error) {
    const std::string_view description = error.description();
    if (description.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
    const std::size_t line_number = error.source().begin.line;
    const std::string_view line = line_of(text, line_number);

    std::size_t start;
    if (description.starts_with("Error while parsing table header")) {
        start = line.find_first_not_of(" \t[");
    } else {
        start = key_value_start(line, byte_offset(line, error.source().begin.column));
    }
    if (start == std::string_view::npos || start >= line.size()) return std::nullopt;
    const std::size_t end = key_end(line, start);
    if (end == start) return std::nullopt;
    return Problem{line_number, column_at(line, start), line_number, column_at(line, end),
                   "duplicate key `" + std::string(line.substr(start, end - start)) + "`"};
}

// ---- Mapping ----------------------------------------------------------------

using Check = std::optional<Problem>;

// How a value that has the wrong type is named in an error.
std::string describe(const toml::node& value) {
    if (const auto* s = value.as_string()) return "string " + quoted(s->get());
    if (const auto* i = value.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
    if (const auto* f = value.as_floating_point()) {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, f->get()).ptr;
        return "floating point `" + std::string(digits, end) + "`";
    }
    if (const auto* b = value.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
    if (value.is_array()) return "array";
    if (value.is_table()) return "table";
    if (value.is_date()) return "date";
    if (value.is_time()) return "time";
    return "date-time";
}

Problem invalid_type(const toml::node& value, std::string_view expected) {
    return problem_at(value.source(), "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Check read(const toml::table& table, std::string_view key, std::string& out) {
    const toml::node* value = table.get(key);
    if (value == nullptr) return std::nullopt;
    const auto* string = value->as_string();
    if (string == nullptr) return invalid_type(*value, "a string");
    out = string->get();
    return std::nullopt;
}

Check read(const toml::table& table, std::string_view key, std::uint64_t& out) {
    const toml::node* value = table.get(key);
    if (value == nullptr) return std::nullopt;
    const auto* integer = value->as_integer();
    if (integer == nullptr) return invalid_type(*value, "u64");
    if (integer->get() < 0) {
        return problem_at(value->source(), "invalid value: integer `" + std::to_string(integer->get()) +
                                               "`, expected u64");
    }
    out = static_cast<std::uint64_t>(integer->get());
    return std::nullopt;
}

// An absent table leaves `out` null, which reads as an empty table.
Check read(const toml::table& table, std::string_view key, const toml::table*& out) {
    const toml::node* value = table.get(key);
    if (value == nullptr) return std::nullopt;
    out = value->as_table();
    if (out == nullptr) return invalid_type(*value, "a table");
    return std::nullopt;
}

// A listening address: text that a listener can bind, read as it reads it. A host name is
// looked up and a port taken only when the listener starts.
Check read_address(const toml::table& table, std::string_view key, std::string_view name, std::string& out) {
    if (auto problem = read(table, key, out)) return problem;
    const toml::node* value = table.get(key);
    if (value == nullptr || http::parse_socket_address(out)) return std::nullopt;
    return problem_at(value->source(), std::string(name) + ": invalid socket address " + quoted(out));
}

Check require(const toml::table& table, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        if (!table.contains(key)) return problem_at(table.source(), "missing field `" + std::string(key) + "`");
    }
    return std::nullopt;
}

const toml::table empty_table;

Check map_logging(const toml::table& table, Logging& logging) {
    if (auto problem = read(table, "level", logging.level)) return problem;
    return read(table, "format", logging.format);
}

Check map_server(const toml::table& table, Server& server) {
    const toml::table* metrics = nullptr;
    if (auto problem = read(table, "ipc_socket_path", server.ipc_socket_path)) return problem;
    if (auto problem = read_address(table, "ws_bind", "server.ws_bind", server.ws_bind)) return problem;
    if (auto problem = read(table, "max_subscribers", server.max_subscribers)) return problem;
    if (auto problem = read(table, "per_subscriber_buffer", server.per_subscriber_buffer)) return problem;
    if (auto problem = read(table, "history_events", server.history_events)) return problem;
    if (auto problem = read(table, "metrics", metrics)) return problem;
    const toml::table& metrics_table = metrics ? *metrics : empty_table;
    if (auto problem = read_address(metrics_table, "bind", "server.metrics.bind", server.metrics.bind)) return problem;
    return require(table, {"ipc_socket_path", "ws_bind"});
}

Check map_config(const toml::table& root, Config& config) {
    const toml::table* logging = nullptr;
    const toml::table* server = nullptr;
    if (auto problem = read(root, "logging", logging)) return problem;
    if (auto problem = map_logging(logging ? *logging : empty_table, config.logging)) return problem;
    if (auto problem = read(root, "server", server)) return problem;
    if (server == nullptr) return require(root, {"server"});
    return map_server(*server, config.server);
}

// ---- Unknown keys ------------------------------------------------------------

// The keys that each table of the schema names: the ones the mapping above reads.
constexpr std::array<std::string_view, 2> root_keys{"logging", "server"};
constexpr std::array<std::string_view, 2> logging_keys{"level", "format"};
constexpr std::array<std::string_view, 6> server_keys{"ipc_socket_path", "ws_bind", "max_subscribers",
                                                      "per_subscriber_buffer", "history_events", "metrics"};
constexpr std::array<std::string_view, 1> metrics_keys{"bind"};

// A key as TOML writes it in a dotted path: bare when it can be, otherwise quoted, with what
// must not reach a terminal escaped.
std::string written_key(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return quoted(key);
}

// `prefix` is the dotted path of `table`, with its final dot.
void collect_unknown(const toml::table& table, std::span<const std::string_view> known, const std::string& prefix,
                     std::vector<UnknownKey>& out) {
    for (const auto& [key, value] : table) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        // A key without a recorded place (none is expected) points at its value.
        const toml::source_region& where = key.source().begin.line != 0 ? key.source() : value.source();
        out.push_back({prefix + written_key(key.str()), where.begin.line, where.begin.column});
    }
}

// Called on a document that mapped, so each known table is a table.
std::vector<UnknownKey> unknown_keys(const toml::table& root) {
    std::vector<UnknownKey> unknown;
    collect_unknown(root, root_keys, "", unknown);
    if (const auto* logging = root["logging"].as_table()) collect_unknown(*logging, logging_keys, "logging.", unknown);
    if (const auto* server = root["server"].as_table()) {
        collect_unknown(*server, server_keys, "server.", unknown);
        if (const auto* metrics = (*server)["metrics"].as_table()) {
            collect_unknown(*metrics, metrics_keys, "server.metrics.", unknown);
        }
    }
    std::sort(unknown.begin(), unknown.end(), [](const UnknownKey& a, const UnknownKey& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    return unknown;
}

}  // namespace

boost::system::result<Config, ConfigError> load_config(const std::string& path) {
    auto checked = check_config(path);
    if (!checked) return checked.error();
    return std::move(checked->config);
}

boost::system::result<CheckedConfig, ConfigError> check_config(const std::string& path) {
    const auto failure = [&](std::string cause) { return ConfigError{path, std::move(cause)}; };

    auto text = read_file(path);
    if (!text) return failure(os_error_text(text.error()));
    if (!is_valid_utf8(*text)) return failure("stream did not contain valid UTF-8");

    toml::table root;
    try {
        root = toml::parse(std::string_view(*text));
    } catch (const toml::parse_error& error) {
        std::optional<Problem> problem = repeated_key(*text, error);
        if (!problem) problem = problem_at(error.source(), std::string(error.description()));
        return failure(render(*text, *problem));
    }

    Config config;
    if (auto problem = map_config(root, config)) return failure(render(*text, *problem));
    return CheckedConfig{std::move(config), unknown_keys(root)};
}

}  // namespace tarnwheel
