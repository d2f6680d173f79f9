// One admitted subscriber: streams the events its filter selects until it lags, a send
// fails, its client closes or goes away, or the hub closes, then closes the connection.
#pragma once

#include "server/subscribe/admission.hpp"
#include "server/delivery/fanout_shard.hpp"
#include "server/subscribe/subscribe_options.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnwheel {

// Runs on the connection after a completed handshake, on its shard's strand. Client frames
// are read only to answer Pings and a Close. The slot is given back when the session ends.
boost::asio::awaitable<void, ShardExecutor> run_session(FanoutShard& shard, SubscriberSocket socket,
                                                        SubscriptionFilter filter, bool compress,
                                                        SubscriberSlot slot);

}  // namespace tarnwheel
