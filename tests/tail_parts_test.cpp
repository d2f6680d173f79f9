// The command-line subscriber's parts: the command line, the subscribe URL and the cursor it
// resumes from, the decompression of messages and the indented output.
#include "server/compression/compression.hpp"
#include "tests/support/help_layout.hpp"
#include "tools/tail/command_line.hpp"
#include "tools/tail/decompressor.hpp"
#include "tools/tail/endpoint.hpp"
#include "tools/tail/event_output.hpp"
#include "tools/tail/event_time.hpp"
#include "tools/tail/limits.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwheel::tail {
namespace {

// Calls the subscriber's building blocks directly in the test process and compares their results
// with tables of expected values. The command line goes through parse(), which turns the parser's
// result and its two output streams into one record; the URL, event time and output functions are
// called as they are. The decompressor is fed frames made by the server's own compress_json, and
// those tests are built only with the dictionary. In the table tests a failed ASSERT ends the
// whole test, while a failed EXPECT lets the next case run.
struct Parsed {
    std::optional<TailOptions> options;  // set when the tail is to run
    int status = -1;                     // set when the process is to exit
    std::string out;
    std::string err;
};

// Runs the parser as main() would, with the program name put in front. The parser returns either
// options or an exit status, so one of `options` and `status` is filled and the other keeps its
// default.
Parsed parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tarnwheel-tail");
    std::vector<const char*> argv;
    // These pointers borrow from `arguments`, which must not change after this; that is why the
    // program name is inserted first.
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out;
    std::ostringstream err;
    auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    Parsed result{.out = out.str(), .err = err.str()};
    // The captured text is already copied into `result`, so out and err are there whichever
    // alternative the parser returned.
    if (auto* options = std::get_if<TailOptions>(&parsed)) {
        result.options = std::move(*options);
    } else {
        result.status = std::get<int>(parsed);
    }
    return result;
}

TEST(TailCommandLineTest, OptionsBecomeTheRun) {
    const struct {
        std::vector<std::string> arguments;
        std::string url;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {{}, "ws://127.0.0.1:7400/subscribe", std::nullopt},
        {{"--host", "::1", "--port", "1"}, "ws://[::1]:1/subscribe", std::nullopt},
        {{"--port=65535", "--count", "1"}, "ws://127.0.0.1:65535/subscribe", 1},
        {{"ws://relay.example.com/subscribe", "--count", "18446744073709551615"}, "ws://relay.example.com/subscribe",
         18446744073709551615u},
        {{"--collections", "net.example.feed.post,net.example.feed.like", "--dids", "did:example:alice", "ws://h/"},
         "ws://h/?wantedCollections=net.example.feed.post,net.example.feed.like&wantedDids=did:example:alice",
         std::nullopt},
        {{"--cursor", "1725911162329309", "--dids", "did:example:alice"},
         "ws://127.0.0.1:7400/subscribe?wantedDids=did:example:alice&cursor=1725911162329309", std::nullopt},
        {{"--cursor=0"}, "ws://127.0.0.1:7400/subscribe?cursor=0", std::nullopt},
        {{"--cursor", "9223372036854775807"}, "ws://127.0.0.1:7400/subscribe?cursor=9223372036854775807",
         std::nullopt},
    };
    // Each command line is parsed twice: as given, where compression is asked for by default, and
    // with --no-compress, where the URL must be exactly the one in the table.
    for (const auto& c : cases) {
        const Parsed compressed = parse(c.arguments);
        ASSERT_TRUE(compressed.options) << c.url << ": " << compressed.err;
        const std::string_view ask = c.url.find('?') == std::string::npos ? "?compress=true" : "&compress=true";
        // A build that cannot decompress must not ask the server for compressed messages, so the
        // expected URL then stays as it is.
        EXPECT_EQ(compressed.options->endpoint.url, Decompressor::available() ? c.url + std::string(ask) : c.url);

        auto arguments = c.arguments;
        // Added at the very end, so in the case where the URL comes first this also checks options
        // given after it.
        arguments.push_back("--no-compress");
        const Parsed parsed = parse(arguments);
        ASSERT_TRUE(parsed.options) << c.url << ": " << parsed.err;
        EXPECT_EQ(parsed.options->endpoint.url, c.url);
        // No --count must stay distinguishable from any number, hence the optional;
        // 18446744073709551615 is the largest value a 64-bit unsigned count holds.
        EXPECT_EQ(parsed.options->count, c.count) << c.url;
        EXPECT_EQ(parsed.err, "");
    }
}

// Every ranged option says its range in words, whatever is wrong with the value.
TEST(TailCommandLineTest, RangeErrorsNameTheOptionAndTheRangeInWords) {
    // The wording depends on the fault. "0" is a whole number outside the range, so the message
    // gives just the range; "-1", "+3", "1.5" and "ten" are not plain digits, so it also says "a
    // whole number". Digits too long for any integer type, as in the 23-digit port, still count as
    // out of range.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--count", "0"}, "--count must be at least 1"},
        {{"--count=0"}, "--count must be at least 1"},
        {{"--count", "-1"}, "--count must be a whole number, at least 1"},
        {{"--count", "1.5"}, "--count must be a whole number, at least 1"},
        {{"--count", "+3"}, "--count must be a whole number, at least 1"},
        {{"--count", "ten"}, "--count must be a whole number, at least 1"},
        {{"--count", "18446744073709551616"}, "--count must be at most 18446744073709551615"},
        {{"--port", "0"}, "--port must be from 1 to 65535"},
        {{"--port", "65536"}, "--port must be from 1 to 65535"},
        {{"--port", "99999999999999999999999"}, "--port must be from 1 to 65535"},
        {{"--port", "http"}, "--port must be a whole number, from 1 to 65535"},
        // The server takes the cursor as a signed 64-bit integer.
        {{"--cursor", "9223372036854775808"}, "--cursor must be from 0 to 9223372036854775807"},
        {{"--cursor", "-1"}, "--cursor must be a whole number, from 0 to 9223372036854775807"},
        {{"--cursor", ""}, "--cursor must be a whole number, from 0 to 9223372036854775807"},
    };
    for (const auto& [arguments, message] : cases) {
        const Parsed parsed = parse(arguments);
        EXPECT_FALSE(parsed.options) << message;
        EXPECT_EQ(parsed.status, usage_error_status) << message;
        EXPECT_EQ(parsed.out, "");
        // The whole text is compared, so anything extra on standard error fails as well: the
        // message, the usage line and the pointer to --help, in that order.
        EXPECT_EQ(parsed.err, message + "\nUsage: tarnwheel-tail [OPTIONS] [URL]\n\nFor more information, try '--help'.\n");
    }
}

TEST(TailCommandLineTest, OtherUsageErrorsExitWithStatusTwo) {
    // These messages come from different checks: options that exclude each other, an option
    // repeated, an unknown option, and a URL that parses as an argument but makes no endpoint.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ws://h/subscribe", "--port", "5"}, "URL excludes --port\n"},
        {{"--port", "1", "--port", "2"}, "--port: At Most 1 required but received 2\n"},
        {{"--verbose"}, "The following argument was not expected: --verbose\n"},
        {{"ws://h:0/"}, "tarnwheel-tail: bad port"},
    };
    for (const auto& [arguments, message] : cases) {
        const Parsed parsed = parse(arguments);
        EXPECT_EQ(parsed.status, usage_error_status) << message;
        // Just the beginning is compared; what follows the message is left open here.
        EXPECT_TRUE(parsed.err.starts_with(message)) << parsed.err;
    }
}

TEST(TailCommandLineTest, HelpFitsEightyColumnsWithNamesApartFromText) {
    const Parsed parsed = parse({"--help"});
    // Asking for help is not an error: the text goes to standard output and the status is 0,
    // unlike the usage errors above.
    EXPECT_EQ(parsed.status, 0);
    EXPECT_TRUE(parsed.out.starts_with("Usage: tarnwheel-tail [OPTIONS] [URL]\n\nSubscribes ")) << parsed.out;
    // The leading newline and two spaces match an entry at the start of its own line, and the
    // trailing space demands a gap before its description. "--collections NSID,..." ends its line
    // instead, so its description has to start on the next one.
    for (const char* entry : {"\n  URL ", "\n  --host HOST ", "\n  --port PORT ", "\n  --collections NSID,...\n",
                              "\n  --count N ", "\n  --cursor TIME ", "\n  --no-compress ", "\n  -V, --version "}) {
        EXPECT_NE(parsed.out.find(entry), std::string::npos) << entry << " missing from:\n" << parsed.out;
    }
    // Comparing with an empty list, instead of asking whether it is empty, makes a failure print
    // the faults found.
    EXPECT_EQ(test::help_layout_faults(parsed.out), std::vector<std::string>{}) << parsed.out;
}

TEST(TailEndpointTest, UrlAndOptionsBecomeTheUpgradeRequest) {
    // The first two members are the input; the others are what make_endpoint must give for it. The
    // options are listed as collections, DIDs, compress flag and cursor.
    struct Case {
        std::string url;
        SubscribeOptions options;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    };
    // Without a port in the URL, ws gives 80 and wss gives 443, and the Host header leaves the
    // port out. An IPv6 host loses its brackets in `host` but keeps them in `host_header`. A query
    // already in the URL stays in front, and the options follow as collections, DIDs, cursor and
    // compress.
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:7400/subscribe", {}, false, "127.0.0.1", 7400, "127.0.0.1:7400", "/subscribe"},
        {"ws://relay.example.com", {}, false, "relay.example.com", 80, "relay.example.com", "/"},
        {"wss://relay.example.com/subscribe", {{}, {}, true, std::nullopt}, true, "relay.example.com", 443,
         "relay.example.com",
         "/subscribe?compress=true"},
        {"ws://[::1]:9/subscribe", {}, false, "::1", 9, "[::1]:9", "/subscribe"},
        {"ws://h:1/subscribe?cursor=5",
         {{"net.example.feed.post", "net.example.feed.like"}, {"did:example:alice"}, true, std::nullopt},
         false, "h", 1, "h:1",
         "/subscribe?cursor=5&wantedCollections=net.example.feed.post,net.example.feed.like"
         "&wantedDids=did:example:alice&compress=true"},
        // Everything but unreserved characters, ":" and "," is escaped, "+" included (the
        // server reads it as a space), so each entry arrives whole.
        {"ws://h:1/subscribe", {{"a b&c=d#e+f"}, {}, false, std::nullopt}, false, "h", 1, "h:1",
         "/subscribe?wantedCollections=a%20b%26c%3Dd%23e%2Bf"},
        {"ws://h:1/subscribe", {{}, {"did:example:alice"}, true, 17}, false, "h", 1, "h:1",
         "/subscribe?wantedDids=did:example:alice&cursor=17&compress=true"},
        // The server refuses a cursor given twice: the option's replaces the URL's, every one.
        {"ws://h:1/subscribe?cursor=5&x=1&cursor=6", {{}, {}, false, 0}, false, "h", 1, "h:1",
         "/subscribe?cursor=0&x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = make_endpoint(c.url, c.options);
        // On failure the endpoint holds an error text instead of a value, so this must pass before
        // the members are read.
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_EQ(endpoint->tls, c.tls);
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->host_header, c.host_header);
        EXPECT_EQ(endpoint->target, c.target);
    }
}

// A reconnection asks for what followed the last event: the same request with its cursor
// set, whether the first one had none, had one from --cursor or had one in the URL.
TEST(TailEndpointTest, ReconnectionTargetCarriesTheLastEventsTime) {
    // A cursor already there is replaced where it stands, and a missing one is appended, with "?"
    // when the target has no query yet. The other parameters keep their bytes: "a%20b%26c" must
    // not be escaped a second time.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/subscribe", "/subscribe?cursor=1725911162329310"},
        {"/", "/?cursor=1725911162329310"},
        {"/subscribe?wantedDids=did:example:alice&compress=true",
         "/subscribe?wantedDids=did:example:alice&compress=true&cursor=1725911162329310"},
        {"/subscribe?cursor=12&wantedCollections=a%20b%26c",
         "/subscribe?cursor=1725911162329310&wantedCollections=a%20b%26c"},
        {"/subscribe?compress=true&cursor=12", "/subscribe?compress=true&cursor=1725911162329310"},
    };
    for (const auto& [target, resumed] : cases) {
        EXPECT_EQ(target_with_cursor(target, 1725911162329310), resumed) << target;
    }
    // Setting it again replaces it: still one cursor, where --cursor put it.
    const auto endpoint = make_endpoint("ws://h/subscribe", {{}, {}, true, 5});
    ASSERT_TRUE(endpoint);
    // make_endpoint gave "/subscribe?cursor=5&compress=true"; 5 becomes 7 and then 9 in the same
    // place, as happens over several reconnections.
    EXPECT_EQ(target_with_cursor(target_with_cursor(endpoint->target, 7), 9), "/subscribe?cursor=9&compress=true");
}

TEST(TailEventTimeTest, TheCursorIsTheTopLevelTimeUs) {
    // Zero is a real time and differs from "no time". Both ends of the signed 64-bit range are
    // read exactly, while 9223372036854775808, one past the top, gives nothing instead of
    // wrapping. Fractions, quoted numbers, an array at the top, cut-off text and empty input give
    // nothing too.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {R"({"did":"did:example:alice","time_us":1725911162329309,"kind":"account"})", 1725911162329309},
        {R"({"time_us":0})", 0},
        {R"( { "did" : "x" , "time_us" : 42 } )", 42},
        {R"({"time_us":9223372036854775807})", 9223372036854775807},
        {R"({"time_us":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        // A nested time_us and a string that looks like the member do not count; an escaped key
        // is the same key.
        {R"({"commit":{"time_us":5},"did":"\"time_us\":6","time_us":7})", 7},
        {R"({"time\u005fus":8})", 8},
        {R"({"record":{"time_us":5}})", std::nullopt},
        {R"({"did":"did:example:alice","kind":"commit"})", std::nullopt},
        {R"({"time_us":"1725911162329309"})", std::nullopt},
        {R"({"time_us":1.5})", std::nullopt},
        {R"({"time_us":9223372036854775808})", std::nullopt},
        {R"({"time_us":99999999999999999999999})", std::nullopt},
        {R"([{"time_us":1}])", std::nullopt},
        {R"({"did":)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [json, time_us] : cases) EXPECT_EQ(event_time_us(json), time_us) << json;
}

TEST(TailEndpointTest, UnusableUrlsAreRefusedWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:7400", "ws:// or wss://"},
        {"http://127.0.0.1/subscribe", "ws:// or wss://"},
        {"ws://h:0/", "bad port"},
        {"ws://h:65536/", "bad port"},
        {"ws://h:/", "bad port"},
        {"ws:///subscribe", "names no host"},
        {"ws://a b/", "not a ws:// or wss:// URL"},
    };
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url);
        auto endpoint = make_endpoint(url, {});
        ASSERT_FALSE(endpoint);
        // The reason is searched for anywhere in the message, so the words around it may change.
        EXPECT_NE(endpoint.error().find(reason), std::string::npos) << endpoint.error();
    }
}

TEST(TailEndpointTest, HostAndPortMakeTheSubscribeUrl) {
    // The port is written even when it is the default, as 80 below shows, and an IPv6 address gets
    // the brackets that a URL needs.
    EXPECT_EQ(subscribe_url("127.0.0.1", 7400), "ws://127.0.0.1:7400/subscribe");
    EXPECT_EQ(subscribe_url("::1", 7400), "ws://[::1]:7400/subscribe");
    EXPECT_EQ(subscribe_url("relay.example.com", 80), "ws://relay.example.com:80/subscribe");
}

TEST(TailOutputTest, PrettyJsonIndentsStructureButNotStrings) {
    // The string under "b" holds commas, a colon, braces, brackets and an escaped quote, none of
    // which may break a line. It and "f" end in an escaped backslash, so the quote after it really
    // closes the string.
    const std::string compact =
        R"({"a":[1,{"b":"x,y:{z}[\"q\\"},[],{}],"c":{"d":null,"e":-1.5e3},"f":"\\"})";
    // Empty arrays and objects stay on one line, "-1.5e3" keeps its spelling, and no newline
    // follows the last brace.
    EXPECT_EQ(pretty_json(compact),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": \"x,y:{z}[\\\"q\\\\\"\n"
              "    },\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"c\": {\n"
              "    \"d\": null,\n"
              "    \"e\": -1.5e3\n"
              "  },\n"
              "  \"f\": \"\\\\\"\n"
              "}");
}

#if TARNWHEEL_WITH_DICTIONARY

std::span<const std::byte> bytes_of(const std::string& text) {
    // The span borrows the string's memory, so the string must outlive its use.
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

TEST(TailDecompressorTest, RestoresWhatTheServerCompressed) {
    // One decompressor serves the three messages in turn, so state left by one frame must not leak
    // into the next.
    Decompressor decompressor;
    const std::vector<std::string> texts = {
        "",
        R"({"did":"did:example:alice","time_us":1,"kind":"identity"})",
        // Far more than the first guess at the output size, so the buffer has to grow.
        std::string(2 * 1024 * 1024, 'x') + R"({"kind":"commit"})",
    };
    // The first text is empty, so this leftover would show if the output were appended to or left
    // alone instead of replaced.
    std::string json = "left over from an earlier message";
    for (const auto& text : texts) {
        auto frame = compress_json(text);
        ASSERT_TRUE(frame) << frame.error();
        auto done = decompressor.decompress(bytes_of(*frame), json);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(json, text);
    }
}

TEST(TailDecompressorTest, DamagedFramesAreErrorsNotEvents) {
    Decompressor decompressor;
    const std::string event = R"({"did":"did:example:alice","time_us":1,"kind":"identity"})";
    const std::string frame = *compress_json(event);
    // One byte over the limit: a small frame can unpack to a huge event, so the bound has to apply
    // to the decompressed size.
    const std::string huge = *compress_json(std::string(limits::max_event_bytes + 1, 'a'));
    // A frame cut short, two frames in one message, bytes that are no frame, and an event over the
    // limit each have their own reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {frame.substr(0, frame.size() - 3), "truncated"},
        {frame + frame, "data after the end"},
        {"not a zstd frame", "Unknown frame descriptor"},
        {huge, "larger than"},
    };
    for (const auto& [input, reason] : cases) {
        SCOPED_TRACE(reason);
        std::string json;
        auto done = decompressor.decompress(bytes_of(input), json);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(reason), std::string::npos) << done.error();
    }
    // The decompressor is still usable after a failure.
    std::string json;
    // Uses the same object that has just failed four times, with the undamaged frame.
    ASSERT_TRUE(decompressor.decompress(bytes_of(frame), json));
    EXPECT_EQ(json, event);
}

#endif

}  // namespace
}  // namespace tarnwheel::tail
