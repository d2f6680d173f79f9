// The subscriber service's listener: /subscribe (admission and hand-over to a session),
// /health and /metrics.
#pragma once

#include "server/admission.hpp"
#include "server/http_server.hpp"
#include "server/published_event.hpp"
#include "server/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwheel {

// The `ws_server` task: binds `ws_bind` and serves until the process stops; returns only
// when the listener cannot be bound. Sessions are spread over `threads` fan-out shards on
// `context`, one per worker thread.
boost::asio::awaitable<TaskResult> run_ws_server(std::string ws_bind, EventSender hub, std::uint64_t max_subscribers,
                                                 boost::asio::io_context& context, std::size_t threads);

// Serves the three routes on a bound listener; run_ws_server's loop, open to tests.
boost::asio::awaitable<void> serve_subscribers(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<WsServerState> state);

}  // namespace tarnwheel
