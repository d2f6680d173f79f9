#include "server/session.hpp"

#include "core/os_error.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string_view>
#include <variant>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using logging::Field;
using logging::Level;

// An empty Close frame: FIN + opcode 8, no payload (no status code, no reason).
constexpr std::array<unsigned char, 2> close_frame{0x88, 0x00};

struct WriteOutcome {
    error_code error;
    std::size_t written;
};

// Writes all of `buffers`, or fails with the socket's error, or with timed_out when the
// write has not finished within `timeout` (a client that stopped reading).
template <class ConstBufferSequence>
asio::awaitable<WriteOutcome> write_within(tcp::socket& socket, asio::steady_timer& timer,
                                           const ConstBufferSequence& buffers,
                                           std::chrono::steady_clock::duration timeout) {
    timer.expires_after(timeout);
    auto [order, write_error, written, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::async_write(socket, buffers, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return WriteOutcome{asio::error::timed_out, written};
    co_return WriteOutcome{write_error, written};
}

// Writes one whole frame. On a non-blocking socket the first attempt is made at once and,
// whenever the socket buffer has room, is the whole send: no timer and no round trip through
// the scheduler. Only what it could not take waits, bounded like any send.
asio::awaitable<WriteOutcome> send_frame(tcp::socket& socket, asio::steady_timer& timer, std::string_view frame,
                                         std::chrono::steady_clock::duration timeout) {
    std::size_t written = 0;
    if (socket.non_blocking()) {
        error_code error;
        written = socket.write_some(asio::buffer(frame), error);
        if (written == frame.size() || (error && error != asio::error::would_block)) {
            co_return WriteOutcome{error, written};
        }
    }
    const auto rest = co_await write_within(socket, timer, asio::buffer(frame.substr(written)), timeout);
    co_return WriteOutcome{rest.error, written + rest.written};
}

// The frame this session sends for an event (built once per event and shared by all
// sessions), or why there is none.
boost::system::result<const WireFrame*, std::string> frame_for(const PublishedEvent& event, bool compress) {
    if (!compress) return &event.text_frame();
    const auto& compressed = event.compressed_frame();
    if (!compressed) return {boost::system::in_place_error, compressed.error()};
    return &*compressed;
}

}  // namespace

asio::awaitable<void> run_session(tcp::socket socket, SubscriptionFilter filter, bool compress,
                                  SubscriberSlot slot) {
    // Start.
    metrics::subscribers_connected().inc();
    metrics::subscribers_opened().inc();
    logging::emit(Level::info, logging::target_ws_server, "subscriber connected",
                  {Field::boolean("compress", compress)});
    EventReceiver receiver = slot.state().hub.subscribe();  // live end: no replay
    const auto send_timeout = slot.state().send_timeout;
    asio::steady_timer timer{socket.get_executor()};
    error_code ignored;
    socket.non_blocking(true, ignored);  // lets send_frame try each write without waiting
    socket.set_option(tcp::no_delay(true), ignored);  // each event is due now: no Nagle delay

    // Stream: one event at a time, the next one taken only once the last send is done.
    // A send cut short keeps its event, so the rest of its frame can precede the Close.
    SharedEvent interrupted;
    std::string_view unsent;
    std::string_view reason;
    for (;;) {
        Received<SharedEvent> outcome = co_await receiver.async_receive(asio::use_awaitable);
        if (const auto* lagged = std::get_if<Lagged>(&outcome)) {
            logging::emit(Level::warn, logging::target_ws_server, "subscriber lagged — slow client",
                          {Field::unsigned_integer("lag", lagged->missed)});
            reason = "lagged";
            break;
        }
        if (std::holds_alternative<Closed>(outcome)) {
            reason = "upstream_closed";
            break;
        }
        SharedEvent& event = std::get<SharedEvent>(outcome);
        if (!selects(filter, event->event())) continue;

        const auto frame = frame_for(*event, compress);
        std::string failure;
        if (frame) {
            const auto [error, written] = co_await send_frame(socket, timer, (*frame)->bytes, send_timeout);
            if (!error) {
                metrics::events_sent(compress).inc();
                metrics::bytes_sent(compress).add((*frame)->payload_size);
                continue;
            }
            failure = os_error_text(error);
            unsent = std::string_view{(*frame)->bytes}.substr(written);
            interrupted = std::move(event);
        } else {
            failure = frame.error();
        }
        logging::emit(Level::debug, logging::target_ws_server, "subscriber send failed, closing",
                      {Field::display("err", failure)});
        reason = "send_error";
        break;
    }

    // End: Close without payload, and drop the connection without waiting for the client's
    // Close. The outcome of the Close does not matter; its wait is bounded like any send.
    const std::array<asio::const_buffer, 2> closing{asio::buffer(unsent), asio::buffer(close_frame)};
    co_await write_within(socket, timer, closing, send_timeout);
    socket.close(ignored);

    // The slot goes back together with the gauge, so a gauge below capacity admits again.
    slot.release();
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts(reason).inc();
    logging::emit(Level::info, logging::target_ws_server, "subscriber disconnected",
                  {Field::string("reason", reason)});
}

}  // namespace tarnwheel
