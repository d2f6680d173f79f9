// Compact JSON text appended to a string through a raw pointer: each piece
// makes room for its largest possible size, writes, then commits what it used.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwheel::json {

class Writer {
public:
    // Room for `expected` bytes up front, so that writing rarely has to grow `out`.
    Writer(std::string& out, std::size_t expected) : out_(out), size_(out.size()) { out_.resize(size_ + expected); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { out_.resize(size_); }

    // Bytes each piece may need at most.
    static constexpr std::size_t integer_room = 24;
    static constexpr std::size_t real_room = 32;

    // JSON text as it is: punctuation, keys, literals. Always inlined, so that
    // each constant piece is copied with a fixed size.
    [[gnu::always_inline]] void text(std::string_view piece) {
        char* const out = room(piece.size());
        std::memcpy(out, piece.data(), piece.size());
        commit(out + piece.size());
    }

    template <class Integer>
    void integer(Integer value) {
        char* const out = room(integer_room);
        commit(std::to_chars(out, out + integer_room, value).ptr);
    }

    // Shortest digits that read back to the same double, laid out plainly for
    // decimal exponents -5..15 (1000.0, 0.00015) and as d.ddde±x otherwise
    // (1e+16); `null` for what JSON cannot spell.
    void real(double value);

    // A string with only the escapes JSON requires: `"`, `\` and control
    // characters. Out of line: one copy serves every caller.
    void string(std::string_view text);

    // A string known to need no escapes (a name from a fixed list).
    void plain_string(std::string_view text) {
        char* out = room(text.size() + 2);
        *out++ = '"';
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = '"';
        commit(out);
    }

private:
    // A pointer to at least n writable bytes at the end of the output.
    char* room(std::size_t n) {
        if (out_.size() - size_ < n) [[unlikely]] grow(n);
        return out_.data() + size_;
    }
    void grow(std::size_t n) { out_.resize(std::max(size_ + n, 2 * out_.size())); }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

    std::string& out_;
    std::size_t size_;
};

}  // namespace tarnwheel::json
