#include "server/websocket/published_event.hpp"

#include "core/event_json.hpp"
#include "server/compression/compression.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace tarnwheel {

namespace {

WireFrame text_frame_of(const Event& event) {
    std::string bytes(header_room, '\0');
    encode_event(event, bytes);
    return finish_frame(std::move(bytes), Opcode::text);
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
        compressed_.emplace(boost::system::in_place_value, finish_frame(std::move(bytes), Opcode::binary));
    }
    compressed_built_.store(true, std::memory_order_release);
    return *compressed_;
}

boost::system::result<const WireFrame*, std::string> PublishedEvent::frame(bool compressed) const {
    if (!compressed) return &text_;
    const auto& frame = compressed_frame();
    if (!frame) return {boost::system::in_place_error, frame.error()};
    return &*frame;
}

}  // namespace tarnwheel
