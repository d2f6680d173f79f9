#include "server/http/http_server.hpp"

#include "core/limits.hpp"
#include "core/os_error.hpp"
#include "server/http/request_target.hpp"
#include "server/http/socket_address.hpp"
#include "server/logging/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <tuple>
#include <vector>

namespace tarnwheel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Room for the first bytes of the next request on a keep-alive connection.
constexpr std::size_t next_request_read_size = 1024;

Response empty_response(beast_http::status status, const Request& request) {
    Response response{status, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// One connection, start to end: read a request, route it, write the answer, and again
// while the client keeps the connection alive. Any failure ends just this connection.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    boost::system::error_code gone;
    const Peer peer = socket.remote_endpoint(gone);
    if (gone) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // The whole request head must arrive within its deadline, so clients that send
        // slowly cannot pile up; no route takes a body, so only a small one is read.
        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(limits::http_header_limit);
        parser.body_limit(limits::http_body_limit);
        stream.expires_after(limits::http_header_timeout);
        auto [read_error, read_size] = co_await beast_http::async_read(stream, buffer, parser, use_tuple);
        // Malformed, too large, timed out or gone: close without an answer. The parser takes
        // only HTTP/1.0 and 1.1, so a client opening with the HTTP/2 preface
        // ("PRI * HTTP/2.0") ends here too.
        if (read_error) co_return;
        Request request = parser.release();

        Reply reply = router->route(request, peer);
        stream.expires_after(limits::http_write_timeout);
        boost::system::error_code write_error;
        if (request.method() == beast_http::verb::head) {
            // Same status and headers, content-length included, but no body.
            beast_http::response_serializer<beast_http::string_body> serializer(reply.response);
            std::tie(write_error, std::ignore) = co_await beast_http::async_write_header(stream, serializer, use_tuple);
        } else {
            std::tie(write_error, std::ignore) = co_await beast_http::async_write(stream, reply.response, use_tuple);
        }
        if (write_error) co_return;  // an Upgrade in the reply is destroyed unused

        if (reply.upgrade) {
            stream.expires_never();
            reply.upgrade->take_over(stream.release_socket(), beast::buffers_to_string(buffer.data()));
            co_return;
        }
        if (!request.keep_alive() || reply.response.need_eof()) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }

        // Keep-alive: a quiet connection is closed after the idle timeout.
        if (buffer.size() == 0) {
            stream.expires_after(limits::http_idle_timeout);
            auto [idle_error, size] = co_await stream.async_read_some(buffer.prepare(next_request_read_size), use_tuple);
            if (idle_error) co_return;
            buffer.commit(size);
        }
    }
}

// open, SO_REUSEADDR, bind, listen: the first failure is the answer.
boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
    return error;
}

}  // namespace

std::string peer_text(const Peer& peer) {
    const auto address = peer.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(peer.port());
}

void Router::get(std::string path, Handler handler) { routes_.insert_or_assign(std::move(path), std::move(handler)); }

void Router::get(std::string path, std::function<Reply(const Request&)> handler) {
    get(std::move(path), [handler = std::move(handler)](const Request& request, const Peer&) { return handler(request); });
}

Reply Router::route(const Request& request, const Peer& peer) const {
    auto route = routes_.find(path_of(request.target()));
    if (route == routes_.end()) return {empty_response(beast_http::status::not_found, request)};
    Reply reply = request.method() == beast_http::verb::get || request.method() == beast_http::verb::head
                      ? route->second(request, peer)
                      : Reply{empty_response(beast_http::status::method_not_allowed, request)};
    // A handler may refuse a method too (the WebSocket handshake takes only GET).
    if (reply.response.result() == beast_http::status::method_not_allowed &&
        reply.response.find(beast_http::field::allow) == reply.response.end()) {
        reply.response.set(beast_http::field::allow, "GET,HEAD");
    }
    return reply;
}

Response text_response(beast_http::status status, std::string body, const Request& request) {
    Response response{status, request.version(), std::move(body)};
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

asio::awaitable<boost::system::result<tcp::acceptor, TaskError>> bind_listener(std::string_view bind) {
    // The supervisor logs only the task's name: the address tells which listener, and which
    // setting, failed.
    const auto failure = [bind](std::string_view cause) {
        return TaskError{std::string(bind) + ": " + std::string(cause)};
    };
    auto address = parse_socket_address(bind);
    if (!address) co_return failure("invalid socket address");
    auto executor = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code not_literal;
    auto literal = asio::ip::make_address(address->host, not_literal);
    if (!not_literal) {
        endpoints.emplace_back(literal, address->port);
    } else {
        tcp::resolver resolver(executor);
        auto [error, results] = co_await resolver.async_resolve(
            address->host, std::to_string(address->port), tcp::resolver::numeric_service, use_tuple);
        // A name without addresses is reported below; other failures of the lookup as they are.
        if (error && error != asio::error::host_not_found && error != asio::error::no_data) {
            co_return failure(os_error_text(error));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return failure("could not resolve to any address");

    boost::system::error_code error;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        error = listen_on(acceptor, endpoint);
        if (!error) co_return std::move(acceptor);
    }
    co_return failure(os_error_text(error));
}

asio::awaitable<boost::system::result<tcp::acceptor, TaskError>> open_listener(ListenerPlace& place) {
    if (place.fd < 0) {
        auto bound = co_await bind_listener(place.bind);
        if (bound) place.fd = bound->native_handle();
        co_return bound;
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    boost::system::error_code error;
    if (::getsockname(place.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error.assign(errno, boost::system::system_category());
    }
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    if (!error) acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), place.fd, error);
    if (error) co_return TaskError{place.bind + ": " + os_error_text(error)};
    co_return std::move(acceptor);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, std::string_view log_target) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (!error) {
            auto strand = socket.get_executor();
            asio::co_spawn(strand, serve_connection(tcp::socket(std::move(socket)), router), asio::detached);
            continue;
        }
        if (error == asio::error::operation_aborted) co_return;  // the listener is being shut down
        if (is_benign(error)) continue;                           // concerns only the one connection
        // Anything else, such as running out of file descriptors, would fail again at once.
        logging::emit(logging::Level::error, log_target, "accept error: " + os_error_text(error));
        asio::steady_timer pause(acceptor.get_executor(), limits::accept_error_pause);
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace tarnwheel::http
