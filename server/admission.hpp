// Admission of subscribers: the state shared by one listener's handlers and sessions, and
// the slot an admitted subscriber holds in the capacity count until its session ends.
#pragma once

#include "server/fanout_shard.hpp"
#include "server/published_event.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwheel {

// Shared by the request handlers and sessions of one listener. Every session holds a
// share until it has ended; the shards hold senders, so the hub stays open while any
// session runs.
struct WsServerState {
    // One fan-out shard per worker thread of `context`, so the shards' loops run in parallel;
    // `send_timeout` is the longest a write to a subscriber may make no progress.
    WsServerState(EventSender hub, std::uint64_t max_subscribers, std::chrono::steady_clock::duration send_timeout,
                  boost::asio::io_context& context, std::size_t shard_count);

    // The shard a new session joins: round robin, so sessions spread evenly.
    FanoutShard& next_shard() noexcept;

    const std::uint64_t max_subscribers;
    const std::vector<std::unique_ptr<FanoutShard>> shards;

    // Sessions admitted and not yet ended, those still in hand-over included; never
    // below the connected gauge, so concurrent handshakes cannot over-admit.
    std::atomic<std::uint64_t> reserved_slots{0};
    std::atomic<std::size_t> shard_turn{0};
};

// One admitted subscriber's place in the capacity count, from the capacity test until its
// session ends; also the session's share of the state. It owns the session's part of the
// connected gauge, so no way out of a session (an exception included) leaves the gauge high.
class SubscriberSlot {
public:
    // A slot while fewer than max_subscribers are reserved, else nothing.
    static std::optional<SubscriberSlot> reserve(std::shared_ptr<WsServerState> state);

    SubscriberSlot(SubscriberSlot&& other) noexcept;
    SubscriberSlot& operator=(SubscriberSlot&&) = delete;
    ~SubscriberSlot() { release(); }

    // The session has started: the connected gauge counts it from now on.
    void connect() noexcept;
    // Gives the place back and, once connected, the gauge's count; once only.
    void release() noexcept;

    WsServerState& state() const noexcept { return *state_; }

private:
    explicit SubscriberSlot(std::shared_ptr<WsServerState> state) : state_(std::move(state)) {}

    std::shared_ptr<WsServerState> state_;
    bool held_ = true;
    bool connected_ = false;
};

}  // namespace tarnwheel
