// The subscriber service's listener: /subscribe (admission and hand-over to a session),
// /health and /metrics.
#pragma once

#include "server/subscribe/admission.hpp"
#include "server/delivery/fanout_shard.hpp"
#include "server/http/http_server.hpp"
#include "server/hub/published_event.hpp"
#include "server/task/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwheel {

// What one listener shares with its request handlers and sessions: the capacity count and the
// fan-out shards, the hub's readers. Every admitted session holds a share (through its slot)
// until it has ended, and the share holds a sender, so the hub stays open while any session runs.
struct WsServerState {
    // One fan-out shard per worker thread of `context`, so the shards' loops run in parallel;
    // `send_timeout` is the longest a write to a subscriber may make no progress.
    WsServerState(EventSender hub, std::uint64_t max_subscribers, std::chrono::steady_clock::duration send_timeout,
                  boost::asio::io_context& context, std::size_t shard_count);

    // The shard a new session joins: round robin, so sessions spread evenly.
    FanoutShard& next_shard() noexcept;

    const EventSender hub;
    SubscriberCapacity capacity;
    const std::vector<std::shared_ptr<FanoutShard>> shards;
    std::atomic<std::size_t> shard_turn{0};
};

// The `ws_server` task: binds `ws_bind` and serves until the process stops; returns only
// when the listener cannot be bound. Sessions are spread over `threads` fan-out shards on
// `context`, one per worker thread.
boost::asio::awaitable<TaskResult> run_ws_server(std::string ws_bind, EventSender hub, std::uint64_t max_subscribers,
                                                 boost::asio::io_context& context, std::size_t threads);

// Serves the three routes on a bound listener; run_ws_server's loop, open to tests.
boost::asio::awaitable<void> serve_subscribers(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<WsServerState> state);

}  // namespace tarnwheel
