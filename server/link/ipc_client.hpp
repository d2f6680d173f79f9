// The translator link: the only producer of the event hub.
#pragma once

#include "server/task/task.hpp"
#include "server/websocket/published_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnwheel {

// Connects to the translator's Unix-domain socket, publishes every decoded event and
// reconnects with a growing delay, for as long as the process runs.
boost::asio::awaitable<TaskResult> run_ipc_client(std::string socket_path, EventSender hub);

}  // namespace tarnwheel
