/*
 * Tests how a PublishedEvent turns one event into WebSocket frames: a text frame with the JSON and
 * a compressed binary frame, or an error in its place when the build has no dictionary. Helpers
 * make events of a known size or content, and expect_frame parses the header by itself and
 * compares the payload with what encode_event or compress_json gives for the same event. The
 * frames are fetched through accessors that must return the same object on each call, also when
 * many threads make the first call at once. TARNWHEEL_WITH_DICTIONARY decides which of the
 * compression tests is built.
 */
#include "server/websocket/published_event.hpp"

#include "core/event_json.hpp"
#include "server/compression/compression.hpp"
#include "server/compression/dictionary.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwheel {
namespace {

// An event whose compact JSON is exactly `json_size` bytes long (its DID pads it).
Event event_with_json_size(std::size_t json_size) {
    Event event;
    event.did = "did:example:";
    event.time_us = 1725911162329308;
    event.kind = EventKind::identity;
    // Size with the bare DID prefix; each appended "a" needs no escaping and adds one byte. With a
    // base of 90, a request for 125 would append 35. `json_size` must not be below the base, since
    // the subtraction is unsigned.
    const std::size_t base = encode_event(event).size();
    EXPECT_LE(base, json_size);
    event.did.append(json_size - base, 'a');
    EXPECT_EQ(encode_event(event).size(), json_size);
    return event;
}

// Returns the same content on each call, so a test can call it again to compute the expected JSON
// instead of keeping the event it published.
Event commit_event() {
    Event event;
    event.did = "did:example:bob";
    event.time_us = 1725516665333808;
    event.kind = EventKind::commit;
    Commit& commit = event.commit.emplace();
    commit.rev = "3l3f6nzl3cv2s";
    commit.operation = CommitOperation::create;
    commit.collection = "net.example.feed.post";
    commit.rkey = "3l3f6nzkrk22s";
    commit.cid = "bafyreibiqhxzkmv7wqfmbzmemgqcmdbpxcgcvfvntoahnzk3g3xgaj3ywi";
    commit.record = JsonValue{JsonValue::Object{{"text", JsonValue{std::string{"hello"}}}}};
    return event;
}

// Reads a server frame header the way a client does (RFC 6455 section 5.2) and checks that
// the frame is final, unmasked and uses the shortest length form.
struct Header {
    unsigned opcode;
    // Bytes taken by the header itself: 2, 4 or 10. The payload starts at this offset.
    std::size_t size;
    // Payload length the header announces, which expect_frame compares with the bytes really
    // present.
    std::uint64_t length;
};
Header read_header(std::string_view bytes) {
    EXPECT_GE(bytes.size(), 2u);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); };
    EXPECT_EQ(byte(0) & 0xF0, 0x80) << "FIN set, no reserved bits";
    EXPECT_EQ(byte(1) & 0x80, 0) << "server frames are not masked";
    Header header{static_cast<unsigned>(byte(0) & 0x0F), 2, byte(1) & 0x7Fu};
    // The 7-bit field holds lengths up to 125 directly; 126 and 127 are markers for a length in
    // the next 2 or 8 bytes.
    const std::size_t extended = header.length == 126 ? 2 : header.length == 127 ? 8 : 0;
    if (extended != 0) {
        // Clears the marker before the real length is shifted in, most significant byte first. For
        // 300000 the last three bytes are 04 93 E0: 0x04, then 0x0493, then 0x0493E0.
        header.length = 0;
        for (std::size_t i = 0; i < extended; ++i) header.length = header.length << 8 | byte(2 + i);
        header.size += extended;
        // A 2-byte length below 126 or an 8-byte length below 65536 would have fitted a shorter
        // form.
        EXPECT_GE(header.length, extended == 2 ? 126u : 65536u) << "shortest length form";
    }
    return header;
}

void expect_frame(const WireFrame& frame, unsigned opcode, std::string_view payload) {
    const Header header = read_header(frame.bytes);
    EXPECT_EQ(header.opcode, opcode);
    EXPECT_EQ(header.length, payload.size());
    EXPECT_EQ(frame.payload_size, payload.size());
    // Must hold before the substr below, which throws if the offset lies past the end. ASSERT
    // leaves only this helper, so the calling test goes on.
    ASSERT_EQ(frame.bytes.size(), header.size + payload.size());
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both payloads, up
    // to 300000 bytes each.
    EXPECT_TRUE(std::string_view{frame.bytes}.substr(header.size) == payload);
}

TEST(PublishedEvent, TextFrameHoldsTheJsonBehindEachLengthForm) {
    const struct {
        std::size_t json_size;
        // The sizes sit on both sides of each switch: 125 is the last with a 2-byte header, 126 to
        // 65535 take 4 bytes, and 65536 is the first to take 10.
        std::size_t header_size;
    } cases[] = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {300000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_size);
        const Event event = event_with_json_size(c.json_size);
        const PublishedEvent published{event};
        const std::string json = encode_event(event);
        expect_frame(published.text_frame(), 0x1, json);
        EXPECT_EQ(published.text_frame().bytes.size(), c.header_size + c.json_size);
    }
}

#if TARNWHEEL_WITH_DICTIONARY

// The payload of a binary frame, decompressed alone with the built-in dictionary.
std::string decompress_payload(const WireFrame& frame, std::size_t capacity) {
    // Takes the payload from the end of the frame by payload_size, without relying on read_header.
    const std::string_view payload = std::string_view{frame.bytes}.substr(frame.bytes.size() - frame.payload_size);
    const auto dictionary = *builtin_dictionary();
    // `capacity` must cover the whole decompressed text, or zstd reports an error. The caller
    // passes one byte more than the JSON, so a text one byte too long still decompresses and then
    // fails the comparison.
    std::string out(capacity, '\0');
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{ZSTD_createDCtx(), &ZSTD_freeDCtx};
    const std::size_t size = ZSTD_decompress_usingDict(context.get(), out.data(), out.size(), payload.data(),
                                                       payload.size(), dictionary.data(), dictionary.size());
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    // On failure `size` is an error code, not a length, and resizing to it would ask for an
    // enormous string.
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

TEST(PublishedEvent, CompressedFrameHoldsTheTextFramesJsonCompressed) {
    for (const std::size_t json_size : {125u, 126u, 65536u, 300000u}) {
        SCOPED_TRACE(json_size);
        const Event event = event_with_json_size(json_size);
        const std::string json = encode_event(event);
        // Compressed here on its own, so the frame must match byte for byte. The decompression
        // further down shows in addition that those bytes give the JSON back.
        const auto expected = compress_json(json);
        ASSERT_TRUE(expected);

        const PublishedEvent published{event};
        const auto& frame = published.compressed_frame();
        ASSERT_TRUE(frame) << frame.error();
        expect_frame(*frame, 0x2, *expected);
        EXPECT_TRUE(decompress_payload(*frame, json.size() + 1) == json);
        expect_frame(published.text_frame(), 0x1, json);
    }
}

#else

TEST(PublishedEvent, WithoutDictionaryCompressedFrameHoldsTheUnavailableError) {
    const PublishedEvent published{commit_event()};
    const auto& frame = published.compressed_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), "zstd dictionary not vendored — compress=true unavailable");
    // The error is kept like a frame would be: a second call returns the same object. The text
    // frame must still work beside it.
    EXPECT_EQ(&published.compressed_frame(), &frame);
    expect_frame(published.text_frame(), 0x1, encode_event(commit_event()));
}

#endif

// The record tree is gone once published; the frames carry it, and filters keep what they read.
TEST(PublishedEvent, RecordLivesOnOnlyInTheFrames) {
    const Event event = commit_event();
    ASSERT_TRUE(event.commit->record);
    const PublishedEvent published{event};
    EXPECT_FALSE(published.event().commit->record);
    EXPECT_EQ(published.event().did, event.did);
    EXPECT_EQ(published.event().kind, EventKind::commit);
    EXPECT_EQ(published.event().commit->collection, event.commit->collection);
    // `event` still has its record, so this match shows that the text frame was made with the
    // record included.
    expect_frame(published.text_frame(), 0x1, encode_event(event));
}

TEST(PublishedEvent, ConcurrentFirstUsesBuildEachFrameOnce) {
    constexpr int threads = 16;
    // A first use happens once per object, so each round publishes a fresh event to get another
    // race.
    for (int round = 0; round < 20; ++round) {
        const auto published = std::make_shared<const PublishedEvent>(commit_event());
        std::latch start{threads};
        std::vector<const WireFrame*> texts(threads);
        // Only addresses are compared, so the type that compressed_frame() returns need not be
        // spelled out.
        std::vector<const void*> compressed(threads);
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                // Half start with the compressed frame, so both builds race each other too.
                if (i % 2) compressed[i] = &published->compressed_frame();
                texts[i] = &published->text_frame();
                compressed[i] = &published->compressed_frame();
            });
        }
        // Destroying the jthreads joins them, so the slots are complete before they are read.
        workers.clear();
        for (int i = 1; i < threads; ++i) {
            EXPECT_EQ(texts[i], texts[0]);
            EXPECT_EQ(compressed[i], compressed[0]);
        }
        expect_frame(*texts[0], 0x1, encode_event(commit_event()));
        const auto& frame = published->compressed_frame();
        const auto expected = compress_json(encode_event(commit_event()));
        // Holds in both builds: without a dictionary neither side has a value and the payload
        // check is skipped.
        ASSERT_EQ(frame.has_value(), expected.has_value());
        if (frame) expect_frame(*frame, 0x2, *expected);
    }
}

}  // namespace
}  // namespace tarnwheel
