#include "server/text_escape.hpp"

#include <charconv>

namespace tarnwheel {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: {
            char hex[2];
            const auto end = std::to_chars(hex, hex + sizeof hex, c, 16).ptr;
            out.append("\\u{").append(hex, end).append("}");
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control(u)) {
            append_control_escape(out, u);
        } else {
            out += c;
        }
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
        while (end < text.size() && !is_control(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text, start, end - start);
        if (end == text.size()) break;
        append_control_escape(out, static_cast<unsigned char>(text[end]));
        start = end + 1;
    }
}

}  // namespace tarnwheel
