// Strict JSON (RFC 8259) read token by token from a byte string, for readers
// that know what they expect next (the event decoder, the JsonValue reader).
// Each read returns false on the first error, which the reader keeps with the
// point where reading stopped (see DecodeError in core/event_json.hpp).
#pragma once

#include "core/json_chars.hpp"
#include "core/limits.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwheel::json {

// First string-special byte in [p, end), or end; sets non_ascii when a byte
// before it has its high bit set. Strings are mostly long runs of plain bytes,
// so they are scanned sixteen bytes at a time.
[[gnu::always_inline]] inline const char* find_string_special(const char* p, const char* end, bool& non_ascii) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
        if (const unsigned special = special_bytes(chunk)) {
            non_ascii |= (high & (special ^ (special - 1))) != 0;  // bits up to the special byte
            return p + std::countr_zero(special);
        }
        non_ascii |= high != 0;
    }
#endif
    for (; p != end && !is_string_special(*p); ++p) non_ascii |= static_cast<unsigned char>(*p) >= 0x80;
    return p;
}

// Working storage of a reader, kept by each thread from one payload to the next.
struct ReaderBuffers {
    std::string scratch;     // strings with escapes, decoded
    std::string skip_stack;  // containers open while skipping

    // After an unusually large payload, give the memory back.
    void trim() {
        constexpr std::size_t kept = limits::json_reader_kept_buffer_bytes;
        if (scratch.capacity() > kept) std::string().swap(scratch);
        if (skip_stack.capacity() > kept) std::string().swap(skip_stack);
    }
};

class Reader {
public:
    enum class Next { item, end, error };

    // A number as written, checked against the JSON grammar.
    struct Number {
        std::string_view text;
        bool negative = false;
        bool integral = true;
        bool magnitude_fits = true;   // the integer part fits in 64 bits
        std::uint64_t magnitude = 0;  // of the integer part
    };

    Reader(std::string_view text, ReaderBuffers& buffers)
        : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), scratch_(buffers.scratch), skip_stack_(buffers.skip_stack) {}

    // The error's message, then " at line L column C" of where reading stopped.
    std::string error() const;

    // ---- errors: `stop` is one past the last byte read

    bool fail(std::string message, const char* stop) {
        error_ = std::move(message);
        stop_ = stop;
        return false;
    }
    // The byte at the current position stopped reading; at the end of the text, the end.
    bool fail_here(std::string message) { return fail(std::move(message), p_ == end_ ? end_ : p_ + 1); }
    // The last byte consumed ends the offending token.
    bool fail_after(std::string message) { return fail(std::move(message), p_); }

    // Consumes the value ahead and reports it as not what was expected
    // ("invalid type: string \"x\", expected i64").
    bool fail_wrong_type(std::string_view expected);

    // ---- structure

    // Next non-whitespace byte without consuming it; -1 at the end.
    [[gnu::always_inline]] int peek() {
        // Compact documents have no whitespace, and every whitespace byte is below '!'.
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] return static_cast<unsigned char>(*p_);
        while (p_ != end_ && is_whitespace(*p_)) ++p_;
        return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
    }

    // Consumes the byte peek() returned.
    void consume() { ++p_; }

    // Around each container kept: at most limits::json_max_depth levels.
    bool enter() {
        if (++depth_ > limits::json_max_depth) return fail_here("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

    // Before the next member of an object (first: right after `{`). Consumes
    // `,` and a closing `}`; on Next::item the key's opening quote is ahead.
    [[gnu::always_inline]] Next next_in_object(bool first) {
        int c = peek();
        if (c == '}') {
            ++p_;
            return Next::end;
        }
        if (!first) {
            if (c != ',') return fail_here(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`"), Next::error;
            ++p_;
            c = peek();
            if (c == '}') return fail_here("trailing comma"), Next::error;
        }
        if (c == '"') return Next::item;
        return fail_here(c < 0 ? "EOF while parsing an object" : "key must be a string"), Next::error;
    }

    // Before the next element of an array (first: right after `[`). Consumes `,`
    // and a closing `]`; on Next::item the element is ahead.
    [[gnu::always_inline]] Next next_in_array(bool first) {
        int c = peek();
        if (c == ']') {
            ++p_;
            return Next::end;
        }
        if (!first) {
            if (c != ',') return fail_here(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`"), Next::error;
            ++p_;
            c = peek();
            if (c == ']') return fail_here("trailing comma"), Next::error;
        }
        if (c < 0) return fail_here("EOF while parsing a list"), Next::error;
        return Next::item;
    }

    [[gnu::always_inline]] bool read_colon() {
        const int c = peek();
        if (c == ':') {
            ++p_;
            return true;
        }
        return fail_here(c < 0 ? "EOF while parsing an object" : "expected `:`");
    }

    // An unknown member's value: checked as JSON but not kept, and nested
    // without limit, hence no recursion.
    bool skip_value();

    // ---- scalars

    // `null`, `true` or `false`, its first letter ahead.
    bool read_literal(std::string_view word) {
        for (const char expected : word) {
            if (p_ == end_) return fail_here("EOF while parsing a value");
            if (*p_++ != expected) return fail_after("expected ident");
        }
        return true;
    }

    // A string, its opening quote ahead. Without escapes the text is a view of
    // the input; otherwise it is decoded into scratch storage, valid until the
    // next string is read.
    bool read_string(std::string_view& text) {
        const char* const start = ++p_;
        bool non_ascii = false;  // then the raw text is checked for valid UTF-8 at the end
        const char* special = find_string_special(start, end_, non_ascii);
        if (special != end_ && *special == '"') {
            p_ = special + 1;
            text = {start, static_cast<std::size_t>(special - start)};
            return !non_ascii || check_utf8(start, special);
        }
        scratch_.assign(start, static_cast<std::size_t>(special - start));
        p_ = special;
        for (;;) {
            if (p_ == end_) return fail_here("EOF while parsing a string");
            const char c = *p_++;
            if (c == '"') break;
            if (c != '\\') return fail_after("control character (\\u0000-\\u001F) found while parsing a string");
            if (!read_escape()) return false;
            special = find_string_special(p_, end_, non_ascii);
            scratch_.append(p_, static_cast<std::size_t>(special - p_));
            p_ = special;
        }
        text = scratch_;
        return !non_ascii || check_utf8(start, p_ - 1);
    }

    // A number, its `-` or first digit ahead.
    bool read_number(Number& number) {
        const char* const start = p_;
        if (*p_ == '-') {
            number.negative = true;
            ++p_;
        }
        if (p_ == end_) return fail_here("EOF while parsing a value");
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(*p_)) return fail_here("invalid number");
        } else if (is_digit(*p_)) {
            // Nineteen digits always fit in 64 bits; only later ones need checking.
            const char* const fits_unchecked = p_ + std::min<std::ptrdiff_t>(end_ - p_, 19);
            do {
                number.magnitude = number.magnitude * 10 + static_cast<std::uint64_t>(*p_++ - '0');
            } while (p_ != fits_unchecked && is_digit(*p_));
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (number.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    number.magnitude_fits = false;
                } else if (number.magnitude_fits) {
                    number.magnitude = number.magnitude * 10 + digit;
                }
            }
        } else {
            return fail_here("invalid number");
        }
        if (p_ != end_ && *p_ == '.') {
            number.integral = false;
            ++p_;
            if (!skip_digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            number.integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!skip_digits()) return false;
        }
        number.text = {start, static_cast<std::size_t>(p_ - start)};
        return true;
    }

    // The double nearest to a number just read; too large is an error, too
    // small to represent becomes zero.
    bool to_double(const Number& number, double& value);

private:
    // Whether the raw bytes of a string are valid UTF-8 (escapes are ASCII).
    bool check_utf8(const char* start, const char* closing_quote) {
        const std::string_view raw(start, static_cast<std::size_t>(closing_quote - start));
        if (first_invalid_utf8(raw) != raw.size()) return fail_after("invalid unicode code point");
        return true;
    }

    // At least one digit.
    bool skip_digits() {
        if (p_ == end_) return fail_here("EOF while parsing a value");
        if (!is_digit(*p_)) return fail_here("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return true;
    }

    bool read_escape();
    bool read_hex4(std::uint32_t& value);
    bool skip_scalar(int c);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::string& scratch_;
    std::string& skip_stack_;
    std::size_t depth_ = 0;
    std::string error_;
    const char* stop_ = nullptr;
};

}  // namespace tarnwheel::json
