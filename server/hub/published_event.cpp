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

// Runs `build` once, by whoever gets here first; the others wait for it. `built` is set only
// after a build that returned, so one that threw is tried again by the next caller.
template <class Build>
void build_once(std::atomic<bool>& built, std::mutex& mutex, Build build) {
    if (built.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex);
    if (built.load(std::memory_order_relaxed)) return;
    build();
    built.store(true, std::memory_order_release);
}

}  // namespace

PublishedEvent::PublishedEvent(Event event) : event_(std::move(event)) {}

const Event& PublishedEvent::event() const noexcept { return event_; }

const WireFrame& PublishedEvent::text_frame() const {
    build_once(text_built_, build_mutex_, [this] {
        std::string bytes(header_room, '\0');
        encode_event(event_, bytes);
        text_ = finish_frame(std::move(bytes), opcode_text);
    });
    return text_;
}

const boost::system::result<WireFrame, std::string>& PublishedEvent::compressed_frame() const {
    build_once(compressed_built_, build_mutex_, [this] {
        // The JSON of the text frame when some session already built it, else our own.
        std::string own_json;
        std::string_view json;
        if (text_built_.load(std::memory_order_relaxed)) {  // set under the mutex we hold
            json = std::string_view{text_.bytes}.substr(text_.bytes.size() - text_.payload_size);
        } else {
            encode_event(event_, own_json);
            json = own_json;
        }
        std::string bytes(header_room, '\0');
        if (auto done = compress_json(json, bytes); !done) {
            compressed_.emplace(boost::system::in_place_error, std::move(done.error()));
        } else {
            compressed_.emplace(boost::system::in_place_value, finish_frame(std::move(bytes), opcode_binary));
        }
    });
    return *compressed_;
}

}  // namespace tarnwheel
