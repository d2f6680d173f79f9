#include "server/link/ipc_client.hpp"

#include "core/event_json.hpp"
#include "core/frame_reader.hpp"
#include "core/limits.hpp"
#include "core/os_error.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/un.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

// g++ 12 takes the coroutine frame's allocation (Asio's recycling allocator, inlined down to
// aligned_new) and its sized delete for a mismatched pair: a known false positive, here only
// because this coroutine is large enough to be inlined so.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnwheel {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using logging::Field;
using logging::Level;

namespace {

// The endpoint for a socket path, or the reason the path cannot name one: longer than a
// Unix-domain address holds, or a file-system path with a NUL byte inside (the kernel would
// silently cut it there). A leading NUL names the abstract namespace.
boost::system::result<stream_protocol::endpoint> translator_endpoint(const std::string& path) {
    constexpr std::size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
    const bool abstract = !path.empty() && path.front() == '\0';
    if (path.size() > max_path || (!abstract && path.find('\0') != std::string::npos)) {
        return boost::system::error_code{EINVAL, boost::system::system_category()};
    }
    return stream_protocol::endpoint{path};
}

// The real-time clock in whole seconds, as of the kernel's last tick: a read costs a few
// nanoseconds, so every event can afford one.
std::int64_t coarse_unix_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

// How a connection's relay ended: the translator closed it, it failed (`error`), or an upgrade
// in place stopped it between two frames.
struct RelayEnd {
    enum class Kind { closed, failed, stopped } kind;
    std::string error{};
};

// Reads and publishes frames until the translator closes the link, it fails, or `handover` asks
// it to stop.
asio::awaitable<RelayEnd> relay_frames(stream_protocol::socket& socket, FrameReader& reader, EventSender& hub,
                                       LinkHandover& handover) {
    auto& events = metrics::translator_events();
    auto& last_event = metrics::translator_last_event_timestamp();
    LinkHandover::Wait wait{handover, &socket, &reader, nullptr};
    for (;;) {
        if (handover.stop_requested()) co_return RelayEnd{RelayEnd::Kind::stopped};
        auto frame = co_await reader.read_frame(socket);
        if (!frame) {
            if (frame.error().code == asio::error::operation_aborted) {
                // Only a stop cancels the wait, between frames, and the reader keeps what came of
                // the next one; a stop withdrawn meanwhile lets the link read on.
                if (handover.stop_requested()) co_return RelayEnd{RelayEnd::Kind::stopped};
                continue;
            }
            co_return RelayEnd{RelayEnd::Kind::failed, std::move(frame.error().message)};
        }
        if (!*frame) co_return RelayEnd{RelayEnd::Kind::closed};

        auto event = decode_event(**frame);
        if (!event) {
            // A bad frame is skipped; the link stays up. The error quotes the translator's bytes.
            logging::emit(Level::error, logging::target_ipc_client, "failed to deserialise event from IPC",
                          {Field::untrusted("err", event.error().message)});
            continue;
        }
        // Counted before it is published, so a reader that has the event also sees the count.
        events.inc();
        last_event.set(coarse_unix_seconds());
        // Without a reader (no subscriber listener yet) the event is simply discarded.
        hub.send(std::make_shared<const PublishedEvent>(std::move(*event)));
    }
}

// Every failed attempt and every link that ends with an error is a DEBUG line. The first
// failure of an outage is also a WARN, so that a translator the server cannot reach shows at the
// default level: once at start when the link never comes up, then again only after it has been
// up in between.
class FailureLog {
public:
    explicit FailureLog(const std::string& socket_path) : socket_path_(socket_path) {}

    void failed(std::string_view err) {
        logging::emit(Level::debug, logging::target_ipc_client, "translator IPC error, reconnecting",
                      {Field::display("err", err)});
        if (outage_reported_) return;
        outage_reported_ = true;
        logging::emit(Level::warn, logging::target_ipc_client, "translator unreachable",
                      {Field::display("err", err), Field::display("path", socket_path_)});
    }

    void connected() { outage_reported_ = false; }

private:
    const std::string& socket_path_;
    bool outage_reported_ = false;
};

}  // namespace

void LinkHandover::stop(std::function<void()> stopped) {
    assert(!stopped_ && stopped);
    stopped_ = std::move(stopped);
    if (timer_) timer_->cancel();
    // Connecting (no reader yet) or waiting for the next frame's length: nothing is lost.
    if (socket_ && (!reader_ || reader_->between_frames())) socket_->cancel();
}

void LinkHandover::withdraw() { stopped_ = nullptr; }

void LinkHandover::stopped_with(std::optional<TranslatorConnection> connection) {
    assert(stopped_);
    connection_ = std::move(connection);
    std::exchange(stopped_, nullptr)();
}

asio::awaitable<TaskResult> run_ipc_client(std::string socket_path, EventSender hub,
                                          std::shared_ptr<LinkHandover> handover) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer{executor};
    auto delay = std::chrono::steady_clock::duration{limits::reconnect_delay_initial};
    FailureLog failures{socket_path};
    // Exposed from the start, at 0: a counter that first appears with a value loses it to rate().
    metrics::translator_events();
    metrics::translator_last_event_timestamp();
    // The connection the process before handed over goes on first, as if never interrupted.
    std::optional<TranslatorConnection> inherited = std::exchange(handover->connection(), std::nullopt);
    std::optional<TranslatorConnection> kept;  // what the link hands over once it stops

    while (!handover->stop_requested()) {
        metrics::translator_connected().set(0);

        stream_protocol::socket socket{executor};
        boost::system::error_code ec;
        FrameReader reader;
        if (inherited) {
            reader = FrameReader{inherited->pending};
            socket.assign(stream_protocol{}, inherited->fd, ec);
            inherited.reset();
        } else {
            auto endpoint = translator_endpoint(socket_path);
            ec = endpoint.has_error() ? endpoint.error() : boost::system::error_code{};
            if (!ec) {
                LinkHandover::Wait wait{*handover, &socket, nullptr, nullptr};
                std::tie(ec) = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
            }
            if (!ec) {
                logging::emit(Level::info, logging::target_ipc_client, "connected to translator",
                              {Field::display("path", socket_path)});
            }
        }
        if (ec) {
            // A connect cancelled by a stop is no failure of the link.
            if (!handover->stop_requested()) failures.failed(os_error_text(ec));
        } else {
            metrics::translator_connected().set(1);
            failures.connected();

            const RelayEnd end = co_await relay_frames(socket, reader, hub, *handover);
            if (end.kind == RelayEnd::Kind::stopped) {
                boost::system::error_code released;
                kept = TranslatorConnection{socket.release(released), reader.pending_prefix()};
                break;
            }
            if (end.kind == RelayEnd::Kind::failed) {
                failures.failed(end.error);
            } else {
                logging::emit(Level::warn, logging::target_ipc_client,
                              "translator IPC closed cleanly, reconnecting");
                delay = limits::reconnect_delay_initial;  // only a clean close resets the schedule
            }
            socket.close();
        }

        if (handover->stop_requested()) continue;
        timer.expires_after(delay);
        {
            LinkHandover::Wait wait{*handover, nullptr, nullptr, &timer};
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        delay = std::min<std::chrono::steady_clock::duration>(delay * 2, limits::reconnect_delay_max);
    }

    // Stopped for an upgrade in place: the link hands over what it has and waits for the process
    // to go.
    handover->stopped_with(std::move(kept));
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return TaskResult{};
}

}  // namespace tarnwheel
