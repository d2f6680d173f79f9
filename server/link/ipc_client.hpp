// The translator link: the only producer of the event hub.
#pragma once

#include "server/task/task.hpp"
#include "server/websocket/published_event.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwheel {

class FrameReader;

// The translator connection as an upgrade in place hands it from one process to the next: its
// descriptor and the bytes of the next frame already read (at most its length prefix).
struct TranslatorConnection {
    int fd;
    std::string pending;
};

// The link's part in an upgrade in place, used on the link's loop only.
class LinkHandover {
public:
    LinkHandover() = default;
    // A link that goes on with the connection the process before handed over.
    explicit LinkHandover(std::optional<TranslatorConnection> inherited) : connection_(std::move(inherited)) {}
    LinkHandover(const LinkHandover&) = delete;
    LinkHandover& operator=(const LinkHandover&) = delete;

    // Asks the link to stop at the next event boundary: nothing read is left unpublished but the
    // next frame's first bytes. `stopped` runs once it has; connection() then holds what it had.
    void stop(std::function<void()> stopped);
    // Takes back a stop that has not happened yet: the link goes on as before.
    void withdraw();
    // The connection handed over: to the link as it starts, or by it once stopped.
    std::optional<TranslatorConnection>& connection() noexcept { return connection_; }

    // The link's side: whether to stop, and the stop done, with the connection it had.
    bool stop_requested() const noexcept { return static_cast<bool>(stopped_); }
    void stopped_with(std::optional<TranslatorConnection> connection);

    // Tells a stop what the link waits on, for as long as it waits there.
    class Wait {
    public:
        Wait(LinkHandover& handover, boost::asio::local::stream_protocol::socket* socket, const FrameReader* reader,
             boost::asio::steady_timer* timer) noexcept
            : handover_(handover) {
            handover_.socket_ = socket;
            handover_.reader_ = reader;
            handover_.timer_ = timer;
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait() { handover_.socket_ = nullptr, handover_.reader_ = nullptr, handover_.timer_ = nullptr; }

    private:
        LinkHandover& handover_;
    };

private:
    std::optional<TranslatorConnection> connection_;
    std::function<void()> stopped_;  // set while a stop is asked for
    // What the link waits on, so a stop need not wait for the next event: cancelled only where
    // no event is lost by it (between frames).
    boost::asio::local::stream_protocol::socket* socket_ = nullptr;
    const FrameReader* reader_ = nullptr;
    boost::asio::steady_timer* timer_ = nullptr;
};

// Connects to the translator's Unix-domain socket, publishes every decoded event and
// reconnects with a growing delay, for as long as the process runs, or until `handover` asks
// it to stop (then it hands its connection over and waits for the process to go). It starts
// with the connection `handover` holds, if any.
boost::asio::awaitable<TaskResult> run_ipc_client(std::string socket_path, EventSender hub,
                                                  std::shared_ptr<LinkHandover> handover);

}  // namespace tarnwheel
