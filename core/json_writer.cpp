// The layout of doubles, the one piece of the writer off the common path.
#include "core/json_writer.hpp"

#include <cmath>

namespace tarnwheel::json {

void Writer::real(double value) {
    if (!std::isfinite(value)) return text("null");  // never read: JSON cannot spell it
    char scientific[32];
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
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);

    if (exponent < -5 || exponent > 15) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            out = std::copy(digits + 1, digits + count, out);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        out = std::to_chars(out, out + 3, exponent < 0 ? -exponent : exponent).ptr;
    } else if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -exponent - 1, '0');
        out = std::copy(digits, digits + count, out);
    } else if (count <= exponent + 1) {
        out = std::copy(digits, digits + count, out);
        out = std::fill_n(out, exponent + 1 - count, '0');
        *out++ = '.';
        *out++ = '0';
    } else {
        out = std::copy(digits, digits + exponent + 1, out);
        *out++ = '.';
        out = std::copy(digits + exponent + 1, digits + count, out);
    }
    commit(out);
}

}  // namespace tarnwheel::json
