// How text of any origin goes into a log line or an error report. One rule decides what is
// escaped, whatever the format: the C0 controls, DEL, the C1 controls (U+0080 to U+009F, one of
// them a terminal's CSI), the line and paragraph separators U+2028 and U+2029, and the
// bidirectional controls U+202A to U+202E and U+2066 to U+2069. So the text cannot end a line,
// drive a terminal or reorder what a reader sees. Bytes that are not UTF-8 become U+FFFD.
// Everything else, non-ASCII text included, is copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwheel {

// Whether the rule above escapes this code point.
bool must_escape(char32_t code_point) noexcept;

// How an escape is spelt, and what else is escaped:
// - text: \n \r \t \0 and \u{1b} for the others (hexadecimal, lower case, no padding);
// - quoted: as text, and the double quote and the backslash as \" and \\;
// - json: a JSON string's contents: \n \r \t \b \f \" \\ and \u001b (four hexadecimal digits).
enum class Escaping : std::uint8_t { text, quoted, json };

// Appends `text` escaped, without quotes around it.
void append_escaped(std::string& out, std::string_view text, Escaping escaping);

// As append_escaped, for a value that someone outside chose: when its escaped form is longer than
// `max_bytes`, the middle of `text` is cut out, between characters, so that the escaped head and
// tail each take at most half of `max_bytes`, and "[...N bytes cut...]" (N bytes of `text`)
// stands between them. The cut is made after escaping, so no input makes the result longer.
void append_escaped_cut(std::string& out, std::string_view text, Escaping escaping, std::size_t max_bytes);

// `text` between double quotes, escaped as Escaping::quoted.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace tarnwheel
