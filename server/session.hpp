// One admitted subscriber: streams the events its filter selects until it lags, a send
// fails or the hub closes, then closes the connection.
#pragma once

#include "server/subscribe_options.hpp"
#include "server/ws_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwheel {

// Runs on the connection after a completed handshake, alone on it and on its own strand.
// Only sends; client frames are never read. The slot is given back when the session ends.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, SubscriptionFilter filter,
                                         bool compress, SubscriberSlot slot);

}  // namespace tarnwheel
