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
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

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

// Reads and publishes frames until the translator closes the link (no error) or it fails
// (the error's text).
asio::awaitable<std::optional<std::string>> relay_frames(stream_protocol::socket& socket, EventSender& hub) {
    FrameReader reader;
    auto& events = metrics::translator_events();
    auto& last_event = metrics::translator_last_event_timestamp();
    for (;;) {
        auto frame = co_await reader.read_frame(socket);
        if (!frame) co_return std::move(frame.error().message);
        if (!*frame) co_return std::nullopt;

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

asio::awaitable<TaskResult> run_ipc_client(std::string socket_path, EventSender hub) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer{executor};
    auto delay = std::chrono::steady_clock::duration{limits::reconnect_delay_initial};
    FailureLog failures{socket_path};
    // Exposed from the start, at 0: a counter that first appears with a value loses it to rate().
    metrics::translator_events();
    metrics::translator_last_event_timestamp();

    for (;;) {
        metrics::translator_connected().set(0);

        stream_protocol::socket socket{executor};
        auto endpoint = translator_endpoint(socket_path);
        auto ec = endpoint.has_error() ? endpoint.error() : boost::system::error_code{};
        if (!ec) std::tie(ec) = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            failures.failed(os_error_text(ec));
        } else {
            logging::emit(Level::info, logging::target_ipc_client, "connected to translator",
                          {Field::display("path", socket_path)});
            metrics::translator_connected().set(1);
            failures.connected();

            if (auto error = co_await relay_frames(socket, hub)) {
                failures.failed(*error);
            } else {
                logging::emit(Level::warn, logging::target_ipc_client,
                              "translator IPC closed cleanly, reconnecting");
                delay = limits::reconnect_delay_initial;  // only a clean close resets the schedule
            }
            socket.close();
        }

        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min<std::chrono::steady_clock::duration>(delay * 2, limits::reconnect_delay_max);
    }
}

}  // namespace tarnwheel
