// The JSON writer: escapes, the layout of doubles, and output that outgrows the
// room reserved up front.
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tarnwheel::json {
namespace {

std::string written_real(double value) {
    std::string out;
    Writer(out, 0).real(value);
    return out;
}

TEST(JsonWriter, WritesShortestRoundTripDoubles) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {5.0, "5.0"},
        {1.5, "1.5"},
        {1000.0, "1000.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e-5, "0.00001"},   // plain down to exponent -5
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},  // plain up to exponent 15
        {1e16, "1e+16"},
        {1e23, "1e+23"},
        {-2.5e300, "-2.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        // Never read from JSON, which cannot spell them.
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_real(c.value), c.text) << c.text;
}

TEST(JsonWriter, EscapesEveryControlCharacterAndNothingElse) {
    std::string text;
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
    text += "\"\\/\x7f\xc3\xa9";
    std::string out;
    Writer(out, 0).string(text);
    EXPECT_EQ(out, R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                   R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f\"\\/)"
                   "\x7f\xc3\xa9\"");
}

// Strings longer than a sixteen-byte chunk, escapes at and across chunk edges,
// everything written past the room reserved: the output grows as it goes.
TEST(JsonWriter, GrowsBeyondTheRoomReserved) {
    std::string out = "head:";
    std::string expected = "head:";
    {
        Writer writer(out, 1);
        for (int i = 0; i < 50; ++i) {
            const std::string plain(static_cast<std::size_t>(i), 'a');
            writer.string(plain + "\n" + plain + "\"");
            writer.text(",");
            writer.integer(std::numeric_limits<std::int64_t>::min());
            writer.plain_string("name");
            writer.real(-1.25e-300);
            expected += "\"" + plain + "\\n" + plain + "\\\"\"," + "-9223372036854775808\"name\"-1.25e-300";
        }
    }
    EXPECT_EQ(out, expected);
}

TEST(JsonWriter, LeavesNoSlackBehind) {
    std::string out;
    {
        Writer writer(out, 1000);
        writer.integer(std::uint64_t{18446744073709551615u});
    }
    EXPECT_EQ(out, "18446744073709551615");
}

}  // namespace
}  // namespace tarnwheel::json
