// The subscriber service's listener: /subscribe (admission and hand-over to a session),
// /health and /metrics.
#pragma once

#include "server/delivery/fanout_shard.hpp"
#include "server/http/http_server.hpp"
#include "server/listener/refusal_log.hpp"
#include "server/runtime/event_loops.hpp"
#include "server/subscribe/admission.hpp"
#include "server/task/task.hpp"
#include "server/websocket/published_event.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwheel {

// What one listener shares with its request handlers: the hub sender (so the hub stays open while
// the listener serves), the capacity count (shared with every admitted subscriber's slot) and the
// fan-out shards, one per event loop.
struct WsServerState {
    // `send_timeout` is the longest a write to a subscriber may make no progress; `history` the
    // events kept for subscribers that resume from a cursor (0: none, cursors are ignored).
    WsServerState(EventSender hub, std::uint64_t max_subscribers, std::chrono::steady_clock::duration send_timeout,
                  std::uint64_t history, EventLoops& loops);

    // The shard a new subscriber goes to: round robin, so subscribers spread evenly.
    const std::shared_ptr<FanoutShard>& next_shard() noexcept;

    const EventSender hub;
    const std::shared_ptr<SubscriberCapacity> capacity;
    const std::vector<std::shared_ptr<FanoutShard>> shards;
    std::atomic<std::size_t> shard_turn{0};
    RefusalLog refusals;
};

// The `ws_server` task: opens the listener of `place` (see open_listener) and serves until the
// process stops; returns only when it cannot be opened. `place` outlives the task.
boost::asio::awaitable<TaskResult> run_ws_server(http::ListenerPlace& place, std::shared_ptr<WsServerState> state);

// Serves the three routes on a bound listener; run_ws_server's loop, open to tests.
boost::asio::awaitable<void> serve_subscribers(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<WsServerState> state);

}  // namespace tarnwheel
