// Reading and writing the JSON form of an Event.
//
// The reader is schema-directed: it walks the payload once and stores each
// member straight into its field; only `record` becomes a JsonValue tree.
//
// Error positions. Every error names the point where reading stopped, as
// " at line L column C": L counts from 1, C is the number of bytes of line L
// read so far (so column 1 is the first byte of a line, column 0 means
// nothing of that line was read). The last byte counted is:
//   - for a syntax error, the offending byte itself, or the last byte of the
//     payload when it ended too early (an empty payload gives line 1 column 0);
//   - for a token of the wrong type, out of range or not valid UTF-8, its last
//     byte (a string's closing quote, a number's last digit, the `e` of
//     `true`); an object or array of the wrong type stops at its opening
//     bracket;
//   - for "unknown variant", the closing quote of the variant name;
//   - for "duplicate field", the closing quote of the repeated key;
//   - for "missing field" and "invalid length", the closing `}` or `]` of the
//     record;
//   - for "recursion limit exceeded", the bracket one level too deep.
#include "core/event_json.hpp"

#include "core/limits.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwheel {
namespace {

// ------------------------------------------------------------------ bytes

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes a JSON string cannot hold as they are: they end the string or need an escape.
bool is_string_special(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

#if defined(__SSE2__)
// Bit i is set when byte i of the chunk is string-special.
unsigned special_bytes(__m128i chunk) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, _mm_set1_epi8(0x1f)), chunk);
    const __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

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

void append_utf8(std::string& out, std::uint32_t cp) {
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

// ------------------------------------------------------------------ record shapes

// Position of `key` in a fixed list of names, or the list's size. Unrolled so
// that each comparison is against a constant length.
template <const auto& names>
std::size_t index_of(std::string_view key) {
    return [key]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t index = names.size();
        static_cast<void>(
            ((key.size() == names[I].size() && std::memcmp(key.data(), names[I].data(), names[I].size()) == 0
                  ? (index = I, true)
                  : false) ||
             ...));
        return index;
    }(std::make_index_sequence<names.size()>{});
}

template <class Record>
struct Shape;

// Field names in declaration order; the first `required` of them must appear.
template <>
struct Shape<Event> {
    static constexpr std::string_view name = "Event";
    static constexpr std::array<std::string_view, 6> fields{"did", "time_us", "kind", "commit", "account", "identity"};
    static constexpr std::size_t required = 3;
};

template <>
struct Shape<Commit> {
    static constexpr std::string_view name = "Commit";
    static constexpr std::array<std::string_view, 6> fields{"rev", "operation", "collection", "rkey", "cid", "record"};
    static constexpr std::size_t required = 4;
};

template <>
struct Shape<Account> {
    static constexpr std::string_view name = "Account";
    static constexpr std::array<std::string_view, 5> fields{"seq", "did", "time", "active", "status"};
    static constexpr std::size_t required = 4;
};

template <>
struct Shape<Identity> {
    static constexpr std::string_view name = "Identity";
    static constexpr std::array<std::string_view, 4> fields{"seq", "did", "time", "handle"};
    static constexpr std::size_t required = 3;
};

template <class Enum>
struct Variants;

template <>
struct Variants<EventKind> {
    static constexpr std::string_view name = "EventKind";
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
};

template <>
struct Variants<CommitOperation> {
    static constexpr std::string_view name = "CommitOperation";
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
};

template <class Enum>
std::string_view variant_name(Enum value) {
    return Variants<Enum>::names[static_cast<std::size_t>(value)];
}

// ------------------------------------------------------------------ reading

// Working storage of the reader, kept by each thread from one payload to the
// next so that decoding allocates little more than the Event itself.
struct ReadBuffers {
    std::string scratch;                                     // strings with escapes, decoded
    std::string skip_stack;                                  // containers open while skipping
    std::vector<JsonValue> elements;                         // of the record arrays being read
    std::vector<std::pair<std::string, JsonValue>> members;  // of the record objects being read
    std::vector<std::uint32_t> order;                        // of an object's members, while sorting

    void clear() {
        elements.clear();
        members.clear();
    }

    // After an unusually large payload, give the memory back.
    void trim() {
        constexpr std::size_t kept = limits::json_reader_kept_buffer_bytes;
        if (scratch.capacity() > kept) std::string().swap(scratch);
        if (skip_stack.capacity() > kept) std::string().swap(skip_stack);
        if (elements.capacity() * sizeof(JsonValue) > kept) decltype(elements)().swap(elements);
        if (members.capacity() * sizeof(members[0]) > kept) decltype(members)().swap(members);
        if (order.capacity() * sizeof(order[0]) > kept) decltype(order)().swap(order);
    }
};

class Reader {
public:
    Reader(std::string_view payload, ReadBuffers& buffers)
        : begin_(payload.data()),
          p_(begin_),
          end_(begin_ + payload.size()),
          scratch_(buffers.scratch),
          skip_stack_(buffers.skip_stack),
          elements_(buffers.elements),
          members_(buffers.members),
          order_(buffers.order) {}

    bool read_document(Event& event) {
        if (!read_struct(event)) return false;
        if (peek() >= 0) return fail_here("trailing characters");
        return true;
    }

    DecodeError error() const {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* p = begin_; p != stop_; ++p) {
            if (*p == '\n') {
                ++line;
                line_start = p + 1;
            }
        }
        return {error_ + " at line " + std::to_string(line) + " column " + std::to_string(stop_ - line_start)};
    }

private:
    enum class Next { item, end, error };

    // A number as written, checked against the JSON grammar.
    struct Number {
        std::string_view text;
        bool negative = false;
        bool integral = true;
        bool magnitude_fits = true;   // the integer part fits in 64 bits
        std::uint64_t magnitude = 0;  // of the integer part
    };

    // ---- errors: `stop` is one past the last byte read (see the top of this file)

    bool fail(std::string message, const char* stop) {
        error_ = std::move(message);
        stop_ = stop;
        return false;
    }
    // The byte at p_ stopped reading; at the end of the payload, the end.
    bool fail_here(std::string message) { return fail(std::move(message), p_ == end_ ? end_ : p_ + 1); }
    // The last byte consumed ends the offending token.
    bool fail_after(std::string message) { return fail(std::move(message), p_); }

    // ---- tokens

    // Next non-whitespace byte without consuming it; -1 at the end.
    [[gnu::always_inline]] int peek() {
        // Compact documents have no whitespace, and every whitespace byte is below '!'.
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] return static_cast<unsigned char>(*p_);
        while (p_ != end_ && is_whitespace(*p_)) ++p_;
        return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
    }

    bool enter() {
        if (++depth_ > limits::json_max_depth) return fail_here("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

    // Before the next member of an object (first: right after `{`). Consumes
    // `,` and a closing `}`; on Next::item p_ is at the key's opening quote.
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
    // and a closing `]`; on Next::item p_ is at the element.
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

    // `null`, `true` or `false`, p_ at its first letter.
    bool read_literal(std::string_view word) {
        for (const char expected : word) {
            if (p_ == end_) return fail_here("EOF while parsing a value");
            if (*p_++ != expected) return fail_after("expected ident");
        }
        return true;
    }

    // A string, p_ at its opening quote. Without escapes the text is a view of
    // the payload; otherwise it is decoded into scratch_.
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

    // Whether the raw bytes of a string are valid UTF-8 (escapes are ASCII).
    bool check_utf8(const char* start, const char* closing_quote) {
        const std::string_view raw(start, static_cast<std::size_t>(closing_quote - start));
        if (first_invalid_utf8(raw) != raw.size()) return fail_after("invalid unicode code point");
        return true;
    }

    // One escape after its backslash, decoded into scratch_.
    bool read_escape() {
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
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(scratch_, cp);
        return true;
    }

    bool read_hex4(std::uint32_t& value) {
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

    // A number, p_ at its `-` or first digit.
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

    // At least one digit.
    bool skip_digits() {
        if (p_ == end_) return fail_here("EOF while parsing a value");
        if (!is_digit(*p_)) return fail_here("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return true;
    }

    // The double nearest to a number read by read_number; too large is an error,
    // too small to represent becomes zero.
    bool to_double(const Number& number, double& value) {
        const char* const first = number.text.data();
        const char* const last = first + number.text.size();
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc{}) return true;
        if (ec == std::errc::result_out_of_range && !at_least_one(number.text)) {
            value = number.negative ? -0.0 : 0.0;
            return true;
        }
        return fail_after("number out of range");
    }

    // Whether a number's magnitude is at least 1, from its digits and exponent.
    static bool at_least_one(std::string_view text) {
        std::size_t i = text[0] == '-' ? 1 : 0;
        long long scale = 0;  // decimal exponent of the leading digit, before the `e` part
        if (text[i] != '0') {
            while (i < text.size() && is_digit(text[i])) ++scale, ++i;
            --scale;
        } else {
            ++i;
            if (i < text.size() && text[i] == '.') {
                ++i;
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
            for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
        }
        return scale + (negative_exponent ? -exponent : exponent) >= 0;
    }

    // Consumes the value at p_ and reports it as not what the field expects.
    bool fail_wrong_type(std::string_view expected) {
        const int c = peek();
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

    // ---- field values

    bool read_field_value(std::string& value) {
        if (peek() != '"') return fail_wrong_type("a string");
        std::string_view text;
        if (!read_string(text)) return false;
        value.assign(text);
        return true;
    }

    bool read_field_value(std::int64_t& value) {
        const int c = peek();
        if (c != '-' && !is_digit(c)) return fail_wrong_type("i64");
        Number number;
        if (!read_number(number)) return false;
        if (!number.integral) return fail_after("invalid type: floating point `" + std::string(number.text) + "`, expected i64");
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!number.magnitude_fits || number.magnitude > max + (number.negative ? 1 : 0)) {
            return fail_after("invalid value: integer `" + std::string(number.text) + "`, expected i64");
        }
        // Two's complement wrap-around gives -2^63 for the largest magnitude.
        value = static_cast<std::int64_t>(number.negative ? 0 - number.magnitude : number.magnitude);
        return true;
    }

    bool read_field_value(bool& value) {
        const int c = peek();
        if (c == 't') return value = true, read_literal("true");
        if (c == 'f') return value = false, read_literal("false");
        return fail_wrong_type("a boolean");
    }

    // "commit" or its single-member object form {"commit":null}.
    template <class Enum>
        requires std::is_enum_v<Enum>
    bool read_field_value(Enum& value) {
        const int c = peek();
        if (c == '"') return read_variant(value);
        if (c != '{') return fail_wrong_type("enum " + std::string(Variants<Enum>::name));
        if (!enter()) return false;
        ++p_;
        const int key = peek();
        if (key != '"') return fail_here(key < 0 ? "EOF while parsing a value" : "expected value");
        if (!read_variant(value) || !read_colon()) return false;
        if (peek() != 'n') return fail_wrong_type("null");
        if (!read_literal("null")) return false;
        const int close = peek();
        if (close != '}') return fail_here(close < 0 ? "EOF while parsing an object" : "expected `}`");
        ++p_;
        leave();
        return true;
    }

    template <class Enum>
    bool read_variant(Enum& value) {
        std::string_view text;
        if (!read_string(text)) return false;
        const auto& names = Variants<Enum>::names;
        const std::size_t found = index_of<Variants<Enum>::names>(text);
        if (found == names.size()) {
            std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
            for (const auto name : names) {
                if (name != names.front()) message += ", ";
                message += "`" + std::string(name) + "`";
            }
            return fail_after(std::move(message));
        }
        value = static_cast<Enum>(found);
        return true;
    }

    template <class T>
    bool read_field_value(std::optional<T>& value) {
        if (peek() == 'n') {
            value.reset();
            return read_literal("null");
        }
        return read_field_value(value.emplace());
    }

    bool read_field_value(JsonValue& value) { return read_json(value); }

    bool read_field_value(Commit& value) { return read_struct(value); }
    bool read_field_value(Account& value) { return read_struct(value); }
    bool read_field_value(Identity& value) { return read_struct(value); }

    bool read_field(Event& e, std::size_t field) {
        switch (field) {
            case 0: return read_field_value(e.did);
            case 1: return read_field_value(e.time_us);
            case 2: return read_field_value(e.kind);
            case 3: return read_field_value(e.commit);
            case 4: return read_field_value(e.account);
            default: return read_field_value(e.identity);
        }
    }

    bool read_field(Commit& c, std::size_t field) {
        switch (field) {
            case 0: return read_field_value(c.rev);
            case 1: return read_field_value(c.operation);
            case 2: return read_field_value(c.collection);
            case 3: return read_field_value(c.rkey);
            case 4: return read_field_value(c.cid);
            default: return read_field_value(c.record);
        }
    }

    bool read_field(Account& a, std::size_t field) {
        switch (field) {
            case 0: return read_field_value(a.seq);
            case 1: return read_field_value(a.did);
            case 2: return read_field_value(a.time);
            case 3: return read_field_value(a.active);
            default: return read_field_value(a.status);
        }
    }

    bool read_field(Identity& i, std::size_t field) {
        switch (field) {
            case 0: return read_field_value(i.seq);
            case 1: return read_field_value(i.did);
            case 2: return read_field_value(i.time);
            default: return read_field_value(i.handle);
        }
    }

    // ---- records

    template <class Record>
    bool read_struct(Record& record) {
        const int c = peek();
        if (c != '{' && c != '[') return fail_wrong_type("struct " + std::string(Shape<Record>::name));
        if (!enter()) return false;
        ++p_;
        const bool read = c == '{' ? read_members(record) : read_elements(record);
        leave();
        return read;
    }

    // Object form: members in any order, unknown ones skipped.
    template <class Record>
    bool read_members(Record& record) {
        using S = Shape<Record>;
        std::uint32_t seen = 0;
        for (bool first = true;; first = false) {
            const Next next = next_in_object(first);
            if (next == Next::error) return false;
            if (next == Next::end) break;
            std::string_view key;
            if (!read_string(key)) return false;
            const std::size_t field = index_of<S::fields>(key);
            if (field < S::fields.size()) {
                if (seen & (1u << field)) return fail_after("duplicate field `" + std::string(S::fields[field]) + "`");
                seen |= 1u << field;
            }
            if (!read_colon()) return false;
            if (field < S::fields.size() ? !read_field(record, field) : !skip_value()) return false;
        }
        for (std::size_t field = 0; field < S::required; ++field) {
            if (!(seen & (1u << field))) return fail_after("missing field `" + std::string(S::fields[field]) + "`");
        }
        return true;
    }

    // Array form: every field in declaration order, optional ones as null.
    template <class Record>
    bool read_elements(Record& record) {
        using S = Shape<Record>;
        for (std::size_t field = 0; field < S::fields.size(); ++field) {
            const Next next = next_in_array(field == 0);
            if (next == Next::error) return false;
            if (next == Next::end) {
                return fail_after("invalid length " + std::to_string(field) + ", expected struct " + std::string(S::name) +
                                  " with " + std::to_string(S::fields.size()) + " elements");
            }
            if (!read_field(record, field)) return false;
        }
        const int c = peek();
        if (c == ']') {
            ++p_;
            return true;
        }
        if (c < 0) return fail_here("EOF while parsing a list");
        if (c != ',') return fail_here("expected `,` or `]`");
        ++p_;
        return fail_here(peek() == ']' ? "trailing comma" : "trailing characters");
    }

    // ---- the record tree

    bool read_json(JsonValue& value) {
        const int c = peek();
        switch (c) {
            case '{': return read_json_object(value);
            case '[': return read_json_array(value);
            case '"': {
                std::string_view text;
                if (!read_string(text)) return false;
                value.value.emplace<std::string>(text);
                return true;
            }
            case 'n': value.value = nullptr; return read_literal("null");
            case 't': value.value = true; return read_literal("true");
            case 'f': value.value = false; return read_literal("false");
            case -1: return fail_here("EOF while parsing a value");
            default: break;
        }
        if (c != '-' && !is_digit(c)) return fail_here("expected value");
        Number number;
        if (!read_number(number)) return false;
        if (number.integral && number.magnitude_fits) {
            if (!number.negative) {
                value.value = number.magnitude;
                return true;
            }
            // -0 is no negative integer; as a double it keeps its sign.
            if (number.magnitude != 0 && number.magnitude <= std::uint64_t{1} << 63) {
                value.value = JsonValue::NegativeInt{static_cast<std::int64_t>(0 - number.magnitude)};
                return true;
            }
        }
        double real;
        if (!to_double(number, real)) return false;
        value.value = real;
        return true;
    }

    // Elements and members are gathered on stacks shared by all levels and moved
    // into a container of the exact size once complete: one allocation each.
    bool read_json_array(JsonValue& value) {
        if (!enter()) return false;
        ++p_;
        const std::size_t base = elements_.size();
        for (bool first = true;; first = false) {
            const Next next = next_in_array(first);
            if (next == Next::error) return false;
            if (next == Next::end) break;
            JsonValue element;
            if (!read_json(element)) return false;
            elements_.push_back(std::move(element));
        }
        leave();
        const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
        value.value.emplace<JsonValue::Array>(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
        elements_.erase(first, elements_.end());
        return true;
    }

    bool read_json_object(JsonValue& value) {
        if (!enter()) return false;
        ++p_;
        const std::size_t base = members_.size();
        bool ordered = true;  // keys so far strictly ascending
        for (bool first = true;; first = false) {
            const Next next = next_in_object(first);
            if (next == Next::error) return false;
            if (next == Next::end) break;
            std::string_view text;
            if (!read_string(text)) return false;
            if (members_.size() > base && !key_less(members_.back().first, text)) ordered = false;
            std::string key(text);
            JsonValue member;
            if (!read_colon() || !read_json(member)) return false;
            members_.emplace_back(std::move(key), std::move(member));
        }
        leave();
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        if (ordered) {
            value.value.emplace<JsonValue::Object>(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        } else {
            move_sorted(first, members_.end(), value.value.emplace<JsonValue::Object>());
        }
        members_.erase(first, members_.end());
        return true;
    }

    // Byte order of keys; most keys already differ in their first byte.
    static bool key_less(std::string_view a, std::string_view b) {
        if (!a.empty() && !b.empty() && a[0] != b[0]) {
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        }
        return a < b;
    }

    // Moves members into `object` ordered by key, keeping of equal keys the last
    // one read. Sorts positions rather than the members themselves.
    void move_sorted(JsonValue::Object::iterator first, JsonValue::Object::iterator last, JsonValue::Object& object) {
        const auto count = static_cast<std::uint32_t>(last - first);
        auto& order = order_;
        order.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
        const auto by_key = [first](std::uint32_t a, std::uint32_t b) { return key_less(first[a].first, first[b].first); };
        if (count <= 16) {
            // Insertion sort: stable, and no temporary buffer for the usual few members.
            for (std::uint32_t i = 1; i < count; ++i) {
                const std::uint32_t moving = order[i];
                std::uint32_t hole = i;
                for (; hole != 0 && by_key(moving, order[hole - 1]); --hole) order[hole] = order[hole - 1];
                order[hole] = moving;
            }
        } else {
            std::stable_sort(order.begin(), order.end(), by_key);
        }
        object.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i + 1 < count && first[order[i + 1]].first == first[order[i]].first) continue;
            object.push_back(std::move(first[order[i]]));
        }
    }

    // ---- skipping: unknown members' values are checked as JSON but not kept,
    // and may nest without limit, hence no recursion here

    bool skip_value() {
        auto& open = skip_stack_;  // '[' or '{' for each container entered, innermost last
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
                first = false;
            }
            if (open.back() == '{') {
                std::string_view key;
                if (!read_string(key) || !read_colon()) return false;
            }
        }
    }

    bool skip_scalar(int c) {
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

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::string& scratch_;
    std::string& skip_stack_;
    std::vector<JsonValue>& elements_;
    std::vector<std::pair<std::string, JsonValue>>& members_;
    std::vector<std::uint32_t>& order_;
    std::size_t depth_ = 0;
    std::string error_;
    const char* stop_ = nullptr;
};

// ------------------------------------------------------------------ writing

// Appends to a string through a raw pointer: each piece makes room for its
// largest possible size, writes, then commits what it used.
class Writer {
public:
    Writer(std::string& out, std::size_t expected) : out_(out), size_(out.size()) { out_.resize(size_ + expected); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { out_.resize(size_); }

    template <std::size_t N>
    void text(const char (&literal)[N]) {
        char* const out = room(N - 1);
        std::memcpy(out, literal, N - 1);
        commit(out + N - 1);
    }

    template <class Integer>
    void integer(Integer value) {
        char* const out = room(24);
        commit(std::to_chars(out, out + 24, value).ptr);
    }

    void variant(std::string_view name) {
        char* out = room(name.size() + 2);
        *out++ = '"';
        std::memcpy(out, name.data(), name.size());
        out += name.size();
        *out++ = '"';
        commit(out);
    }

    void string(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        char* out = room(text.size() + 2);  // grows again only for escapes
        *out++ = '"';
        for (;;) {
            const char* const special = copy_plain(p, end, out);
            out += special - p;
            p = special;
            if (p == end) break;
            commit(out);
            out = room(6 + static_cast<std::size_t>(end - p));  // the escape, then the rest and the quote
            out = escape(static_cast<unsigned char>(*p++), out);
        }
        *out++ = '"';
        commit(out);
    }

    // Shortest digits that read back to the same double, laid out plainly for
    // decimal exponents -5..15 (1000.0, 0.00015) and as d.ddde±x otherwise (1e+16).
    void real(double value) {
        if (!std::isfinite(value)) return text("null");  // never decoded: JSON cannot spell it
        char scientific[32];
        const char* const end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
        char* out = room(32);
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

    void json(const JsonValue& value) {
        struct Visitor {
            Writer& w;
            void operator()(std::nullptr_t) const { w.text("null"); }
            void operator()(bool b) const { b ? w.text("true") : w.text("false"); }
            void operator()(std::uint64_t n) const { w.integer(n); }
            void operator()(JsonValue::NegativeInt n) const { w.integer(n.value); }
            void operator()(double d) const { w.real(d); }
            void operator()(const std::string& s) const { w.string(s); }
            void operator()(const JsonValue::Array& elements) const {
                w.text("[");
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    if (i != 0) w.text(",");
                    w.json(elements[i]);
                }
                w.text("]");
            }
            void operator()(const JsonValue::Object& members) const { w.object(members); }
        };
        std::visit(Visitor{*this}, value.value);
    }

private:
    using Member = std::pair<std::string, JsonValue>;

    // A pointer to at least n writable bytes at the end of the output.
    char* room(std::size_t n) {
        if (out_.size() - size_ < n) [[unlikely]] grow(n);
        return out_.data() + size_;
    }
    void grow(std::size_t n) { out_.resize(std::max(size_ + n, 2 * out_.size())); }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

    // Copies the bytes of [p, end) up to the first string-special one to out;
    // returns where it stopped. out has room for all of [p, end).
    static const char* copy_plain(const char* p, const char* end, char* out) {
#if defined(__SSE2__)
        for (; end - p >= 16; p += 16, out += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
            if (const unsigned special = special_bytes(chunk)) return p + std::countr_zero(special);
        }
#endif
        for (; p != end && !is_string_special(*p); ++p) *out++ = *p;
        return p;
    }

    static char* escape(unsigned char c, char* out) {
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

    void object(const JsonValue::Object& members) {
        text("{");
        const bool ordered = std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
                                 return a.first >= b.first;
                             }) == members.end();
        if (ordered) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i != 0) text(",");
                member(members[i]);
            }
        } else {
            // A tree built by hand rather than read: written as if it had been
            // read, sorted by key with the last of equal keys kept.
            std::vector<const Member*> sorted;
            sorted.reserve(members.size());
            for (const auto& m : members) sorted.push_back(&m);
            std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
            bool first = true;
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
                if (!first) text(",");
                first = false;
                member(*sorted[i]);
            }
        }
        text("}");
    }

    void member(const Member& m) {
        string(m.first);
        text(":");
        json(m.second);
    }

    std::string& out_;
    std::size_t size_;
};

// Room for the text of an event without escapes, so that writing it rarely
// has to grow the output.
std::size_t expected_size(const JsonValue& value) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v.size() + 2;
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                std::size_t size = 2 + v.size();
                for (const auto& element : v) size += expected_size(element);
                return size;
            } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
                std::size_t size = 2 + v.size();
                for (const auto& [key, member] : v) size += key.size() + 3 + expected_size(member);
                return size;
            } else {
                return 24;  // numbers and literals
            }
        },
        value.value);
}

std::size_t expected_size(const Event& e) {
    std::size_t size = 64 + e.did.size();
    if (const auto& c = e.commit) {
        size += 96 + c->rev.size() + c->collection.size() + c->rkey.size();
        if (c->cid) size += 10 + c->cid->size();
        if (c->record) size += 12 + expected_size(*c->record);
    }
    if (const auto& a = e.account) size += 96 + a->did.size() + a->time.size() + (a->status ? 12 + a->status->size() : 0);
    if (const auto& i = e.identity) size += 80 + i->did.size() + i->time.size() + (i->handle ? 12 + i->handle->size() : 0);
    return size;
}

}  // namespace

boost::system::result<Event, DecodeError> decode_event(std::string_view payload) {
    thread_local ReadBuffers buffers;
    buffers.clear();  // a failed read may have left partial members behind
    Reader reader(payload, buffers);
    boost::system::result<Event, DecodeError> result{boost::system::in_place_value};  // read in place
    if (!reader.read_document(*result)) result = reader.error();
    buffers.trim();
    return result;
}

void append_json_string(std::string& out, std::string_view text) {
    Writer writer(out, text.size() + 2);
    writer.string(text);
}

void encode_event(const Event& e, std::string& out) {
    Writer w(out, expected_size(e));
    w.text("{\"did\":");
    w.string(e.did);
    w.text(",\"time_us\":");
    w.integer(e.time_us);
    w.text(",\"kind\":");
    w.variant(variant_name(e.kind));
    if (const auto& c = e.commit) {
        w.text(",\"commit\":{\"rev\":");
        w.string(c->rev);
        w.text(",\"operation\":");
        w.variant(variant_name(c->operation));
        w.text(",\"collection\":");
        w.string(c->collection);
        w.text(",\"rkey\":");
        w.string(c->rkey);
        if (c->cid) {
            w.text(",\"cid\":");
            w.string(*c->cid);
        }
        if (c->record) {
            w.text(",\"record\":");
            w.json(*c->record);
        }
        w.text("}");
    }
    if (const auto& a = e.account) {
        w.text(",\"account\":{\"seq\":");
        w.integer(a->seq);
        w.text(",\"did\":");
        w.string(a->did);
        w.text(",\"time\":");
        w.string(a->time);
        a->active ? w.text(",\"active\":true") : w.text(",\"active\":false");
        if (a->status) {
            w.text(",\"status\":");
            w.string(*a->status);
        }
        w.text("}");
    }
    if (const auto& i = e.identity) {
        w.text(",\"identity\":{\"seq\":");
        w.integer(i->seq);
        w.text(",\"did\":");
        w.string(i->did);
        w.text(",\"time\":");
        w.string(i->time);
        if (i->handle) {
            w.text(",\"handle\":");
            w.string(*i->handle);
        }
        w.text("}");
    }
    w.text("}");
}

std::string encode_event(const Event& event) {
    std::string out;
    encode_event(event, out);
    return out;
}

}  // namespace tarnwheel
