// One published event with the WebSocket frames every session sends for it, built once.
#pragma once

#include "core/event.hpp"
#include "server/hub/event_hub.hpp"
#include "server/websocket/server_frames.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwheel {

// Shared read-only by every session. The text frame is written when the event is published:
// every session's message is made from that JSON, and the commit's record tree, needed for
// nothing else, is freed at once instead of staying in the hub's ring (where it would cost
// several times the JSON's memory, and be freed long after, out of cache). The compressed frame
// is built by the first session that needs it and reused by all of them. Readers of the hub see
// the event by address; one that must keep it past its View (a frame cut short) takes a share.
class PublishedEvent : public std::enable_shared_from_this<PublishedEvent> {
public:
    explicit PublishedEvent(Event event);

    // What filters read: every field but the commit's record, which lives on only in the frames.
    const Event& event() const noexcept;

    // Text frame holding the event's compact JSON.
    const WireFrame& text_frame() const noexcept;

    // Binary frame holding one standalone zstd frame of that JSON, or the reason there is
    // none (no dictionary in this build, or the compression library failed).
    const boost::system::result<WireFrame, std::string>& compressed_frame() const;

    // The frame a subscriber is sent: the text frame, or the compressed one (or why there is none).
    boost::system::result<const WireFrame*, std::string> frame(bool compressed) const;

private:
    Event event_;
    WireFrame text_;
    // The compressed frame is built under the mutex and then only read: the flag lets readers
    // skip it. (std::call_once would make a system call per event to wake waiters that are
    // never there.)
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> compressed_built_{false};
    mutable std::optional<boost::system::result<WireFrame, std::string>> compressed_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;
using EventSender = EventHub<PublishedEvent>::Sender;
using EventReader = EventHub<PublishedEvent>::Reader;
using EventView = EventHub<PublishedEvent>::View;

}  // namespace tarnwheel
