// Process-wide structured logging: level, target, message and named fields,
// written to standard output as text or JSON lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tarnwheel::logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Targets of the program's own events.
inline constexpr std::string_view target_main = "tarnwheel_server";
inline constexpr std::string_view target_ipc_client = "tarnwheel_server::ipc_client";
inline constexpr std::string_view target_ws_server = "tarnwheel_server::ws_server";

// One named field. The kind decides how the value is written.
struct Field {
    enum class Kind : std::uint8_t { text, string, boolean, unsigned_integer };

    Kind kind;
    std::string_view name;
    std::string_view text;  // text and string kinds
    std::uint64_t number = 0;  // boolean (0/1) and unsigned_integer kinds

    // Displayed text, written unquoted: addresses, paths, error texts.
    static Field display(std::string_view name, std::string_view value) { return {Kind::text, name, value}; }
    // A string value, quoted and escaped in text lines.
    static Field string(std::string_view name, std::string_view value) { return {Kind::string, name, value}; }
    static Field boolean(std::string_view name, bool value) { return {Kind::boolean, name, {}, value ? 1u : 0u}; }
    static Field unsigned_integer(std::string_view name, std::uint64_t value) {
        return {Kind::unsigned_integer, name, {}, value};
    }
};

// Installs the facility from the `level` and `format` settings, the TARNWHEEL_LOG
// and NO_COLOR variables. Call once, before any event.
void install(std::string_view level, std::string_view format);

// Whether an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Formats one event and writes it as one line, when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace tarnwheel::logging
