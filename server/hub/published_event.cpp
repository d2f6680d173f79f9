#include "server/hub/published_event.hpp"

#include "core/event_json.hpp"
#include "server/compression/compression.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace tarnwheel {

namespace {

constexpr std::uint8_t opcode_text = 0x1;
constexpr std::uint8_t opcode_binary = 0x2;

// RFC 6455 header length for a payload: 7-bit, 16-bit or 64-bit length form.
constexpr std::size_t header_size(std::size_t payload) {
    return payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10;
}

// Room reserved in front of a payload before its length is known: the 16-bit form,
// which fits most events, so the payload is moved only when it is shorter or longer.
constexpr std::size_t header_room = 4;

// Turns `bytes` = header_room spare bytes + payload into a complete final, unmasked frame.
WireFrame finish_frame(std::string bytes, std::uint8_t opcode) {
    const std::size_t payload = bytes.size() - header_room;
    const std::size_t header = header_size(payload);
    if (header < header_room) {
        bytes.erase(0, header_room - header);
    } else if (header > header_room) {
        bytes.insert(0, header - header_room, '\0');
    }
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    out[0] = 0x80 | opcode;  // FIN, one unfragmented message
    if (header == 2) {
        out[1] = static_cast<unsigned char>(payload);
    } else {
        const std::size_t length_bytes = header - 2;
        out[1] = header == 4 ? 126 : 127;
        for (std::size_t i = 0; i < length_bytes; ++i) {
            out[2 + i] = static_cast<unsigned char>(payload >> (8 * (length_bytes - 1 - i)));  // big-endian
        }
    }
    return WireFrame{std::move(bytes), payload};
}

WireFrame text_frame_of(const Event& event) {
    std::string bytes(header_room, '\0');
    encode_event(event, bytes);
    return finish_frame(std::move(bytes), opcode_text);
}

}  // namespace

PublishedEvent::PublishedEvent(Event event) : event_(std::move(event)), text_(text_frame_of(event_)) {
    if (event_.commit) event_.commit->record.reset();
}

const Event& PublishedEvent::event() const noexcept { return event_; }

const WireFrame& PublishedEvent::text_frame() const noexcept { return text_; }

// Built once, by whoever gets here first; the others wait for it. The flag is set only after a
// build that returned, so one that threw is tried again by the next caller.
const boost::system::result<WireFrame, std::string>& PublishedEvent::compressed_frame() const {
    if (compressed_built_.load(std::memory_order_acquire)) return *compressed_;
    std::lock_guard lock(build_mutex_);
    if (compressed_built_.load(std::memory_order_relaxed)) return *compressed_;
    const std::string_view json = std::string_view{text_.bytes}.substr(text_.bytes.size() - text_.payload_size);
    std::string bytes(header_room, '\0');
    if (auto done = compress_json(json, bytes); !done) {
        compressed_.emplace(boost::system::in_place_error, std::move(done.error()));
    } else {
        compressed_.emplace(boost::system::in_place_value, finish_frame(std::move(bytes), opcode_binary));
    }
    compressed_built_.store(true, std::memory_order_release);
    return *compressed_;
}

}  // namespace tarnwheel
