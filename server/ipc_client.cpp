#include "server/ipc_client.hpp"

#include "core/event_json.hpp"
#include "core/frame_reader.hpp"
#include "core/limits.hpp"
#include "core/os_error.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/un.h>

#include <algorithm>
#include <tuple>
#include <memory>

namespace tarnwheel {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using logging::Field;
using logging::Level;

namespace {

enum class LinkEnd { clean_close, error };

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

// Reads and publishes frames until the translator closes the link or it fails.
asio::awaitable<LinkEnd> relay_frames(stream_protocol::socket& socket, EventSender& hub) {
    for (;;) {
        auto frame = co_await read_frame(socket);
        if (!frame) {
            logging::emit(Level::debug, logging::target_ipc_client, "translator IPC error, reconnecting",
                          {Field::display("err", frame.error().message)});
            co_return LinkEnd::error;
        }
        if (!*frame) co_return LinkEnd::clean_close;

        auto event = decode_event(**frame);
        if (!event) {
            // A bad frame is skipped; the link stays up. The error quotes the translator's bytes.
            logging::emit(Level::error, logging::target_ipc_client, "failed to deserialise event from IPC",
                          {Field::untrusted("err", event.error().message)});
            continue;
        }
        // Without a receiver the event is simply discarded.
        hub.send(std::make_shared<const PublishedEvent>(std::move(*event)));
    }
}

}  // namespace

asio::awaitable<TaskResult> run_ipc_client(std::string socket_path, EventSender hub) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer{executor};
    auto delay = std::chrono::steady_clock::duration{limits::reconnect_delay_initial};

    for (;;) {
        metrics::translator_connected().set(0);

        stream_protocol::socket socket{executor};
        auto endpoint = translator_endpoint(socket_path);
        auto ec = endpoint.has_error() ? endpoint.error() : boost::system::error_code{};
        if (!ec) std::tie(ec) = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            logging::emit(Level::debug, logging::target_ipc_client, "translator IPC error, reconnecting",
                          {Field::display("err", os_error_text(ec))});
        } else {
            logging::emit(Level::info, logging::target_ipc_client, "connected to translator",
                          {Field::display("path", socket_path)});
            metrics::translator_connected().set(1);

            if (co_await relay_frames(socket, hub) == LinkEnd::clean_close) {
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
