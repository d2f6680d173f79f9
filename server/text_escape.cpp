#include "server/text_escape.hpp"

#include <charconv>

namespace tarnwheel {
namespace {

// The length of the control character that starts at text[at], 0 if none starts there: the
// C0 controls and DEL are one byte; the C1 controls (U+0080 to U+009F, one of them a
// terminal's CSI) are two bytes in UTF-8.
std::size_t control_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// Appends the escape of the control character of `length` bytes at text[at]. A C1 control's
// second byte is its code point.
void append_control_escape(std::string& out, std::string_view text, std::size_t at, std::size_t length) {
    const auto code_point = static_cast<unsigned char>(text[at + length - 1]);
    switch (code_point) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: {
            char hex[2];
            const auto end = std::to_chars(hex, hex + sizeof hex, code_point, 16).ptr;
            out.append("\\u{").append(hex, end).append("}");
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (const std::size_t length = control_length(text, at)) {
            append_control_escape(out, text, at, length);
            at += length;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
        ++at;
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void append_escaping_controls(std::string& out, std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start;
        std::size_t length = 0;
        while (end < text.size() && (length = control_length(text, end)) == 0) ++end;
        out.append(text, start, end - start);
        if (end == text.size()) break;
        append_control_escape(out, text, end, length);
        start = end + length;
    }
}

}  // namespace tarnwheel
