// The JSON reader's tokens on their own: what a number holds, which numbers
// become doubles, strings read one after another, and where skipping stops.
// Errors in context are covered through decode_event in event_json_test.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tarnwheel::json {
namespace {

TEST(JsonReader, ReadsNumbersAsWritten) {
    const struct {
        std::string text;
        std::string number;  // the token, where reading stopped
        bool negative;
        bool integral;
        bool magnitude_fits;
        std::uint64_t magnitude;
    } cases[] = {
        {"0", "0", false, true, true, 0},
        {"-0,", "-0", true, true, true, 0},
        {"42]", "42", false, true, true, 42},
        {"9999999999999999999", "9999999999999999999", false, true, true, 9999999999999999999u},  // nineteen digits
        {"18446744073709551615", "18446744073709551615", false, true, true, 18446744073709551615u},
        {"18446744073709551616", "18446744073709551616", false, true, false, 0},
        {"-123456789012345678901234", "-123456789012345678901234", true, true, false, 0},
        {"1.5e+3}", "1.5e+3", false, false, true, 1},
        {"-12.0", "-12.0", true, false, true, 12},
        {"7E-2 ", "7E-2", false, false, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ReaderBuffers buffers;
        Reader reader(c.text, buffers);
        Reader::Number number;
        ASSERT_TRUE(reader.read_number(number)) << reader.error();
        EXPECT_EQ(number.text, c.number);
        EXPECT_EQ(number.negative, c.negative);
        EXPECT_EQ(number.integral, c.integral);
        EXPECT_EQ(number.magnitude_fits, c.magnitude_fits);
        if (c.magnitude_fits) {
            EXPECT_EQ(number.magnitude, c.magnitude);
        }
    }
}

// Too large is an error; too small becomes a zero of the number's sign,
// judged from the digits and the exponent together.
TEST(JsonReader, ConvertsNumbersToDoubles) {
    const struct {
        std::string text;
        bool in_range;
        double value;
    } cases[] = {
        {"1e400", false, 0},
        {"-1e400", false, 0},
        {"0.0001e400", false, 0},
        {"123e-500", true, 0.0},
        {"-1e-400", true, -0.0},
        {"1000e-330", true, 0.0},
        {"0.00e99999999999999999999", true, 0.0},
        {"1e-320", true, 1e-320},
        {"2.5e10", true, 2.5e10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ReaderBuffers buffers;
        Reader reader(c.text, buffers);
        Reader::Number number;
        ASSERT_TRUE(reader.read_number(number)) << reader.error();
        double value = 1;
        ASSERT_EQ(reader.to_double(number, value), c.in_range);
        if (c.in_range) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(std::signbit(value), std::signbit(c.value));
        } else {
            EXPECT_EQ(reader.error(), "number out of range at line 1 column " + std::to_string(c.text.size()));
        }
    }
}

// Plain strings are views of the input and decoded ones share scratch storage:
// each read must give exactly its own text, escapes at any offset of a
// sixteen-byte chunk.
TEST(JsonReader, ReadsStringsOneAfterAnother) {
    const std::string long_text(40, 'x');
    const std::vector<std::pair<std::string, std::string>> strings = {
        {R"("plain")", "plain"},
        {R"("a\nb")", "a\nb"},
        {"\"" + long_text + R"(\t")", long_text + "\t"},
        {R"("")", ""},
        {R"("\u00e9\ud83d\ude00 \/")", "\xc3\xa9\xf0\x9f\x98\x80 /"},
        {"\"" + std::string(15, 'y') + R"(\"z")", std::string(15, 'y') + "\"z"},
        {"\"\xe2\x82\xac\\\\\xc3\xa9\"", "\xe2\x82\xac\\\xc3\xa9"},
        {R"("q")", "q"},
    };
    std::string text = "[";
    for (const auto& [json, value] : strings) text += (text.size() > 1 ? "," : "") + json;
    text += "]";

    ReaderBuffers buffers;
    Reader reader(text, buffers);
    ASSERT_EQ(reader.peek(), '[');
    reader.consume();
    for (std::size_t i = 0; i < strings.size(); ++i) {
        ASSERT_EQ(reader.next_in_array(i == 0), Reader::Next::item) << reader.error();
        std::string_view value;
        ASSERT_TRUE(reader.read_string(value)) << reader.error();
        EXPECT_EQ(value, strings[i].second) << strings[i].first;
    }
    EXPECT_EQ(reader.next_in_array(false), Reader::Next::end);
}

TEST(JsonReader, SkipsExactlyOneValue) {
    const std::string text = R"([1,{"a":[true,null,"]}"],"b":{}},-2.5e1] , "next")";
    ReaderBuffers buffers;
    Reader reader(text, buffers);
    ASSERT_TRUE(reader.skip_value()) << reader.error();
    EXPECT_EQ(reader.peek(), ',');
    reader.consume();
    ASSERT_TRUE(reader.skip_value()) << reader.error();
    EXPECT_LT(reader.peek(), 0);
}

}  // namespace
}  // namespace tarnwheel::json
