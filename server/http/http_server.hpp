// The HTTP/1.1 server shared by the subscriber listener and the metrics endpoint: a
// route table of GET paths, binding a listener from its configured address text, and
// the accept loop with one session per connection.
#pragma once

#include "server/task/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwheel::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// The client's address as the listener saw it (behind a balancer, the balancer's).
using Peer = boost::asio::ip::tcp::endpoint;

// "127.0.0.1:54321", "[::1]:54321": the peer as the log names it.
std::string peer_text(const Peer& peer);

// Takes over a connection once its response has been written (a protocol upgrade).
// `received` holds the bytes the client sent after the request that were already read with
// it, such as a first frame sent in the same write; it is often empty.
struct Upgrade {
    virtual ~Upgrade() = default;
    virtual void take_over(boost::asio::ip::tcp::socket socket, std::string received) = 0;
};

// A handler's answer. With `upgrade` set, the server writes the response, hands the
// socket to take_over() and stops serving the connection; if the write fails the
// Upgrade is destroyed without being called.
struct Reply {
    Response response;
    std::unique_ptr<Upgrade> upgrade{};
};

// Called for GET and HEAD on its path, with the whole request (the target keeps its
// query string: query_of in request_target.hpp reads it) and the client's address. The server
// leaves out the body of the answer to a HEAD request.
using Handler = std::function<Reply(const Request&, const Peer&)>;

// GET routes by exact path. Unknown paths get 404 and other methods on a known path get
// 405, both with an empty body. Every 405, a handler's own included, carries
// `allow: GET,HEAD`.
class Router {
public:
    void get(std::string path, Handler handler);
    // A handler that has no use for the client's address.
    void get(std::string path, std::function<Reply(const Request&)> handler);

    Reply route(const Request& request, const Peer& peer) const;

private:
    std::map<std::string, Handler, std::less<>> routes_;
};

// A plain-text answer ("text/plain; charset=utf-8") that keeps the request's HTTP
// version and keep-alive choice, with its content-length set.
Response text_response(boost::beast::http::status status, std::string body, const Request& request);

// Binds a listening socket to "host:port" as parse_socket_address reads it: an IP literal
// ("127.0.0.1:9002", "[::1]:9002") or a host name, whose addresses are tried in turn until
// one binds. Fails with `bind`, ": " and the error of the last attempt, "could not resolve to
// any address" for a name without addresses, or "invalid socket address" for text that is
// not host:port.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::acceptor, TaskError>> bind_listener(
    std::string_view bind);

// A listening socket as an upgrade in place hands it from one process to the next: the address
// text it serves and its descriptor (-1 until there is one).
struct ListenerPlace {
    std::string bind;
    int fd = -1;
};

// The listener of `place`: its descriptor when it holds one (inherited from the process before
// an upgrade in place), else one bound as bind_listener binds it, whose descriptor `place` then
// records for the next.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::acceptor, TaskError>> open_listener(
    ListenerPlace& place);

// Accepts connections until cancelled, serving each on its own strand. Accept errors
// that concern one connection are skipped; others are logged on `log_target` (one of
// the logging target constants, referred to, not copied) at ERROR as "accept error: ..."
// and accepting resumes after a pause.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   std::string_view log_target);

}  // namespace tarnwheel::http
