#include "server/logging/text_escape.hpp"

#include "core/utf8.hpp"

#include <charconv>

namespace tarnwheel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// One character of the input, or one ill-formed sequence (its maximal ill-formed prefix, as
// one U+FFFD of lossy decoding stands for), and how it is written.
struct Piece {
    enum class Kind : std::uint8_t { plain, escaped, invalid };
    std::size_t length;  // bytes of the input
    char32_t code_point;
    Kind kind;
};

Piece piece_at(std::string_view text, std::size_t at, Escaping escaping) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        const bool syntax = escaping != Escaping::text && (byte == '"' || byte == '\\');
        return {1, byte, must_escape(byte) || syntax ? Piece::Kind::escaped : Piece::Kind::plain};
    }
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    if (!sequence.valid) return {sequence.length, 0, Piece::Kind::invalid};
    return {sequence.length, sequence.code_point,
            must_escape(sequence.code_point) ? Piece::Kind::escaped : Piece::Kind::plain};
}

// Writes the escape of `code_point` to `out` (room for 12 bytes) and returns its length.
std::size_t spell_escape(char32_t code_point, Escaping escaping, char* out) {
    const auto two = [out](char second) {
        out[0] = '\\';
        out[1] = second;
        return std::size_t{2};
    };
    switch (code_point) {
        case '\n': return two('n');
        case '\r': return two('r');
        case '\t': return two('t');
        case '"': return two('"');
        case '\\': return two('\\');
        default: break;
    }
    if (escaping == Escaping::json) {
        if (code_point == '\b') return two('b');
        if (code_point == '\f') return two('f');
        // Every escaped code point lies in the Basic Multilingual Plane: four digits suffice.
        constexpr char digits[] = "0123456789abcdef";
        out[0] = '\\';
        out[1] = 'u';
        for (int i = 0; i < 4; ++i) out[2 + i] = digits[(code_point >> (12 - 4 * i)) & 0xF];
        return 6;
    }
    if (code_point == 0) return two('0');
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '{';
    char* const end = std::to_chars(out + 3, out + 11, static_cast<std::uint32_t>(code_point), 16).ptr;
    *end = '}';
    return static_cast<std::size_t>(end + 1 - out);
}

std::size_t written_length(const Piece& piece, Escaping escaping) {
    switch (piece.kind) {
        case Piece::Kind::plain: return piece.length;
        case Piece::Kind::invalid: return replacement_character.size();
        case Piece::Kind::escaped: break;
    }
    char spelt[12];
    return spell_escape(piece.code_point, escaping, spelt);
}

}  // namespace

bool must_escape(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
           (code_point >= 0x2028 && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_escaped(std::string& out, std::string_view text, Escaping escaping) {
    std::size_t plain_start = 0;  // a run of plain pieces is copied in one piece
    for (std::size_t at = 0; at < text.size();) {
        const Piece piece = piece_at(text, at, escaping);
        if (piece.kind == Piece::Kind::plain) {
            at += piece.length;
            continue;
        }
        out.append(text, plain_start, at - plain_start);
        if (piece.kind == Piece::Kind::invalid) {
            out.append(replacement_character);
        } else {
            char spelt[12];
            out.append(spelt, spell_escape(piece.code_point, escaping, spelt));
        }
        at += piece.length;
        plain_start = at;
    }
    out.append(text, plain_start);
}

void append_escaped_cut(std::string& out, std::string_view text, Escaping escaping, std::size_t max_bytes) {
    const std::size_t half = max_bytes / 2;
    // The whole written length, and the longest head that is written in at most half.
    std::size_t total = 0;
    std::size_t head_end = text.size();
    std::size_t head_length = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Piece piece = piece_at(text, at, escaping);
        const std::size_t length = written_length(piece, escaping);
        if (head_end == text.size() && total + length > half) {
            head_end = at;
            head_length = total;
        }
        total += length;
        at += piece.length;
    }
    if (total <= max_bytes) return append_escaped(out, text, escaping);

    // The tail begins at the first character after which at most half is left to write. A
    // character begins wherever the scan from the start would begin one, so the tail is
    // escaped alone exactly as it would be in place.
    std::size_t tail_start = head_end;
    for (std::size_t written = head_length; total - written > half;) {
        const Piece piece = piece_at(text, tail_start, escaping);
        written += written_length(piece, escaping);
        tail_start += piece.length;
    }
    append_escaped(out, text.substr(0, head_end), escaping);
    char count[20];
    out.append("[...")
        .append(count, std::to_chars(count, count + sizeof count, tail_start - head_end).ptr)
        .append(" bytes cut...]");
    append_escaped(out, text.substr(tail_start), escaping);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text, Escaping::quoted);
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

}  // namespace tarnwheel
