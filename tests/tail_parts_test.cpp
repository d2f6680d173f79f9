// The command-line subscriber's parts: the subscribe URL, the decompression of messages and
// the indented output.
#include "server/compression/compression.hpp"
#include "tools/tail/decompressor.hpp"
#include "tools/tail/endpoint.hpp"
#include "tools/tail/event_output.hpp"
#include "tools/tail/limits.hpp"

#include <gtest/gtest.h>

#include <span>

namespace tarnwheel::tail {
namespace {

TEST(TailEndpointTest, UrlAndOptionsBecomeTheUpgradeRequest) {
    struct Case {
        std::string url;
        SubscribeOptions options;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:7400/subscribe", {}, false, "127.0.0.1", 7400, "127.0.0.1:7400", "/subscribe"},
        {"ws://relay.example.com", {}, false, "relay.example.com", 80, "relay.example.com", "/"},
        {"wss://relay.example.com/subscribe", {{}, {}, true}, true, "relay.example.com", 443, "relay.example.com",
         "/subscribe?compress=true"},
        {"ws://[::1]:9/subscribe", {}, false, "::1", 9, "[::1]:9", "/subscribe"},
        {"ws://h:1/subscribe?cursor=5",
         {{"net.example.feed.post", "net.example.feed.like"}, {"did:example:alice"}, true},
         false, "h", 1, "h:1",
         "/subscribe?cursor=5&wantedCollections=net.example.feed.post,net.example.feed.like"
         "&wantedDids=did:example:alice&compress=true"},
        // Everything but unreserved characters, ":" and "," is escaped, "+" included (the
        // server reads it as a space), so each entry arrives whole.
        {"ws://h:1/subscribe", {{"a b&c=d#e+f"}, {}, false}, false, "h", 1, "h:1",
         "/subscribe?wantedCollections=a%20b%26c%3Dd%23e%2Bf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = make_endpoint(c.url, c.options);
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_EQ(endpoint->tls, c.tls);
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->host_header, c.host_header);
        EXPECT_EQ(endpoint->target, c.target);
    }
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
        EXPECT_NE(endpoint.error().find(reason), std::string::npos) << endpoint.error();
    }
}

TEST(TailEndpointTest, HostAndPortMakeTheSubscribeUrl) {
    EXPECT_EQ(subscribe_url("127.0.0.1", 7400), "ws://127.0.0.1:7400/subscribe");
    EXPECT_EQ(subscribe_url("::1", 7400), "ws://[::1]:7400/subscribe");
    EXPECT_EQ(subscribe_url("relay.example.com", 80), "ws://relay.example.com:80/subscribe");
}

TEST(TailOutputTest, PrettyJsonIndentsStructureButNotStrings) {
    const std::string compact =
        R"({"a":[1,{"b":"x,y:{z}[\"q\\"},[],{}],"c":{"d":null,"e":-1.5e3},"f":"\\"})";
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
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

TEST(TailDecompressorTest, RestoresWhatTheServerCompressed) {
    Decompressor decompressor;
    const std::vector<std::string> texts = {
        "",
        R"({"did":"did:example:alice","time_us":1,"kind":"identity"})",
        // Far more than the first guess at the output size, so the buffer has to grow.
        std::string(2 * 1024 * 1024, 'x') + R"({"kind":"commit"})",
    };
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
    const std::string huge = *compress_json(std::string(limits::max_event_bytes + 1, 'a'));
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
    ASSERT_TRUE(decompressor.decompress(bytes_of(frame), json));
    EXPECT_EQ(json, event);
}

#endif

}  // namespace
}  // namespace tarnwheel::tail
