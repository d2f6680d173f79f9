// JsonValue read from text and written back: sorted unique keys, numbers in
// the form they were read, trees built by hand written as if read.
#include "core/json_value.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

namespace tarnwheel::json {
namespace {

// The value of `text`, which must be one whole JSON value.
JsonValue read(std::string_view text) {
    ReaderBuffers reader_buffers;
    ValueBuffers value_buffers;
    Reader reader(text, reader_buffers);
    JsonValue value;
    // Expectations rather than assertions, because gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns one. After a failure the caller still gets
    // whatever the value holds.
    EXPECT_TRUE(read_value(reader, value_buffers, value)) << reader.error();
    // A negative peek means the end of the input, so a second value or stray text fails here.
    EXPECT_LT(reader.peek(), 0) << "text after the value";
    return value;
}

std::string written(const JsonValue& value) {
    std::string out;
    Writer writer(out, text_size_bound(value));
    write_value(writer, value);
    return out;
}

std::string member(char key, const std::string& value) { return std::string("\"") + key + "\":" + value; }

// An object of `count` members with keys in descending order, then the first key again.
std::string descending_object(int count) {
    std::string text = "{";
    // Keys fall as values rise: for a count of 5 the loop writes "e":0, "d":1, "c":2, "b":3,
    // "a":4, each with a comma after it. Keys stay letters up to a count of 26.
    for (int i = 0; i < count; ++i) text += member(static_cast<char>('a' + count - 1 - i), std::to_string(i)) + ",";
    return text + member(static_cast<char>('a' + count - 1), "\"last\"") + "}";
}

// The same, sorted, with the repeated key's last value.
std::string ascending_object_after_repeat(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ",";
        // The key 'a' + i was written at position count - 1 - i above, so that is its value. A
        // count of 5 gives {"a":4,"b":3,"c":2,"d":1,"e":"last"}.
        text += member(static_cast<char>('a' + i), i == count - 1 ? "\"last\"" : std::to_string(count - 1 - i));
    }
    return text + "}";
}

// A fraction or an exponent makes a number a double, so 2e3 comes back as 2000.0 while 5 stays 5.
// An integer that does not fit 64 bits becomes a double too: 18446744073709551616, one past the
// unsigned maximum, is written as 1.8446744073709552e+19.
TEST(JsonValue, IsWrittenNormalised) {
    const struct {
        std::string text;
        std::string normalised;
    } cases[] = {
        {R"({"z":1,"a":[2e3,1.0]})", R"({"a":[2000.0,1.0],"z":1})"},
        {R"({"a":1,"b":{"y":[],"x":{}},"a":{"c":null},"":"e"})", R"({"":"e","a":{"c":null},"b":{"x":{},"y":[]}})"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {descending_object(5), ascending_object_after_repeat(5)},
        {descending_object(20), ascending_object_after_repeat(20)},  // more members than an insertion sort takes
        {R"("text")", R"("text")"},
        {R"([[],false,null,"\u0000"])", R"([[],false,null,"\u0000"])"},
        {"[5,1.50,1e3,0,-0,-1,0.5,1E2,1e-5,1e-6,1e15,1e16,1.5e-7,123.456,-2.5e+300]",
         "[5,1.5,1000.0,0,-0.0,-1,0.5,100.0,0.00001,1e-6,1000000000000000.0,1e+16,1.5e-7,123.456,-2.5e+300]"},
        {"[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
         "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18]"},
        {"[1e-400,-1e-400,5e-324,1.7976931348623157e308,0.1,100000000000000000000000]",
         "[0.0,-0.0,5e-324,1.7976931348623157e+308,0.1,1e+23]"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(read(c.text)), c.normalised) << c.text;
}

TEST(JsonValue, KeepsIntegersThatFitAsIntegers) {
    EXPECT_EQ(read("18446744073709551615"), JsonValue{std::uint64_t{18446744073709551615u}});
    EXPECT_EQ(read("-9223372036854775808"), JsonValue{JsonValue::NegativeInt{std::numeric_limits<std::int64_t>::min()}});
    EXPECT_EQ(read("-1"), JsonValue{JsonValue::NegativeInt{-1}});
    EXPECT_EQ(read("1.0"), JsonValue{1.0});
    // An integer zero has no sign, so -0 is held as a double. The sign needs signbit because -0.0
    // == 0.0 is true.
    const JsonValue negative_zero = read("-0");
    ASSERT_TRUE(std::holds_alternative<double>(negative_zero.value));
    EXPECT_TRUE(std::signbit(std::get<double>(negative_zero.value)));
}

TEST(JsonValue, WritesTreesBuiltByHandAsIfRead) {
    // Both objects are out of order and the outer one repeats "b": the written text must be sorted
    // at each level and keep the later value, false.
    const JsonValue record{JsonValue::Object{{"b", JsonValue{true}},
                                             {"a", JsonValue{std::uint64_t{1}}},
                                             {"b", JsonValue{false}},
                                             {"c", JsonValue{JsonValue::Object{{"y", JsonValue{}}, {"x", JsonValue{}}}}}}};
    EXPECT_EQ(written(record), R"({"a":1,"b":false,"c":{"x":null,"y":null}})");
}

}  // namespace
}  // namespace tarnwheel::json
