// One published event with the WebSocket frames every session sends for it, built once.
#pragma once

#include "core/event.hpp"
#include "server/hub/event_hub.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwheel {

// A complete unmasked server WebSocket frame, header and payload, ready to be written.
struct WireFrame {
    std::string bytes;
    std::size_t payload_size;  // what the sent-bytes counter counts; the header is not counted
};

// Shared read-only by every session. Each frame is built by the first session that needs
// it, whoever runs first, and then reused by all of them. Readers of the hub see it by address;
// one that must keep it past its View (a frame cut short) takes a share of it.
class PublishedEvent : public std::enable_shared_from_this<PublishedEvent> {
public:
    explicit PublishedEvent(Event event);

    const Event& event() const noexcept;

    // Text frame holding the event's compact JSON.
    const WireFrame& text_frame() const;

    // Binary frame holding one standalone zstd frame of that JSON, or the reason there is
    // none (no dictionary in this build, or the compression library failed).
    const boost::system::result<WireFrame, std::string>& compressed_frame() const;

private:
    Event event_;
    // Frames are built under the mutex and then only read: the flags let readers skip it.
    // (std::call_once would make a system call per event to wake waiters that are never there.)
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> text_built_{false};
    mutable WireFrame text_{};
    mutable std::atomic<bool> compressed_built_{false};
    mutable std::optional<boost::system::result<WireFrame, std::string>> compressed_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;
using EventSender = EventHub<PublishedEvent>::Sender;
using EventReader = EventHub<PublishedEvent>::Reader;
using EventView = EventHub<PublishedEvent>::View;

}  // namespace tarnwheel
