/*
 * Checks the JSON decoder and encoder of events against each other and against fixed text. A table
 * pairs payloads with either their normalized re-encoding or the exact error message, position
 * included. Single tests then cover what a table row can't show: the decoded values in memory, the
 * nesting limit, very deep skipped values, a decode after a failed one, and appending output.
 * Last, a seeded generator builds events as structs, which must survive encoding and decoding
 * unchanged. The table rows and several tests build their input from two shared strings, so a
 * change to either string shifts the columns in the expected errors.
 */
#include "core/event_json.hpp"

#include "core/limits.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

// A payload and what decoding it gives: the re-encoded event, or the error text.
struct DecodeCase {
    std::string input;
    // Decides how `expected` is read: true compares it with the output of `encode_event`, false
    // with the message of the decode error.
    bool accepted;
    std::string expected;
};

// For input the decoder normalizes: `encoded` is the canonical text, with fixed member order, no
// whitespace between tokens, and null or unknown members dropped.
DecodeCase accepts(std::string input, std::string encoded) { return {std::move(input), true, std::move(encoded)}; }
DecodeCase accepts_as_is(std::string input) {
    // The copy has to be made before `input` is moved from. The members of a braced list are
    // evaluated left to right, so reading `input` in the third place would see a moved-from
    // string.
    std::string encoded = input;
    return {std::move(input), true, std::move(encoded)};
}
DecodeCase rejects(std::string input, std::string error) { return {std::move(input), false, std::move(error)}; }

// Exactly 42 bytes long, which the trailing-character rows rely on: a second copy starts at column
// 43, and an x after one space sits at column 44. Objects at namespace scope are initialized in
// order of definition, so this string and the next must stay above the table that reads them.
const std::string minimal = R"({"did":"d1","time_us":1,"kind":"identity"})";
// Left open on purpose: the commit object and the event object both still need their closing
// brace, so users append further commit members and then `}}`. It is 107 bytes long, and its first
// 71 bytes end right after `"operation":`, which is where one row cuts it to put in another
// operation.
const std::string commit_head = R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k")";

const std::vector<DecodeCase> decode_cases = {
    // Object form, member order, whitespace.
    accepts_as_is(minimal),
    accepts("{ \"kind\" : \"identity\",\n \"time_us\":1,\r\n\t\"did\":\"d1\" }  \n", minimal),
    accepts(R"({"d\u0069d":"d1","time_us":1,"kind":"identity"})", minimal),
    // Optionals given as null are absent.
    accepts(R"({"did":"d1","time_us":1,"kind":"commit","commit":null,"account":null,"identity":null})",
            R"({"did":"d1","time_us":1,"kind":"commit"})"),
    accepts(commit_head + R"(,"cid":null,"record":null}})", commit_head + "}}"),
    // Unknown members at every level leave no trace.
    accepts(R"({"extra":[1,2,{"x":null}],"did":"d1","time_us":1,"kind":"account",)"
            R"("account":{"seq":3,"zz":{"a":[true,false,"s\"]",-1.5e3]},"did":"d2","time":"t","active":true},)"
            R"("identity":{"seq":4,"did":"d3","time":"t","q":{}},"commit":{"rev":"r","operation":"update","x":"\ud83d\ude00",)"
            R"("collection":"c","rkey":"k","cid":"b"}})",
            R"({"did":"d1","time_us":1,"kind":"account","commit":{"rev":"r","operation":"update","collection":"c",)"
            R"("rkey":"k","cid":"b"},"account":{"seq":3,"did":"d2","time":"t","active":true},)"
            R"("identity":{"seq":4,"did":"d3","time":"t"}})"),
    // Integer range of the signed fields.
    accepts_as_is(R"({"did":"d1","time_us":-5,"kind":"identity"})"),
    accepts_as_is(R"({"did":"d1","time_us":-9223372036854775808,"kind":"identity"})"),
    accepts_as_is(R"({"did":"d1","time_us":9223372036854775807,"kind":"identity"})"),
    accepts(R"({"did":"d1","time_us":-0,"kind":"identity"})", R"({"did":"d1","time_us":0,"kind":"identity"})"),
    // Variants: string form, single-member object form, no kind/payload invariant.
    accepts(R"({"did":"d1","time_us":1,"kind":{ "identity" : null }})", minimal),
    accepts(R"({"did":"d1","time_us":1,"kind":{"commit":null}})", R"({"did":"d1","time_us":1,"kind":"commit"})"),
    accepts(R"({"did":"d","time_us":1,"kind":"identity","commit":{"rev":"r","operation":{"delete":null},"collection":"c","rkey":"k"}})",
            R"({"did":"d","time_us":1,"kind":"identity","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"),
    // Payloads come out in the order commit, account, identity.
    accepts(R"({"identity":{"handle":"h.example","time":"t2","did":"d2","seq":2},"account":{"status":"deactivated",)"
            R"("active":false,"time":"t1","did":"d1","seq":1},"kind":"account","time_us":7,"did":"d0"})",
            R"({"did":"d0","time_us":7,"kind":"account","account":{"seq":1,"did":"d1","time":"t1","active":false,)"
            R"("status":"deactivated"},"identity":{"seq":2,"did":"d2","time":"t2","handle":"h.example"}})"),
    // Array form, nested payloads in either form.
    accepts(R"(["d1",1,"identity",null,null,null])", minimal),
    accepts(R"([ "d",1,"commit",["r","create","c","k",null,{"a":1}] ,null,[-2,"d2","t",null]])",
            R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c",)"
            R"("rkey":"k","record":{"a":1}},"identity":{"seq":-2,"did":"d2","time":"t"}})"),
    accepts(R"({"did":"d","time_us":1,"kind":"account","account":[1,"d2","t",true,"ok"]})",
            R"({"did":"d","time_us":1,"kind":"account","account":{"seq":1,"did":"d2","time":"t","active":true,"status":"ok"}})"),
    // String escapes: decoded on input, only the required ones on output.
    accepts(R"({"did":"q\"b\\s\/ \b\f\n\r\t\u0001\u001F\u007f\u00e9\u20AC\ud83d\ude00","time_us":1,"kind":"identity"})",
            "{\"did\":\"q\\\"b\\\\s/ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"time_us\":1,\"kind\":\"identity\"}"),
    accepts_as_is("{\"did\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf/\",\"time_us\":1,\"kind\":\"identity\"}"),
    // The record tree: sorted keys (the rest of its normal form in json_value_test).
    accepts(R"({"did":"d1","time_us":42,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c.x","rkey":"k","record":{"b":1, "a":true}}})",
            R"({"did":"d1","time_us":42,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c.x","rkey":"k","record":{"a":true,"b":1}}})"),
    // Account without status.
    accepts_as_is(R"({"did":"d1","time_us":1,"kind":"account","account":{"seq":1,"did":"d","time":"t","active":false}})"),

    // Empty and non-record payloads.
    rejects("", "EOF while parsing a value at line 1 column 0"),
    rejects(" \n ", "EOF while parsing a value at line 2 column 1"),
    rejects(R"("x")", "invalid type: string \"x\", expected struct Event at line 1 column 3"),
    rejects("5", "invalid type: integer `5`, expected struct Event at line 1 column 1"),
    rejects("null", "invalid type: null, expected struct Event at line 1 column 4"),
    rejects("\xef\xbb\xbf" + minimal, "expected value at line 1 column 1"),
    // Trailing characters.
    rejects(minimal + " x", "trailing characters at line 1 column 44"),
    rejects(minimal + minimal, "trailing characters at line 1 column 43"),
    // Integer fields.
    rejects(R"({"did":"d1","time_us":9223372036854775808,"kind":"identity"})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"),
    rejects(R"({"did":"d1","time_us":-9223372036854775809,"kind":"identity"})",
            "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 42"),
    rejects(R"({"did":"d1","time_us":1.0,"kind":"identity"})",
            "invalid type: floating point `1.0`, expected i64 at line 1 column 25"),
    rejects(R"({"did":"d1","time_us":1e2,"kind":"identity"})",
            "invalid type: floating point `1e2`, expected i64 at line 1 column 25"),
    rejects(R"({"did":"d1","time_us":"1","kind":"identity"})",
            "invalid type: string \"1\", expected i64 at line 1 column 25"),
    rejects(R"({"did":"d1","time_us":[1],"kind":"identity"})",
            "invalid type: sequence, expected i64 at line 1 column 23"),
    // Other field types.
    rejects(R"({"did":7,"time_us":1,"kind":"identity"})", "invalid type: integer `7`, expected a string at line 1 column 8"),
    rejects(R"({"did":null,"time_us":1,"kind":"identity"})", "invalid type: null, expected a string at line 1 column 11"),
    rejects(R"({"did":"d","time_us":1,"kind":"account","account":{"seq":1,"did":"d","time":"t","active":"true"}})",
            "invalid type: string \"true\", expected a boolean at line 1 column 95"),
    rejects(R"({"did":"d","time_us":1,"kind":"commit","commit":"c"})",
            "invalid type: string \"c\", expected struct Commit at line 1 column 51"),
    // Variants.
    rejects(R"({"did":"d1","time_us":1,"kind":"Commit"})",
            "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 39"),
    rejects(R"({"did":"d1","time_us":1,"kind":{"Commit":null}})",
            "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 40"),
    rejects(commit_head.substr(0, 71) + R"("remove","collection":"c","rkey":"k"}})",
            "unknown variant `remove`, expected one of `create`, `update`, `delete` at line 1 column 79"),
    rejects(R"({"did":"d1","time_us":1,"kind":{"commit":1}})", "invalid type: integer `1`, expected null at line 1 column 42"),
    rejects(R"({"did":"d1","time_us":1,"kind":{"commit":null,"x":1}})", "expected `}` at line 1 column 46"),
    rejects(R"({"did":"d1","time_us":1,"kind":{}})", "expected value at line 1 column 33"),
    rejects(R"({"did":"d1","time_us":1,"kind":0})", "invalid type: integer `0`, expected enum EventKind at line 1 column 32"),
    // Duplicate fields, whatever their values.
    rejects(R"({"did":"d1","did":"d1","time_us":1,"kind":"identity"})", "duplicate field `did` at line 1 column 17"),
    rejects(R"({"did":"d1","time_us":1,"kind":"commit","commit":null,"commit":null})",
            "duplicate field `commit` at line 1 column 62"),
    rejects(R"({"did":"d1","d\u0069d":"d2","time_us":1,"kind":"identity"})", "duplicate field `did` at line 1 column 22"),
    // Missing fields, the first in declaration order.
    rejects(R"({"kind":"identity"})", "missing field `did` at line 1 column 19"),
    rejects(R"({"did":"d"})", "missing field `time_us` at line 1 column 11"),
    rejects(R"({"did":"d1","time_us":1,"kind":"account","account":{"seq":1,"did":"d","time":"t"}})",
            "missing field `active` at line 1 column 81"),
    rejects(R"({"did":"d1","time_us":1,"kind":"commit","commit":{"rkey":"k","collection":"c"}})",
            "missing field `rev` at line 1 column 78"),
    rejects("{\"did\":\"d1\",\n\"time_us\":1,\n\"identity\":{\"seq\":1,\"time\":\"t\"\n}}",
            "missing field `did` at line 4 column 1"),
    // Array form lengths.
    rejects(R"(["d1",1,"identity",null,null])", "invalid length 5, expected struct Event with 6 elements at line 1 column 29"),
    rejects("[]", "invalid length 0, expected struct Event with 6 elements at line 1 column 2"),
    rejects(R"(["d1",1,"commit",["r","create"],null,null])",
            "invalid length 2, expected struct Commit with 6 elements at line 1 column 31"),
    rejects(R"(["d1",1,"account",null,[1,"d","t",true],null])",
            "invalid length 4, expected struct Account with 5 elements at line 1 column 39"),
    rejects(R"(["d1",1,"identity",null,null,[1,"d","t"]])",
            "invalid length 3, expected struct Identity with 4 elements at line 1 column 40"),
    rejects(R"(["d1",1,"identity",null,null,null,null])", "trailing characters at line 1 column 35"),
    rejects(R"(["d1",1,"identity",null,null,null,])", "trailing comma at line 1 column 35"),
    rejects(R"(["d1",1,"identity",null,null,null)", "EOF while parsing a list at line 1 column 33"),
    rejects(R"([null,1,"identity",null,null,null])", "invalid type: null, expected a string at line 1 column 5"),
    // Positions on later lines count bytes from the start of that line.
    rejects("{\n\"did\":\"d1\",\n\"time_us\":1,\n  \"kind\":\"Commit\"\n}",
            "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 4 column 17"),
    // Object and array syntax.
    rejects(R"({"did":)", "EOF while parsing a value at line 1 column 7"),
    rejects(R"({"did":"d1")", "EOF while parsing an object at line 1 column 11"),
    rejects(R"({"did":"d1",})", "trailing comma at line 1 column 13"),
    rejects(R"({"did" "d1"})", "expected `:` at line 1 column 8"),
    rejects(R"({"did":"d1" "time_us":1})", "expected `,` or `}` at line 1 column 13"),
    rejects(R"({did:1})", "key must be a string at line 1 column 2"),
    rejects(R"({"did":"d1)", "EOF while parsing a string at line 1 column 10"),
    rejects(R"({"did":tru})", "expected ident at line 1 column 11"),
    // Strings.
    rejects("{\"did\":\"d\xff" "1\"}", "invalid unicode code point at line 1 column 12"),
    rejects("{\"did\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 12"),   // encoded surrogate
    rejects("{\"did\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 11"),       // overlong
    rejects("{\"did\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 13"),  // above U+10FFFF
    rejects("{\"did\":\"\\n\xe2\x82\"}", "invalid unicode code point at line 1 column 13"),     // truncated, after an escape
    rejects(R"({"did":"a\x"})", "invalid escape at line 1 column 11"),
    rejects(R"({"did":"\u12G4"})", "invalid escape at line 1 column 13"),
    rejects(R"({"did":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 15"),
    rejects(R"({"did":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"),
    rejects(R"({"did":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 14"),
    rejects("{\"did\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"),
    rejects("{\"did\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"),
    // Numbers.
    rejects(R"({"did":"d","time_us":01,"kind":"identity"})", "invalid number at line 1 column 23"),
    rejects(R"({"did":"d","time_us":-x,"kind":"identity"})", "invalid number at line 1 column 23"),
    rejects(R"({"did":"d","time_us":1.,"kind":"identity"})", "invalid number at line 1 column 24"),
    rejects(R"({"did":"d","time_us":1e+})", "invalid number at line 1 column 25"),
    rejects(R"({"did":"d","time_us":+1})", "expected value at line 1 column 22"),
    rejects(commit_head + R"(,"record":[.5]}})", "expected value at line 1 column 119"),
    rejects(commit_head + R"(,"record":1e400}})", "number out of range at line 1 column 122"),
    rejects(commit_head + R"(,"record":{"a":1,}}})", "trailing comma at line 1 column 125"),
    rejects(commit_head + R"(,"record":[1 2]}})", "expected `,` or `]` at line 1 column 121"),
    // Unknown members are skipped but must be valid JSON.
    rejects(R"({"x":[1,]})", "trailing comma at line 1 column 9"),
    rejects(R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"),
    rejects(R"({"x":[{]})", "key must be a string at line 1 column 8"),
    rejects(R"({"x":"\q"})", "invalid escape at line 1 column 8"),
    rejects("{\"x\":[\"\xff\"]}", "invalid unicode code point at line 1 column 9"),
    rejects(R"({"x":[1e]})", "invalid number at line 1 column 9"),
    rejects(R"({"x":[[]}})", "expected `,` or `]` at line 1 column 9"),
    rejects(R"({"x":[[])", "EOF while parsing a list at line 1 column 8"),
};

TEST(DecodeEvent, FollowsTheCaseTable) {
    for (const auto& c : decode_cases) {
        // The rows have no names, so the payload itself identifies the failing one.
        SCOPED_TRACE(c.input);
        const auto decoded = decode_event(c.input);
        if (c.accepted) {
            // Ends the whole test on failure, because the next line dereferences `decoded`. The
            // streamed text is evaluated only when the assertion fails, so `error()` is never
            // asked of a successful result.
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(encode_event(*decoded), c.expected);
        } else {
            // The mirror case: the event is encoded for the failure message only if the payload
            // was wrongly accepted, when `decoded` does hold an event.
            ASSERT_FALSE(decoded.has_value()) << encode_event(*decoded);
            EXPECT_EQ(decoded.error().message, c.expected);
        }
    }
}

// Compares the decoded struct itself, not its re-encoding, so a mistake that the encoder happens
// to undo would still show. The payload mixes the forms: an event object whose commit and account
// are arrays.
TEST(DecodeEvent, KeepsTextAndNumbersAsGiven) {
    const auto decoded = decode_event(R"({"did":"did:example:a\"b","time_us":-7,"kind":"commit","commit":["r","update","c","k","cid",)"
                                      R"({"n":[1,-2,0.5,"s"]}],"account":[-3,"d","t",true,null]})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    Event expected;
    expected.did = "did:example:a\"b";
    expected.time_us = -7;
    expected.kind = EventKind::commit;
    JsonValue::Array numbers;
    // Each number is built as the alternative the decoder is expected to pick: `std::uint64_t` for
    // a non-negative integer, `NegativeInt` below zero, and double once there is a fraction.
    numbers.push_back(JsonValue{std::uint64_t{1}});
    numbers.push_back(JsonValue{JsonValue::NegativeInt{-2}});
    numbers.push_back(JsonValue{0.5});
    numbers.push_back(JsonValue{std::string("s")});
    JsonValue record{JsonValue::Object{{"n", JsonValue{std::move(numbers)}}}};
    expected.commit = Commit{"r", CommitOperation::update, "c", "k", "cid", std::move(record)};
    // The null in the last place of the account array stands for an absent status, hence
    // `std::nullopt` and not an empty string.
    expected.account = Account{-3, "d", "t", true, std::nullopt};
    EXPECT_EQ(*decoded, expected);
}

// Arrays nested inside `record`, the Event object and the commit object counting as levels.
std::string nested_record(std::size_t record_levels) {
    // With 2 levels the record is `[[]]`: the innermost array is empty, so the brackets alone set
    // the depth. The final two braces close what `commit_head` leaves open.
    return commit_head + ",\"record\":" + std::string(record_levels, '[') + std::string(record_levels, ']') + "}}";
}

TEST(DecodeEvent, LimitsNestingOfWhatItKeeps) {
    // The event object and the commit object use up two of the permitted levels before the record
    // begins.
    const std::size_t deepest_record = limits::json_max_depth - 2;
    EXPECT_TRUE(decode_event(nested_record(deepest_record)).has_value());

    // One array more than the limit permits, so it is the last opening bracket that must be
    // refused, not something after it.
    const auto too_deep = decode_event(nested_record(deepest_record + 1));
    ASSERT_FALSE(too_deep.has_value());
    // Column of the first bracket over the limit. The record's brackets follow 107 bytes of
    // `commit_head` and 10 of `,"record":`, so bracket number n is at column 117 + n. If 3 arrays
    // were the deepest accepted, the fourth would be reported at column 121.
    const std::size_t bracket_column = commit_head.size() + std::strlen(",\"record\":") + deepest_record + 1;
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column " + std::to_string(bracket_column));
}

// The nesting limit applies to values that are kept. An unknown member is only skipped, and 100000
// levels would be likely to exhaust the stack if skipping used a call per level.
TEST(DecodeEvent, SkipsDeepUnknownValuesWithoutLimit) {
    const std::size_t levels = 100000;
    std::string deep = R"({"did":"d1","time_us":1,"x":)";
    // Even levels open an array and odd ones an object, so the skipper has to remember the kind of
    // each open level and not just how many there are. Two levels give `[{"k":0}]`.
    for (std::size_t i = 0; i < levels; ++i) deep += i % 2 ? "{\"k\":" : "[";
    deep += "0";
    // Closes from the innermost level outwards, with the same parity test as the opening loop.
    // Testing before the decrement lets the unsigned index reach 0 without wrapping round.
    for (std::size_t i = levels; i-- > 0;) deep += i % 2 ? "}" : "]";
    deep += R"(,"kind":"identity"})";
    const auto decoded = decode_event(deep);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(encode_event(*decoded), minimal);

    // The text after the skipped value is 19 bytes long, so counting 40 from the end leaves 21
    // closers behind the insertion point, the first of them for level 20, an array. The added
    // bracket closes that array early, and the next `]` then meets level 19, an object, which
    // needs a brace.
    deep.insert(deep.size() - 40, "]");  // one close too many inside the skipped value
    EXPECT_FALSE(decode_event(deep).has_value());
}

TEST(DecodeEvent, StartsAfreshAfterAFailureInsideARecord) {
    // Fails with members and elements of unfinished objects and arrays still pending.
    const std::string broken = commit_head + R"(,"record":{"b":[1,{"x":"\u00e9","y":[true,)";
    // Has the same shape as the broken record but lacks its "x" member, so a leftover member or
    // element from the failed call would change the result. "b" is given before "a" to have the
    // keys sorted again on this second run.
    const std::string whole = commit_head + R"(,"record":{"b":[1,{"y":[true]}],"a":"z"}}})";
    // Must run before `whole` is decoded: the failure is what could leave unfinished values
    // behind.
    ASSERT_FALSE(decode_event(broken).has_value());
    const auto decoded = decode_event(whole);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(encode_event(*decoded), commit_head + R"(,"record":{"a":"z","b":[1,{"y":[true]}]}}})");
}

// The overload with an output string adds to its end and keeps the earlier content, so a caller
// can write a prefix first.
TEST(EncodeEvent, AppendsToWhatIsThere) {
    const auto decoded = decode_event(minimal);
    ASSERT_TRUE(decoded.has_value());
    std::string out = "head:";
    encode_event(*decoded, out);
    EXPECT_EQ(out, "head:" + minimal);
}

// ---- round trip of generated events

class EventGenerator {
public:
    // The seed fixes the engine's output, but the standard leaves the algorithm of
    // `uniform_int_distribution` open, so another standard library may build different events from
    // the same seed.
    explicit EventGenerator(std::uint64_t seed) : random_(seed) {}

    // Kind and payloads are drawn independently: an event of kind identity may carry a commit, or
    // no payload at all. That fits the decoder, which accepts such combinations.
    Event event() {
        Event e;
        e.did = text();
        e.time_us = integer();
        // Relies on the enumerators having the values 0 to 2. A kind added later is not generated
        // until this bound grows, and the same goes for the operation below.
        e.kind = static_cast<EventKind>(below(3));
        if (chance()) {
            e.commit = Commit{text(), static_cast<CommitOperation>(below(3)), text(), text(), optional_text(), std::nullopt};
            // A null record reads back as no record at all.
            if (chance()) {
                // Draws again until the top-level value is not null. With nine equally likely
                // choices at depth 0, a null comes up once in nine draws, so the loop ends
                // quickly. Nulls inside an array or object are kept, as they do survive the round
                // trip.
                do e.commit->record = json(0);
                while (std::holds_alternative<std::nullptr_t>(e.commit->record->value));
            }
        }
        if (chance()) e.account = Account{integer(), text(), text(), chance(), optional_text()};
        if (chance()) e.identity = Identity{integer(), text(), text(), optional_text()};
        return e;
    }

private:
    // Uniform over 0 to n - 1. `n` must be at least 1: with 0 the upper bound would wrap to the
    // largest 64-bit value.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }
    bool chance() { return below(2) == 0; }

    // Mixes three kinds of value: any 64-bit pattern, small numbers from -1000 to 999, and the two
    // ends of the range, which random bits would practically never hit.
    std::int64_t integer() {
        switch (below(3)) {
            case 0: return static_cast<std::int64_t>(random_());
            case 1: return static_cast<std::int64_t>(below(2000)) - 1000;
            default: return below(2) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
    }

    // Any Unicode scalar value, often ASCII, often characters that need escapes.
    std::string text() {
        std::string s;
        // Between 0 and 23 code points, so empty strings occur too. The byte length can be up to
        // four times as large.
        for (std::uint64_t n = below(24); n > 0; --n) {
            std::uint32_t cp;
            switch (below(5)) {
                // Control characters, U+0000 included, which JSON does not permit unescaped in a
                // string.
                case 0: cp = static_cast<std::uint32_t>(below(0x20)); break;
                // Quote and backslash must be escaped on output. The slash may be escaped in input
                // but is written plain.
                case 1: cp = "\"\\/"[below(3)]; break;
                case 2: cp = static_cast<std::uint32_t>(below(0x800)); break;
                case 3:
                    // U+0800 to U+10FFFF, the code points that take three or four bytes in UTF-8.
                    // Surrogates fall within that range but are not scalar values, and the decoder
                    // rejects them when encoded, so they are replaced by U+FFFD.
                    cp = static_cast<std::uint32_t>(below(0x110000 - 0x800)) + 0x800;
                    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
                    break;
                // Printable ASCII, from the space at 0x20 to the tilde at 0x7e.
                default: cp = static_cast<std::uint32_t>(0x20 + below(0x5f)); break;
            }
            append_utf8(s, cp);
        }
        return s;
    }

    // A present but empty string is possible and differs from an absent one, so the round trip has
    // to keep the two apart.
    std::optional<std::string> optional_text() { return chance() ? std::optional(text()) : std::nullopt; }

    double real() {
        double d;
        do {
            // Random bits reach subnormal and huge doubles that arithmetic on small numbers would
            // miss. Patterns for infinity and NaN are drawn again, since JSON has no notation for
            // them.
            std::uint64_t bits = random_();
            std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        switch (below(3)) {
            case 0: return d;
            // Multiples of 1/64 from -8192 to 8191.984375, each exact in binary, with whole values
            // such as 128 / 64 = 2.0 among them. The cast to a signed type comes before the
            // subtraction, which would otherwise wrap for draws below 2^19.
            case 1: return static_cast<double>(static_cast<std::int64_t>(below(1u << 20)) - (1 << 19)) / 64;
            // An integer below 1000 scaled by a power of two from 2^-60 to 2^59, giving short
            // significands over a moderate range of exponents.
            default: return std::ldexp(static_cast<double>(below(1000)), static_cast<int>(below(120)) - 60);
        }
    }

    JsonValue json(int depth) {
        // Cases 7 and 8 are the containers and can be drawn only at depths 0 to 3. Values at depth
        // 4 are therefore scalars, which ends the recursion and keeps a record to at most four
        // nested containers.
        switch (below(depth < 4 ? 9 : 7)) {
            case 0: return JsonValue{nullptr};
            case 1: return JsonValue{chance()};
            // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted, nearly
            // all would have close to 20 digits. A shift by 64 would be undefined.
            case 2: return JsonValue{random_() >> below(64)};
            // Shifting by at least 1 leaves a value from 0 to 2^63 - 1, so the result runs from -1
            // down to -2^63 without overflow and is never zero or positive, as a `NegativeInt`
            // should be.
            case 3: return JsonValue{JsonValue::NegativeInt{-1 - static_cast<std::int64_t>(random_() >> (1 + below(63)))}};
            case 4: return JsonValue{real()};
            case 5:
            case 6: return JsonValue{text()};
            case 7: {
                JsonValue::Array elements;
                for (std::uint64_t n = below(5); n > 0; --n) elements.push_back(json(depth + 1));
                return JsonValue{std::move(elements)};
            }
            default: {
                std::map<std::string, JsonValue> members;  // sorted, unique keys as in a decoded tree
                // At most four members, and fewer if the same text is drawn twice, as the later
                // value then replaces the earlier one under that key.
                for (std::uint64_t n = below(5); n > 0; --n) members[text()] = json(depth + 1);
                return JsonValue{JsonValue::Object(members.begin(), members.end())};
            }
        }
    }

    // Every draw advances this one engine, so adding, removing or reordering a draw anywhere in
    // the class changes all events generated after it.
    std::mt19937_64 random_;
};

// Checks both directions: decoding the text must give back the same struct, and encoding that
// struct must give back the same bytes. The first failure ends the test and, with the seed fixed,
// comes up again at the same event on the next run.
TEST(EventJson, GeneratedEventsRoundTrip) {
    EventGenerator generator(20240611);
    for (int i = 0; i < 20000; ++i) {
        const Event event = generator.event();
        const std::string encoded = encode_event(event);
        const auto decoded = decode_event(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message << "\n" << encoded;
        // Compared before the second encoding, so a value lost in decoding is reported as such and
        // not as a difference in text.
        ASSERT_EQ(*decoded, event) << encoded;
        ASSERT_EQ(encode_event(*decoded), encoded);
    }
}

}  // namespace
}  // namespace tarnwheel
