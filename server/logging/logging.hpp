// Process-wide structured logging: level, target, message and named fields,
// written to standard output as text or JSON lines.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel::logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Targets of the program's own events.
inline constexpr std::string_view target_main = "tarnwheel_server";
inline constexpr std::string_view target_ipc_client = "tarnwheel_server::ipc_client";
inline constexpr std::string_view target_ws_server = "tarnwheel_server::ws_server";

// One named field. The kind decides how the value is written.
struct Field {
    enum class Kind : std::uint8_t { text, untrusted_text, string, boolean, unsigned_integer };

    Kind kind;
    std::string_view name;
    std::string_view text;  // the text kinds and the string kind
    std::uint64_t number = 0;  // boolean (0/1) and unsigned_integer kinds

    // Displayed text, written unquoted: addresses, paths, error texts.
    static Field display(std::string_view name, std::string_view value) { return {Kind::text, name, value}; }
    // Displayed text that a peer chose (a translator's bytes quoted in an error): when its
    // escaped form is longer than limits::log_untrusted_value_bytes, its middle is cut out and
    // a marker says how much.
    static Field untrusted(std::string_view name, std::string_view value) {
        return {Kind::untrusted_text, name, value};
    }
    // A string value, quoted and escaped in text lines.
    static Field string(std::string_view name, std::string_view value) { return {Kind::string, name, value}; }
    static Field boolean(std::string_view name, bool value) { return {Kind::boolean, name, {}, value ? 1u : 0u}; }
    static Field unsigned_integer(std::string_view name, std::uint64_t value) {
        return {Kind::unsigned_integer, name, {}, value};
    }
};

// Installs the facility from the `level` and `format` settings, the TARNWHEEL_LOG,
// NO_COLOR and CLICOLOR_FORCE variables and whether standard output is a terminal. Call
// once, before any event; a second call throws
// std::logic_error("Unable to install global subscriber: ...").
void install(std::string_view level, std::string_view format);

// Whether an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Formats one event and writes it as one line, when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// ---- The pieces of the facility, usable on their own -------------------------

// The least verbose level a filter lets through: `error` shows ERROR only, `off` nothing.
enum class LevelFilter : std::uint8_t { trace, debug, info, warn, error, off };

// Filter directives, comma-separated, empty entries skipped: a level name alone (trace,
// debug, info, warn, error, off; any case) for every target, or target=level for that target
// and the targets below it (`a` covers `a::b`, not `ab`). The directive with the longest
// matching target decides; a later directive replaces an earlier one for the same target.
// An event no directive matches is not shown; a filter without any directive shows ERROR.
class Filter {
public:
    // Every directive must parse; the error is the text of the first failure.
    static boost::system::result<Filter, std::string> parse(std::string_view directives);
    // Skips each directive that does not parse, after writing the line
    // "ignoring `DIRECTIVE`: REASON" to `warnings`.
    static Filter parse_lenient(std::string_view directives, std::ostream& warnings);

    LevelFilter threshold(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        LevelFilter level;
    };
    void add(Directive directive);

    std::vector<Directive> directives_;  // longest target first
};

// What installation decides from the settings and the environment.
struct Settings {
    Filter filter;
    bool json = false;
    bool colour = false;
};

// What installation reads from its surroundings; a variable is null when unset.
struct Environment {
    const char* log = nullptr;             // TARNWHEEL_LOG
    const char* no_color = nullptr;        // NO_COLOR
    const char* clicolor_force = nullptr;  // CLICOLOR_FORCE
    bool terminal = false;                 // whether standard output is a terminal
};

// Whether text lines are coloured. On a terminal they are; into a pipe or a file they are not,
// unless CLICOLOR_FORCE is set to something other than "" or "0" (colour through a pager).
// NO_COLOR set to anything but "" turns colour off whatever else holds, CLICOLOR_FORCE
// included, as both conventions ask.
bool choose_colour(bool terminal, const char* no_color, const char* clicolor_force);

// The installation's choices, without installing. Invalid directives of `level` are reported
// on `warnings`; an invalid TARNWHEEL_LOG is ignored silently.
Settings choose_settings(std::string_view level, std::string_view format, const Environment& environment,
                         std::ostream& warnings);

// "2025-01-01T12:00:00.000000Z" in UTC; "<unknown time>" when it cannot be expressed.
std::string format_timestamp(const std::timespec& time);

// One text line, newline included; with `colour` the level is coloured and the timestamp,
// target and separators dimmed. The target, the message, the field names and every text value
// are escaped as text_escape.hpp says (\n, \u{1b}, \u{202e}), so no value can start a line of
// its own, reach a terminal or reorder the line; the program's own texts pass unchanged.
std::string format_text_line(std::string_view timestamp, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields, bool colour);

// One JSON line, newline included: timestamp, level, fields (message first), target. The
// same characters are escaped as in text lines, in JSON's spelling (\u001b, \u202e), and bytes
// that are not UTF-8 become U+FFFD, so the line is valid JSON. Untrusted values are cut as in
// text lines: escaping keeps them inside their string, but a peer would still decide how long
// the line is.
std::string format_json_line(std::string_view timestamp, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields);

}  // namespace tarnwheel::logging
