// The Prometheus scrape endpoint: the /metrics handler (mounted on both listeners) and
// the `metrics` task with a listener of its own.
#pragma once

#include "server/http/http_server.hpp"
#include "server/task/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnwheel {

// 200 with the text exposition of the process-wide registry ("text/plain; version=0.0.4"),
// or 500 "encode failed: ..." when it cannot be produced. Takes nothing from the request
// but its HTTP version and keep-alive choice.
http::Reply metrics_reply(const http::Request& request);

// Serves GET/HEAD /metrics on the listener of `place` (see open_listener) until the process
// stops; returns only when it cannot be opened, with that error. `place` outlives the task.
boost::asio::awaitable<TaskResult> run_metrics(http::ListenerPlace& place);

}  // namespace tarnwheel
