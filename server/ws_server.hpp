// The subscriber service's listener: /subscribe (admission and hand-over to a session),
// /health and /metrics.
#pragma once

#include "server/http_server.hpp"
#include "server/published_event.hpp"
#include "server/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnwheel {

// Shared by the request handlers and sessions of one listener. Every session holds a
// share until it has ended, so the hub stays open while any session runs.
struct WsServerState {
    WsServerState(EventSender hub, std::uint64_t max_subscribers, std::chrono::steady_clock::duration send_timeout)
        : hub(std::move(hub)), max_subscribers(max_subscribers), send_timeout(send_timeout) {}

    const EventSender hub;  // creates one receiver per session
    const std::uint64_t max_subscribers;
    const std::chrono::steady_clock::duration send_timeout;  // longest a session waits for one send

    // Sessions admitted and not yet ended, those still in hand-over included; never
    // below the connected gauge, so concurrent handshakes cannot over-admit.
    std::atomic<std::uint64_t> reserved_slots{0};
};

// One admitted subscriber's place in the capacity count, from the capacity test until its
// session ends; also the session's share of the state. Given back once, at release or
// destruction.
class SubscriberSlot {
public:
    // A slot while fewer than max_subscribers are reserved, else nothing.
    static std::optional<SubscriberSlot> reserve(std::shared_ptr<WsServerState> state);

    SubscriberSlot(SubscriberSlot&& other) noexcept;
    SubscriberSlot& operator=(SubscriberSlot&&) = delete;
    ~SubscriberSlot() { release(); }

    void release() noexcept;
    const WsServerState& state() const noexcept { return *state_; }

private:
    explicit SubscriberSlot(std::shared_ptr<WsServerState> state) : state_(std::move(state)) {}

    std::shared_ptr<WsServerState> state_;
    bool held_ = true;
};

// The `ws_server` task: binds `ws_bind` and serves until the process stops; returns only
// when the listener cannot be bound.
boost::asio::awaitable<TaskResult> run_ws_server(std::string ws_bind, EventSender hub,
                                                 std::uint64_t max_subscribers);

// Serves the three routes on a bound listener; run_ws_server's loop, open to tests.
boost::asio::awaitable<void> serve_subscribers(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<WsServerState> state);

}  // namespace tarnwheel
