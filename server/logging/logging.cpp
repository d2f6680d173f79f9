/*
 * Turns log events into text or JSON lines on standard output, with filter directives deciding
 * which events get through. install runs first: it reads the environment, lets choose_settings
 * pick filter, format and colour, and publishes the result through one atomic pointer that emit
 * and enabled load on each call. Until that pointer is set, events are dropped. An event that
 * passes its target's threshold gets a timestamp, is formatted into a single string and is then
 * handed to write_line. The published object is const and is not freed, so threads can log without
 * a lock.
 */
#include "server/logging/logging.hpp"

#include "core/limits.hpp"
#include "core/utf8.hpp"
#include "server/logging/text_escape.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace tarnwheel::logging {

namespace {

// ---- Filter directives --------------------------------------------------------

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // A non-blank character exists at this point, so the second search succeeds. Both positions
    // are inclusive, hence the + 1: " info " gives 1 and 4, a length of 4.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Folds only `a`, and only ASCII letters, so `b` must already be lower case. Texts of different
// length compare unequal because both ends are passed to std::equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
    });
}

boost::system::result<LevelFilter, std::string> parse_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
        {"trace", LevelFilter::trace},
        {"debug", LevelFilter::debug},
        {"info", LevelFilter::info},
        {"warn", LevelFilter::warn},
        {"error", LevelFilter::error},
        {"off", LevelFilter::off},
    }};
    for (const auto& [name, level] : names) {
        if (equals_ignoring_case(text, name)) return level;
    }
    return "unknown level \"" + std::string(text) + "\" (expected trace, debug, info, warn, error or off)";
}

// True when `target` is `prefix` or lies below it in the `::` path.
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    // What follows the prefix must be a path separator, otherwise a target that merely starts with
    // the same letters would match.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Calls `on_directive(text)` for each non-empty entry, trimmed.
template <class OnDirective>
void for_each_directive(std::string_view directives, OnDirective on_directive) {
    while (true) {
        const auto comma = directives.find(',');
        // Without a comma, `comma` is npos and substr takes the whole rest, so the last entry
        // needs no case of its own.
        if (const auto entry = trim(directives.substr(0, comma)); !entry.empty()) on_directive(entry);
        // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last entry forever.
        if (comma == std::string_view::npos) return;
        directives.remove_prefix(comma + 1);
    }
}

// Compares the two enums by number, so trace to error must keep the same order and values in Level
// and LevelFilter. A warn event (3) passes an info threshold (2); `off` (5) lies above error (4),
// so nothing reaches it.
bool passes(Level level, LevelFilter threshold) {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

// A directive as written, split into target and level.
boost::system::result<std::pair<std::string, LevelFilter>, std::string> parse_directive(std::string_view text) {
    const auto equals = text.find('=');
    // Splits at the first equals sign; a second one stays in the level, so "a=b=info" fails on the
    // unknown level "b=info".
    const std::string_view target = equals == std::string_view::npos ? std::string_view{} : trim(text.substr(0, equals));
    const std::string_view level = equals == std::string_view::npos ? text : trim(text.substr(equals + 1));
    // An empty target is how a bare level such as "info" is stored, for every target. "=info"
    // would end up looking the same, so it is rejected here.
    if (equals != std::string_view::npos && target.empty()) return std::string("empty target before \"=\"");
    if (target.find_first_of("[{") != std::string_view::npos) return std::string("span and field selectors are not supported");
    auto parsed = parse_level(level);
    if (!parsed) return parsed.error();
    return std::pair{std::string(target), *parsed};
}

}  // namespace

// Keeps the two rules threshold depends on: one directive per target, and longer targets first.
// "warn,a=info,a::b=debug" is stored as a::b, a, then the empty target. Directives of equal length
// may stand in either order, since two different prefixes of the same length cannot both match one
// target.
void Filter::add(Directive directive) {
    std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
    // Searched after the erase, which would invalidate an iterator taken earlier.
    const auto position = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
        return d.target.size() < directive.target.size();
    });
    directives_.insert(position, std::move(directive));
}

boost::system::result<Filter, std::string> Filter::parse(std::string_view directives) {
    Filter filter;
    std::optional<std::string> failure;
    for_each_directive(directives, [&](std::string_view text) {
        // for_each_directive cannot be stopped early, so the remaining entries are passed over
        // here and the first failure is the one kept.
        if (failure) return;
        auto directive = parse_directive(text);
        if (!directive) {
            failure = std::move(directive.error());
            return;
        }
        filter.add({std::move(directive->first), directive->second});
    });
    if (failure) return *failure;
    return filter;
}

Filter Filter::parse_lenient(std::string_view directives, std::ostream& warnings) {
    Filter filter;
    for_each_directive(directives, [&](std::string_view text) {
        auto directive = parse_directive(text);
        if (!directive) {
            warnings << "ignoring `" << text << "`: " << directive.error() << '\n';
            return;
        }
        filter.add({std::move(directive->first), directive->second});
    });
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const { return passes(level, threshold(target)); }

LevelFilter Filter::threshold(std::string_view target) const {
    if (directives_.empty()) return LevelFilter::error;
    // The order kept by add makes the first match the longest one, with the directive for every
    // target tried last.
    for (const Directive& directive : directives_) {
        if (covers(directive.target, target)) return directive.level;
    }
    return LevelFilter::off;
}

// ---- Settings -------------------------------------------------------------------

bool choose_colour(bool terminal, const char* no_color, const char* clicolor_force) {
    if (no_color != nullptr && *no_color != '\0') return false;
    const bool forced = clicolor_force != nullptr && *clicolor_force != '\0' && std::string_view(clicolor_force) != "0";
    return terminal || forced;
}

Settings choose_settings(std::string_view level, std::string_view format, const Environment& environment,
                         std::ostream& warnings) {
    Settings settings;
    std::optional<Filter> from_env;
    if (environment.log != nullptr && tarnwheel::is_valid_utf8(environment.log)) {
        if (auto parsed = Filter::parse(environment.log)) from_env = std::move(*parsed);
    }
    // The variable replaces `level` as a whole; the two are not merged. One bad directive in the
    // variable discards all of it and `level` is used instead. A value without any directive, such
    // as ",", still parses and wins, leaving just ERROR visible. Warnings about `level` appear
    // only when `level` is really used.
    settings.filter = from_env ? std::move(*from_env) : Filter::parse_lenient(level, warnings);
    // The match is exact and case-sensitive; every other value selects text lines.
    settings.json = format == "json";
    settings.colour = choose_colour(environment.terminal, environment.no_color, environment.clicolor_force);
    return settings;
}

// ---- Formatting -------------------------------------------------------------------

namespace {

constexpr std::string_view dim = "\x1b[2m";
// Ends every attribute at once, so styles cannot be nested: each one is closed before the next is
// opened.
constexpr std::string_view reset = "\x1b[0m";

// Names are padded to five characters so that the text after them lines up. The level's number is
// the index, so this table and the one in colour_of follow the order of Level.
std::string_view padded_name(Level level) {
    static constexpr std::array<std::string_view, 5> names{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    return names[static_cast<std::size_t>(level)];
}

std::string_view colour_of(Level level) {
    static constexpr std::array<std::string_view, 5> colours{"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                             "\x1b[31m"};
    return colours[static_cast<std::size_t>(level)];
}

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
    // always fits. to_chars writes no terminator; the returned pointer marks the end.
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A text value as the format writes it: a value from outside is cut after escaping, so that it
// adds a bounded length to the line whatever its bytes are.
void append_text_value(std::string& out, const Field& field, Escaping escaping) {
    if (field.kind == Field::Kind::untrusted_text) {
        append_escaped_cut(out, field.text, escaping, limits::log_untrusted_value_bytes);
    } else {
        append_escaped(out, field.text, escaping);
    }
}

// A JSON string with the quotes around it.
void append_json_text(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text, Escaping::json);
    out += '"';
}

}  // namespace

std::string format_timestamp(const std::timespec& time) {
    std::tm utc;
    // The year range keeps %04d at exactly four digits, so every formatted timestamp has the same
    // length.
    if (gmtime_r(&time.tv_sec, &utc) == nullptr || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) {
        return "<unknown time>";
    }
    char text[64];
    // Nanoseconds are cut to microseconds, not rounded: 123456789 is written as .123456.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, time.tv_nsec / 1000);
    return text;
}

std::string format_text_line(std::string_view timestamp, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields, bool colour) {
    // Wraps `text` in the escape sequence `style` when colour is on.
    const auto styled = [colour](std::string& out, std::string_view style, std::string_view text) {
        if (colour) out.append(style);
        out.append(text);
        if (colour) out.append(reset);
    };
    std::string out;
    out.reserve(128);
    styled(out, dim, timestamp);
    out += ' ';
    styled(out, colour_of(level), padded_name(level));
    out += ' ';
    // The target and its colon share one dimmed stretch. It is opened and closed by hand because
    // the escaped target is appended directly to `out`, whereas `styled` takes finished text.
    if (colour) out.append(dim);
    append_escaped(out, target, Escaping::text);
    out += ':';
    if (colour) out.append(reset);
    out += ' ';
    append_escaped(out, message, Escaping::text);
    for (const Field& field : fields) {
        out += ' ';
        append_escaped(out, field.name, Escaping::text);
        styled(out, dim, "=");
        switch (field.kind) {
            case Field::Kind::text:
            case Field::Kind::untrusted_text: append_text_value(out, field, Escaping::text); break;
            // The quotes go with Escaping::quoted, which also escapes quotes and backslashes: a"b
            // becomes "a\"b" here, while the display kinds write it unchanged.
            case Field::Kind::string:
                out += '"';
                append_text_value(out, field, Escaping::quoted);
                out += '"';
                break;
            case Field::Kind::boolean: out.append(field.number != 0 ? "true" : "false"); break;
            case Field::Kind::unsigned_integer: append_number(out, field.number); break;
        }
    }
    out += '\n';
    return out;
}

std::string format_json_line(std::string_view timestamp, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields) {
    std::string out;
    out.reserve(160);
    out.append("{\"timestamp\":");
    append_json_text(out, timestamp);
    out.append(",\"level\":");
    // The padding that aligns text lines is removed, so the value is "INFO" and not " INFO".
    append_json_text(out, trim(padded_name(level)));
    out.append(",\"fields\":{\"message\":");
    // The message is always present and comes first, so each later field can start with a comma
    // without checking its position.
    append_json_text(out, message);
    for (const Field& field : fields) {
        out += ',';
        append_json_text(out, field.name);
        out += ':';
        switch (field.kind) {
            case Field::Kind::text:
            case Field::Kind::untrusted_text:
            case Field::Kind::string:
                // All three text kinds become JSON strings; booleans and numbers below are written
                // bare and keep their JSON type.
                out += '"';
                append_text_value(out, field, Escaping::json);
                out += '"';
                break;
            case Field::Kind::boolean: out.append(field.number != 0 ? "true" : "false"); break;
            case Field::Kind::unsigned_integer: append_number(out, field.number); break;
        }
    }
    out.append("},\"target\":");
    append_json_text(out, target);
    out.append("}\n");
    return out;
}

// ---- The installed facility ---------------------------------------------------------

namespace {

struct Installed {
    explicit Installed(Settings chosen)
        : settings(std::move(chosen)),
          main(settings.filter.threshold(target_main)),
          ipc_client(settings.filter.threshold(target_ipc_client)),
          ws_server(settings.filter.threshold(target_ws_server)) {}

    // Must stay declared before the thresholds: members are initialised in declaration order, and
    // the others are computed from this filter.
    Settings settings;
    // The thresholds of the program's own targets, looked up once.
    LevelFilter main;
    LevelFilter ipc_client;
    LevelFilter ws_server;

    // Gives the same answer as the filter, but spares the program's own targets the walk through
    // the directives. The stored levels hold only as long as `settings` stays unchanged after
    // construction.
    LevelFilter threshold(std::string_view target) const {
        if (target == target_main) return main;
        if (target == target_ipc_client) return ipc_client;
        if (target == target_ws_server) return ws_server;
        return settings.filter.threshold(target);
    }
};

// Kept apart from the pointer so that exchange lets exactly one caller through, even when two
// threads call install at once.
std::atomic<bool> install_called{false};
std::atomic<const Installed*> installed{nullptr};

std::string now_timestamp() {
    std::timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return "<unknown time>";
    return format_timestamp(now);
}

// One write(2) per line so that lines from different threads never interleave; a line that
// cannot be written is lost.
void write_line(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written > 0) {
            // After a partial write the loop continues with the remainder: if 60 of 100 bytes went
            // out, the next turn sends the last 40.
            line.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            // A signal interrupted the call before any byte was written, so the same bytes are
            // tried again.
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

void install(std::string_view level, std::string_view format) {
    if (install_called.exchange(true)) {
        throw std::logic_error("Unable to install global subscriber: logging is already installed");
    }
    // Lives until the process ends, like the facility itself.
    const Environment environment{
        .log = std::getenv("TARNWHEEL_LOG"),
        .no_color = std::getenv("NO_COLOR"),
        .clicolor_force = std::getenv("CLICOLOR_FORCE"),
        .terminal = ::isatty(STDOUT_FILENO) == 1,
    };
    const auto* facility = new Installed(choose_settings(level, format, environment, std::cerr));
    // The release store pairs with the acquire loads in enabled and emit: a thread that sees the
    // pointer also sees the finished object behind it.
    installed.store(facility, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    const Installed* facility = installed.load(std::memory_order_acquire);
    return facility != nullptr && passes(level, facility->threshold(target));
}

// Checks the filter itself, so calling enabled first is worthwhile only to avoid preparing costly
// fields. The line is formatted and written before returning, so the texts that the fields view
// need to live no longer than the call.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Installed* facility = installed.load(std::memory_order_acquire);
    if (facility == nullptr || !passes(level, facility->threshold(target))) return;
    // Taken after the filter check, so a suppressed event costs neither a clock read nor any
    // formatting.
    const std::string timestamp = now_timestamp();
    const std::span<const Field> field_list(fields.begin(), fields.size());
    write_line(facility->settings.json
                   ? format_json_line(timestamp, level, target, message, field_list)
                   : format_text_line(timestamp, level, target, message, field_list, facility->settings.colour));
}

}  // namespace tarnwheel::logging
