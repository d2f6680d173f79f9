// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF):
// validation of text that comes from outside, lossy decoding of bytes that may not be text, and
// encoding of code points.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwheel {

// One sequence of a byte string. When it is well formed, `length` is its size and
// `code_point` its value; otherwise `length` covers its maximal ill-formed prefix (at least
// one byte), which is what one U+FFFD stands for in lossy decoding.
struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// The sequence that starts at text[at]; `at` must be inside `text`.
inline Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    char32_t code_point;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (at + k >= text.size()) return {0, k, false};
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if (byte < low || byte > high) return {0, k, false};
        code_point = code_point << 6 | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, need + 1, true};
}

// Appends the encoding of a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t code_point) {
    const auto cp = static_cast<std::uint32_t>(code_point);
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        const char bytes[] = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[] = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                              static_cast<char>(0x80 | (cp & 0x3f))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
        out.append(bytes, 4);
    }
}

// Offset of the first byte that does not begin a well-formed sequence, or the size.
inline std::size_t first_invalid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
#if defined(__SSE2__)
        // Mostly ASCII: skip it sixteen bytes at a time, up to the next byte with its high bit set.
        if (text.size() - i >= 16) {
            const auto non_ascii = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))));
            if (non_ascii == 0) {
                i += 16;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(non_ascii));
        }
#endif
        const Utf8Sequence sequence = utf8_sequence_at(text, i);
        if (!sequence.valid) return i;
        i += sequence.length;
    }
    return text.size();
}

inline bool is_valid_utf8(std::string_view text) noexcept { return first_invalid_utf8(text) == text.size(); }

// A byte that continues a multi-byte sequence; a character starts at any other byte.
inline bool is_utf8_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// `bytes` as text: each maximal ill-formed prefix becomes U+FFFD.
inline std::string to_utf8_lossy(std::string bytes) {
    std::size_t i = first_invalid_utf8(bytes);
    if (i == bytes.size()) return bytes;  // the common case: nothing to replace

    std::string text(bytes, 0, i);
    while (i < bytes.size()) {
        const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
        if (sequence.valid) {
            text.append(bytes, i, sequence.length);
        } else {
            text += "\xEF\xBF\xBD";  // U+FFFD
        }
        i += sequence.length;
    }
    return text;
}

}  // namespace tarnwheel
