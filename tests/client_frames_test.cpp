// The reader of client frames: what it acts on, what it skips, what it refuses, and that
// neither how the bytes are split into reads nor a data frame's size changes any of it.
#include "server/websocket/client_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

using Bytes = std::vector<unsigned char>;

struct FrameSpec {
    std::uint8_t opcode;
    std::string payload = {};
    bool fin = true;
    std::uint8_t rsv = 0;  // the three reserved bits, as they sit in the first byte
    bool masked = true;
};

// A client frame as it goes on the wire: masked with a fixed key.
Bytes frame(const FrameSpec& spec) {
    Bytes bytes{static_cast<unsigned char>((spec.fin ? 0x80 : 0) | spec.rsv | spec.opcode)};
    const std::uint64_t size = spec.payload.size();
    const unsigned char mask_bit = spec.masked ? 0x80 : 0;
    if (size < 126) {
        bytes.push_back(static_cast<unsigned char>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        bytes.insert(bytes.end(), {static_cast<unsigned char>(mask_bit | 126), static_cast<unsigned char>(size >> 8),
                                   static_cast<unsigned char>(size)});
    } else {
        bytes.push_back(static_cast<unsigned char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(size >> shift));
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (spec.masked) bytes.insert(bytes.end(), key, key + 4);
    for (std::size_t i = 0; i < spec.payload.size(); ++i) {
        bytes.push_back(static_cast<unsigned char>(spec.payload[i]) ^ (spec.masked ? key[i % 4] : 0));
    }
    return bytes;
}

std::string close_payload(std::uint16_t code, std::string reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// What the reader reports, flattened so that outcomes compare whole.
struct Seen {
    ClientControl::Kind kind;
    std::string payload;
    std::optional<std::uint16_t> code;
    std::string violation;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << static_cast<int>(seen.kind) << " payload=" << seen.payload << " code=" << seen.code.value_or(0) << " "
         << seen.violation;
}

// Feeds the bytes in reads of `chunk` bytes, until the stream is over (a Close or a violation).
std::vector<Seen> read_all(const Bytes& stream, std::size_t chunk) {
    ClientFrameReader reader;
    std::vector<Seen> seen;
    Bytes copy = stream;  // the reader unmasks in place
    for (std::size_t at = 0; at < copy.size(); at += chunk) {
        std::span<unsigned char> input{copy.data() + at, std::min(chunk, copy.size() - at)};
        while (auto control = reader.next(input)) {
            seen.push_back({control->kind, {control->payload.begin(), control->payload.end()}, control->code,
                            std::string{control->violation}});
            if (control->kind != ClientControl::Kind::ping) return seen;
        }
        EXPECT_TRUE(input.empty());
    }
    return seen;
}

Seen ping(std::string payload) { return {ClientControl::Kind::ping, std::move(payload), {}, {}}; }
Seen closing(std::optional<std::uint16_t> code) { return {ClientControl::Kind::close, {}, code, {}}; }
Seen refused(std::string what) { return {ClientControl::Kind::violation, {}, {}, "protocol error: " + what}; }

TEST(ClientFrames, EachFrameIsActedOnSkippedOrRefused) {
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        FrameSpec frame;
        std::vector<Seen> expected;
    };
    const std::vector<Case> cases = {
        {"ping", {0x9, "are you there"}, {ping("are you there")}},
        {"empty ping", {0x9}, {ping("")}},
        {"ping of 125 bytes", {0x9, std::string(125, 'p')}, {ping(std::string(125, 'p'))}},
        {"pong", {0xA, "unsolicited"}, {}},
        {"text", {0x1, "{\"hello\":1}"}, {}},
        {"binary of 64-bit length", {0x2, big}, {}},
        {"fragment start and continuation", {0x1, "part", false}, {}},
        {"close without payload", {0x8}, {closing(std::nullopt)}},
        {"close 1000 with a reason", {0x8, close_payload(1000, "bye")}, {closing(1000)}},
        {"close 1011", {0x8, close_payload(1011)}, {closing(1011)}},
        {"close 1014", {0x8, close_payload(1014)}, {closing(1014)}},
        {"close 3000", {0x8, close_payload(3000)}, {closing(3000)}},
        {"close 4999", {0x8, close_payload(4999)}, {closing(4999)}},
        {"unmasked", {0x9, "x", true, 0, false}, {refused("client frame not masked")}},
        {"rsv1", {0x1, "x", true, 0x40}, {refused("client frame with reserved bits set")}},
        {"rsv3", {0x2, "x", true, 0x10}, {refused("client frame with reserved bits set")}},
        {"opcode 3", {0x3}, {refused("client frame with an unknown opcode")}},
        {"opcode 11", {0xB}, {refused("client frame with an unknown opcode")}},
        {"fragmented ping", {0x9, "x", false}, {refused("fragmented control frame")}},
        {"ping of 126 bytes", {0x9, std::string(126, 'p')}, {refused("control frame over 125 bytes")}},
        {"close of 1 byte", {0x8, "\x03"}, {refused("Close frame with a 1-byte payload")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(frame(c.frame), 1 << 20), c.expected);
    }
    for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(read_all(frame({0x8, close_payload(code)}), 1 << 20),
                  std::vector<Seen>{refused("Close frame with a status code that may not be sent")});
    }
}

TEST(ClientFrames, HowTheStreamIsSplitIntoReadsChangesNothing) {
    Bytes stream;
    for (const FrameSpec& spec : std::vector<FrameSpec>{{0x1, "first"},
                                                        {0x9, "one"},
                                                        {0x2, std::string(300, 'b'), false},
                                                        {0xA, "pong"},
                                                        {0x9, std::string(125, 'q')},
                                                        {0x0, std::string(70000, 'c')},
                                                        {0x9},
                                                        {0x8, close_payload(1001, "going away")},
                                                        {0x9, "after the close"}}) {
        const Bytes bytes = frame(spec);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    const std::vector<Seen> expected{ping("one"), ping(std::string(125, 'q')), ping(""), closing(1001)};
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                    std::size_t{64}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(read_all(stream, chunk), expected);
    }
}

TEST(ClientFrames, ViolationsAreReportedFromTheFirstTwoBytes) {
    // An unmasked frame announcing a huge payload is refused before any of it arrives.
    ClientFrameReader reader;
    Bytes header{0x82, 0x7F};
    std::span<unsigned char> input{header};
    const auto control = reader.next(input);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->kind, ClientControl::Kind::violation);

    Bytes too_long{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};  // length with its top bit set
    EXPECT_EQ(read_all(too_long, 1), std::vector<Seen>{refused("frame length over 2^63 bytes")});
}

TEST(ClientFrames, AHundredMebibyteDataFrameIsSkippedAsItStreamsIn) {
    ClientFrameReader reader;
    const std::uint64_t size = 100ull << 20;
    Bytes header{0x82, 0xFF};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<unsigned char>(size >> shift));
    header.insert(header.end(), {1, 2, 3, 4});
    std::span<unsigned char> input{header};
    EXPECT_FALSE(reader.next(input));

    Bytes chunk(64 * 1024, 0xAB);
    for (std::uint64_t fed = 0; fed < size; fed += chunk.size()) {
        std::span<unsigned char> part{chunk};
        ASSERT_FALSE(reader.next(part));
        ASSERT_TRUE(part.empty());
    }
    Bytes after = frame({0x9, "still here"});
    std::span<unsigned char> rest{after};
    const auto control = reader.next(rest);
    ASSERT_TRUE(control);
    EXPECT_EQ(std::string(control->payload.begin(), control->payload.end()), "still here");
}

// Feeds `bytes` (unmasked in place) to `reader` in reads of `chunk` bytes; false once the stream
// is over.
bool feed(ClientFrameReader& reader, std::span<unsigned char> bytes, std::size_t chunk, std::vector<Seen>& seen) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        std::span<unsigned char> input = bytes.subspan(at, std::min(chunk, bytes.size() - at));
        while (auto control = reader.next(input)) {
            seen.push_back({control->kind, {control->payload.begin(), control->payload.end()}, control->code,
                            std::string{control->violation}});
            if (control->kind != ClientControl::Kind::ping) return false;
        }
    }
    return true;
}

// An upgrade in place saves each client's reader wherever it stands in the stream, and the next
// process restores it and reads on: cut anywhere (inside a header, inside a masked Ping's payload
// gathered over several reads, inside a long data frame being skipped), the controls that come
// out are those of a reader never interrupted.
TEST(ClientFrames, AReaderSavedAnywhereInTheStreamGoesOnWhereItWas) {
    Bytes stream;
    for (const FrameSpec& spec : std::vector<FrameSpec>{{0x9, "p1"},
                                                        {0x1, std::string(300, 't')},
                                                        {0x9, std::string(125, 'q')},
                                                        {0x2, std::string(70000, 'b')},
                                                        {0xA, "pong"},
                                                        {0x9},
                                                        {0x9, "last"},
                                                        {0x8, close_payload(1001, "going away")}}) {
        const Bytes bytes = frame(spec);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    const std::vector<Seen> expected{ping("p1"), ping(std::string(125, 'q')), ping(""), ping("last"), closing(1001)};
    // Every cut in the frames around the long one; inside it, a sample.
    std::vector<std::size_t> cuts;
    const std::size_t long_from = 2 + 2 + 4 + 2 + 2 + 2 + 4 + 300 + 2 + 4 + 125;
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        if (cut < long_from + 20 || cut + 60 > stream.size() || cut % 997 == 0) cuts.push_back(cut);
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, stream.size()}) {
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes, cut at " + std::to_string(cut));
            Bytes copy = stream;
            std::vector<Seen> seen;
            ClientFrameReader before;
            ASSERT_TRUE(feed(before, std::span{copy}.first(cut), chunk, seen));
            const std::string saved = before.save();
            auto after = ClientFrameReader::restore(saved);
            ASSERT_TRUE(after);
            feed(*after, std::span{copy}.subspan(cut), chunk, seen);
            ASSERT_EQ(seen, expected);
        }
    }
}

// Offsets in a saved reader: the header (14 bytes), its size, whether the payload is being read,
// the opcode, the control bytes kept and their count, the payload's remaining bytes (8,
// little-endian) and the masking key.
constexpr std::size_t saved_header_size = 14, saved_in_payload = 15, saved_opcode = 16, saved_control_size = 17,
                      saved_remaining = 18 + 125;

std::string with_byte(std::string saved, std::size_t at, unsigned char value) {
    return saved.replace(at, 1, 1, static_cast<char>(value));
}

std::string with_remaining(std::string saved, std::uint64_t remaining) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(remaining >> (8 * i)));
    return saved.replace(saved_remaining, bytes.size(), bytes);
}

// A reader inside a masked Ping of `size` bytes, `read` of them read.
std::string inside_ping(std::size_t size, std::size_t read) {
    ClientFrameReader reader;
    Bytes ping = frame({0x9, std::string(size, 'p')});
    std::span<unsigned char> input{ping.data(), 6 + read};
    EXPECT_FALSE(reader.next(input));
    return reader.save();
}

TEST(ClientFrames, RestoreRefusesWhatNoReaderSaves) {
    const std::string fresh = ClientFrameReader{}.save();
    const std::string in_ping = inside_ping(125, 100);
    ASSERT_EQ(in_ping[saved_control_size], 100);
    const struct {
        const char* name;
        std::string saved;
    } refused_cases[] = {
        {"empty", ""},
        {"a byte short", fresh.substr(1)},
        {"a byte more", fresh + '\0'},
        {"a header of 15 bytes", with_byte(fresh, saved_header_size, 15)},
        {"a flag of 2", with_byte(fresh, saved_in_payload, 2)},
        {"126 control bytes kept", with_byte(in_ping, saved_control_size, 126)},
        {"a control payload past 125 bytes", with_remaining(in_ping, 26)},
        {"a control payload of 2^64 - 1 bytes", with_remaining(in_ping, ~std::uint64_t{0})},
        {"a Ping of 126 bytes not begun", with_byte(with_remaining(in_ping, 126), saved_control_size, 0)},
    };
    for (const auto& c : refused_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ClientFrameReader::restore(c.saved));
    }
    // The largest control payload there is room for, and a data frame of any length.
    EXPECT_TRUE(ClientFrameReader::restore(with_remaining(in_ping, 25)));
    EXPECT_TRUE(ClientFrameReader::restore(with_remaining(with_byte(in_ping, saved_opcode, 0x2), ~std::uint64_t{0} >> 1)));
}

// A header part way read is kept as its bytes and their count; the next read goes on from that
// count to the size the header's second byte gives, and never checks the first two bytes again.
// No reader keeps a count at or past that size, or first two bytes it refuses: from such a state
// the next read copies past the header's array (a count past the size), or gathers a control
// payload past its 125-byte buffer (an unmasked Ping, whose length byte may say 126 or 127).
TEST(ClientFrames, RestoreRefusesAHeaderNoReaderCouldHaveKept) {
    // Two bytes of a masked Ping of 5: its header is 6 bytes.
    std::string two_of_six = ClientFrameReader{}.save();
    two_of_six[0] = static_cast<char>(0x89), two_of_six[1] = static_cast<char>(0x85);
    two_of_six[saved_header_size] = 2;
    ASSERT_TRUE(ClientFrameReader::restore(two_of_six));
    const struct {
        const char* name;
        std::string saved;
    } cases[] = {
        {"10 bytes of a 6-byte header", with_byte(two_of_six, saved_header_size, 10)},
        {"6 bytes of a 6-byte header", with_byte(two_of_six, saved_header_size, 6)},
        {"an unmasked Ping's header", with_byte(with_byte(two_of_six, 1, 0x7E), saved_header_size, 3)},
        {"a Ping announcing 126 bytes", with_byte(with_byte(two_of_six, 1, 0xFE), saved_header_size, 3)},
        {"a fragmented Ping", with_byte(two_of_six, 0, 0x09)},
        {"an unknown opcode", with_byte(two_of_six, 0, 0x83)},
        {"a header read while a payload is", with_byte(two_of_six, saved_in_payload, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ClientFrameReader::restore(c.saved));
    }
}

}  // namespace
}  // namespace tarnwheel
