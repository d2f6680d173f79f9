// The parts of the JSON reader off the common path: escapes, number
// conversion, skipping, and the text of errors.
#include "core/json_reader.hpp"

#include <charconv>
#include <system_error>

namespace tarnwheel::json {
namespace {

// Whether a number's magnitude is at least 1, from its digits and exponent.
bool at_least_one(std::string_view text) {
    // Compares decimal exponents only, so it needs no conversion and relies on text being a
    // well-formed JSON number. 250e-2 gives scale 2 and exponent -2, sum 0, so true; 0.00123e2
    // gives -3 and 2, sum -1, so false.
    std::size_t i = text[0] == '-' ? 1 : 0;
    long long scale = 0;  // decimal exponent of the leading digit, before the `e` part
    if (text[i] != '0') {
        while (i < text.size() && is_digit(text[i])) ++scale, ++i;
        // The loop counted the integer digits, and the leading one stands one power lower: 250
        // counts 3, so its scale is 2.
        --scale;
    } else {
        ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            // The first digit after the point is worth 10^-1, and each zero before the first
            // nonzero digit lowers that by one.
            scale = -1;
            while (i < text.size() && text[i] == '0') --scale, ++i;
        }
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
    long long exponent = 0;
    bool negative_exponent = false;
    if (i < text.size()) {
        ++i;
        if (text[i] == '+' || text[i] == '-') negative_exponent = text[i++] == '-';
        // The cap keeps an exponent with very many digits from overflowing long long.
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
    }
    return scale + (negative_exponent ? -exponent : exponent) >= 0;
}

}  // namespace

std::string Reader::error() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p != stop_; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(stop_ - line_start);
}

// Reads the whole scalar before failing, so the error stops at its last byte and can quote it. A
// malformed scalar reports its own syntax error instead of a type mismatch, while a container is
// not entered at all.
bool Reader::fail_wrong_type(std::string_view expected) {
    const int c = peek();
    // Taken after peek(), which leaves p_ on the first byte of the value.
    const char* const start = p_;
    std::string found;
    switch (c) {
        case -1: return fail_here("EOF while parsing a value");
        case '{': return fail_here("invalid type: map, expected " + std::string(expected));
        case '[': return fail_here("invalid type: sequence, expected " + std::string(expected));
        case 'n':
            if (!read_literal("null")) return false;
            found = "null";
            break;
        case 't':
            if (!read_literal("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!read_literal("false")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string_view text;
            if (!read_string(text)) return false;
            // Quotes the payload's own bytes, with quotes and escapes as sent, not the decoded
            // text.
            found = "string " + std::string(start, p_);
            break;
        }
        default: {
            if (c != '-' && !is_digit(c)) return fail_here("expected value");
            Number number;
            if (!read_number(number)) return false;
            found = (number.integral ? "integer `" : "floating point `") + std::string(number.text) + "`";
        }
    }
    return fail_after("invalid type: " + found + ", expected " + std::string(expected));
}

// Walks nested containers with an explicit stack instead of recursion, so depth costs no call
// stack. For [1,{}] it pushes the array, skips 1, pushes the object, pops it when it ends at once,
// then pops the array and returns.
bool Reader::skip_value() {
    auto& open = skip_stack_;  // '[' or '{' for each container entered, innermost last
    // The stack is a member reused between calls, and a skip that failed part way leaves entries
    // behind.
    open.clear();
    for (;;) {
        bool first;
        const int c = peek();
        if (c == '[' || c == '{') {
            ++p_;
            open.push_back(static_cast<char>(c));
            first = true;
        } else {
            if (!skip_scalar(c)) return false;
            if (open.empty()) return true;
            first = false;
        }
        // Close the containers that end here, then stand before the next value.
        for (;;) {
            const Next next = open.back() == '[' ? next_in_array(first) : next_in_object(first);
            if (next == Next::error) return false;
            if (next == Next::item) break;
            open.pop_back();
            if (open.empty()) return true;
            // The container just closed was an item of the one around it, so that one is no longer
            // at its first item.
            first = false;
        }
        // An item of an object starts with its key; consuming key and colon here lets the outer
        // loop always start at a value.
        if (open.back() == '{') {
            std::string_view key;
            if (!read_string(key) || !read_colon()) return false;
        }
    }
}

// Takes the byte that peek() returned, -1 at the end of the payload. Strings and literals go
// through the same readers as wanted values, so a bad escape in an unknown member still fails the
// payload.
bool Reader::skip_scalar(int c) {
    switch (c) {
        case '"': {
            std::string_view text;
            return read_string(text);
        }
        case 'n': return read_literal("null");
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case -1: return fail_here("EOF while parsing a value");
        default: break;
    }
    if (c != '-' && !is_digit(c)) return fail_here("expected value");
    Number number;
    return read_number(number);
}

// One escape after its backslash, decoded into scratch_.
bool Reader::read_escape() {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return fail_after("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which the branch below consumes
    // itself.
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail_after("lone trailing surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
        // Must be followed by the escaped low surrogate of the pair.
        for (const char expected : {'\\', 'u'}) {
            if (p_ == end_) return fail_here("EOF while parsing a string");
            if (*p_++ != expected) return fail_after("lone leading surrogate in hex escape");
        }
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return fail_after("lone leading surrogate in hex escape");
        // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(scratch_, static_cast<char32_t>(cp));
    return true;
}

// Shifts digits into value without clearing it, so the caller must pass 0; 00e9 builds 0, 0, 0xe,
// 0xe9. After a failure value may hold a partial result.
bool Reader::read_hex4(std::uint32_t& value) {
    for (int i = 0; i < 4; ++i) {
        if (p_ == end_) return fail_here("EOF while parsing a string");
        const char c = *p_++;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return fail_after("invalid escape");
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool Reader::to_double(const Number& number, double& value) {
    const char* const first = number.text.data();
    const char* const last = first + number.text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc{}) return true;
    // from_chars reports overflow and underflow alike and leaves value unset, so the magnitude
    // decides: 1e400 is an error, while 1e-400 becomes zero and -1e-400 keeps its sign as -0.0.
    if (ec == std::errc::result_out_of_range && !at_least_one(number.text)) {
        value = number.negative ? -0.0 : 0.0;
        return true;
    }
    return fail_after("number out of range");
}

}  // namespace tarnwheel::json
