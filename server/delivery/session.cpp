#include "server/delivery/session.hpp"

#include "core/limits.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using logging::Field;
using logging::Level;

template <class Duration>
int seconds_of(Duration duration) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Every event is due at once (no Nagle delay); a bounded send buffer keeps a client that
// stops reading cheap and finds it stalled early; keepalive finds a peer whose host vanished.
void configure(SubscriberSocket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int send_buffer = limits::subscriber_send_buffer;
    const int idle = seconds_of(limits::subscriber_keepalive_idle);
    const int interval = seconds_of(limits::subscriber_keepalive_interval);
    const int probes = limits::subscriber_keepalive_probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Writes all of `buffers` unless the socket fails or `timeout` passes first; the outcome
// does not matter to the caller.
template <class ConstBufferSequence>
asio::awaitable<void, ShardExecutor> write_within(SubscriberSocket& socket, const ConstBufferSequence& buffers,
                                                  std::chrono::steady_clock::duration timeout) {
    ShardTimer timer{socket.get_executor(), timeout};
    co_await asio::experimental::make_parallel_group(asio::async_write(socket, buffers, asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<ShardExecutor>{});
}

}  // namespace

asio::awaitable<void, ShardExecutor> run_session(FanoutShard& shard, SubscriberSocket socket,
                                                 SubscriptionFilter filter, bool compress, SubscriberSlot slot) {
    // Start.
    slot.connect();
    metrics::subscribers_opened().inc();
    logging::emit(Level::info, logging::target_ws_server, "subscriber connected",
                  {Field::boolean("compress", compress)});
    configure(socket);

    // Stream: the shard writes every selected event published from now on straight to the
    // socket, and this coroutine sleeps until the stream ends.
    Subscriber subscriber{socket, filter, compress};
    co_await shard.stream(subscriber);
    const StreamEnd& end = *subscriber.end();
    if (end.reason == SessionEndReason::lagged) {
        logging::emit(Level::warn, logging::target_ws_server, "subscriber lagged — slow client",
                      {Field::unsigned_integer("lag", end.lag)});
    } else if (end.reason == SessionEndReason::send_error) {
        logging::emit(Level::debug, logging::target_ws_server, "subscriber send failed, closing",
                      {Field::display("err", end.failure)});
    }

    // End: the rest of a frame cut short, then the Close (empty unless it answers the client),
    // and the connection is dropped without waiting for a Close from the client. Nothing is
    // written to a socket that failed, and a stalled client gets only a short bound, so its
    // slot is soon free.
    if (!end.socket_failed) {
        const std::array<asio::const_buffer, 2> closing{asio::buffer(subscriber.unsent()),
                                                        asio::buffer(end.close_frame().data(), end.close_frame().size())};
        co_await write_within(socket, closing, limits::subscriber_close_timeout);
    }
    boost::system::error_code ignored;
    socket.close(ignored);

    slot.release();
    metrics::subscriber_dropouts(end.reason).inc();
    logging::emit(Level::info, logging::target_ws_server, "subscriber disconnected",
                  {Field::string("reason", label(end.reason))});
}

}  // namespace tarnwheel
