// UTF-8 validation, lossy decoding and encoding: every rule of well-formed UTF-8, at the start of the
// text and after a run of ASCII long enough to be skipped sixteen bytes at a time.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnwheel;

TEST(Utf8, ValidationAndLossyDecoding) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string name;
        std::string bytes;
        // Offset where the first ill-formed sequence begins, or the length of the text when there
        // is none: the two, three and four byte characters together give 9.
        std::size_t first_invalid;
        std::string lossy;  // each maximal ill-formed prefix is one U+FFFD
    } cases[] = {
        {"empty", "", 0, ""},
        {"ASCII", "did:example:alice", 17, "did:example:alice"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
        {"overlong two bytes", "\xC0\xAF", 0, fffd + fffd},
        {"overlong three bytes", "\xE0\x80\x80", 0, fffd + fffd + fffd},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, fffd + fffd + fffd + fffd},
        {"surrogate", "a\xED\xA0\x80", 1, "a" + fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd},
        {"lead byte F5 and above", "\xF5\x80\xFF", 0, fffd + fffd + fffd},
        {"lone continuation", "\x80z", 0, fffd + "z"},
        {"truncated at the end", "a\xE2\x82", 1, "a" + fffd},
        {"truncated before ASCII", "\xF0\x9F\x98z", 0, fffd + "z"},
        {"invalid after a long ASCII run", std::string(20, 'a') + "\xFF" + "b", 20, std::string(20, 'a') + fffd + "b"},
        {"character across a 16-byte boundary", std::string(15, 'a') + "\xE2\x82\xAC", 18,
         std::string(15, 'a') + "\xE2\x82\xAC"},
        {"truncated after a long ASCII run", std::string(31, 'a') + "\xE2\x82", 31, std::string(31, 'a') + fffd},
    };
    for (const auto& c : cases) {
        // The long runs place the interesting bytes around sixteen-byte blocks: after 15 letters,
        // E2 is the last byte of the first block and its two continuations open the next, so the
        // valid length is 15 + 3 = 18.
        EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << c.name;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.first_invalid == c.bytes.size()) << c.name;
        // How many replacements appear depends on how far a prefix could still be completed. E2 82
        // at the end is a valid start, so it becomes one U+FFFD. In ED A0 80, ED allows only 80 to
        // 9F next, so A0 cannot extend it and each of the three bytes is replaced separately.
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << c.name;
    }
}

TEST(Utf8, SequenceValues) {
    const struct {
        std::string bytes;
        char32_t code_point;
        std::size_t length;
    } cases[] = {
        {"A", U'A', 1}, {"\xC2\x85", U'\u0085', 2}, {"\xE3\x80\x80", U'\u3000', 3}, {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
    };
    for (const auto& c : cases) {
        // The leading "x" puts the sequence at offset 1, so a decoder that ignored the offset
        // would return 'x' with length 1.
        const Utf8Sequence sequence = utf8_sequence_at("x" + c.bytes, 1);
        EXPECT_TRUE(sequence.valid) << c.bytes;
        EXPECT_EQ(sequence.code_point, c.code_point) << c.bytes;
        EXPECT_EQ(sequence.length, c.length) << c.bytes;
    }
    EXPECT_FALSE(is_utf8_continuation('a'));
    // Continuation bytes have the top bits 10: A9 is 10101001, while C3 is 11000011, a lead byte.
    EXPECT_FALSE(is_utf8_continuation('\xC3'));
    EXPECT_TRUE(is_utf8_continuation('\xA9'));
}

// Every length of encoding at both of its ends reads back as the same code point.
TEST(Utf8, EncodesCodePoints) {
    const struct {
        char32_t code_point;
        std::string bytes;
    } cases[] = {
        {U'\0', std::string(1, '\0')},   {U'\x7F', "\x7F"},         {U'\x80', "\xC2\x80"},
        {U'\x7FF', "\xDF\xBF"},          {U'\x800', "\xE0\xA0\x80"}, {U'\xFFFF', "\xEF\xBF\xBF"},
        {U'\x10000', "\xF0\x90\x80\x80"}, {U'\x10FFFF', "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that append_utf8 keeps what is already there; the
        // decode below then starts just past it, at offset 1.
        std::string out = "x";
        append_utf8(out, c.code_point);
        // The cast prints the code point as a number, since C++20 deletes stream output of
        // char32_t to narrow streams.
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.code_point);
        const Utf8Sequence sequence = utf8_sequence_at(out, 1);
        EXPECT_TRUE(sequence.valid);
        EXPECT_EQ(sequence.code_point, c.code_point);
    }
}

}  // namespace
