// The writer's strings and doubles.
#include "core/json_writer.hpp"

#include "core/json_chars.hpp"

#include <bit>
#include <cmath>

namespace tarnwheel::json {
namespace {

// Copies the bytes of [p, end) up to the first string-special one to out;
// returns where it stopped. out has room for all of [p, end).
const char* copy_plain(const char* p, const char* end, char* out) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16, out += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Stored before the test, so bytes from the special one onwards are copied too. They fit,
        // since out has room for the whole rest, and the caller overwrites them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
        if (const unsigned special = special_bytes(chunk)) return p + std::countr_zero(special);
    }
#endif
    for (; p != end && !is_string_special(*p); ++p) *out++ = *p;
    return p;
}

char* escape(unsigned char c, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\t': *out++ = 't'; break;
        case '\n': *out++ = 'n'; break;
        case '\f': *out++ = 'f'; break;
        case '\r': *out++ = 'r'; break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xf];
    }
    return out;
}

}  // namespace

void Writer::string(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    char* out = room(text.size() + 2);  // grows again only for escapes
    *out++ = '"';
    for (;;) {
        const char* const special = copy_plain(p, end, out);
        out += special - p;
        p = special;
        if (p == end) break;
        // Committed first because room() may move the buffer and returns the position after the
        // last committed byte; otherwise the plain run just copied would be overwritten.
        commit(out);
        // `end - p` still counts the byte being escaped, and that spare byte pays for the closing
        // quote.
        out = room(6 + static_cast<std::size_t>(end - p));  // the escape, then the rest and the quote
        out = escape(static_cast<unsigned char>(*p++), out);
    }
    *out++ = '"';
    commit(out);
}

void Writer::real(double value) {
    if (!std::isfinite(value)) return text("null");  // never read: JSON cannot spell it
    char scientific[32];
    // Shortest round-trip digits, at most 17, which `digits` holds with space to spare.
    const char* const end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    char* out = room(real_room);
    const char* p = scientific;
    if (*p == '-') *out++ = *p++;
    char digits[20];
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);

    // Each layout below contains a `.` or an `e`, so a double is read back as a double, not as an
    // integer.
    if (exponent < -5 || exponent > 15) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            out = std::copy(digits + 1, digits + count, out);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        // Three places suffice, as a double's decimal exponent is no lower than -324; no zeros are
        // padded, so 1e-7 stays 1e-7.
        out = std::to_chars(out, out + 3, exponent < 0 ? -exponent : exponent).ptr;
    } else if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        // 0.00015 has digits 15 and exponent -4, hence three zeros after the point.
        out = std::fill_n(out, -exponent - 1, '0');
        out = std::copy(digits, digits + count, out);
    } else if (count <= exponent + 1) {
        out = std::copy(digits, digits + count, out);
        // 1000.0 has the single digit 1 and exponent 3, hence three zeros before the point.
        out = std::fill_n(out, exponent + 1 - count, '0');
        *out++ = '.';
        *out++ = '0';
    } else {
        // 123.45 has exponent 2: three digits, the point, then 45. More than exponent + 1 digits
        // exist here, so the fraction is not empty.
        out = std::copy(digits, digits + exponent + 1, out);
        *out++ = '.';
        out = std::copy(digits + exponent + 1, digits + count, out);
    }
    commit(out);
}

}  // namespace tarnwheel::json
