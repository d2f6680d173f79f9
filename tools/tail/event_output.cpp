/*
 * Formats one event and writes it to a stream, either unchanged or re-indented in a single pass
 * that tracks only the nesting depth and whether it is inside a string.
 */
#include "tools/tail/event_output.hpp"

namespace tarnwheel::tail {

std::string pretty_json(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    const auto new_line = [&] {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            out += c;
            break;
        case '{':
        case '[':
            out += c;
            // An empty pair is copied whole and its closing bracket skipped, so depth stays
            // unchanged.
            if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                out += compact[++i];
            } else {
                ++depth;
                new_line();
            }
            break;
        case '}':
        case ']':
            // The guard keeps the unsigned depth from wrapping on a surplus closing bracket.
            if (depth > 0) --depth;
            new_line();
            out += c;
            break;
        case ',':
            out += c;
            new_line();
            break;
        case ':':
            out += ": ";
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        default:
            out += c;
        }
    }
    return out;
}

void write_event(std::FILE* out, std::string_view json, bool pretty) {
    if (pretty) {
        const std::string text = pretty_json(json);
        std::fwrite(text.data(), 1, text.size(), out);
    } else {
        std::fwrite(json.data(), 1, json.size(), out);
    }
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace tarnwheel::tail
