/*
 * Starts a real server on a loopback port and talks to it over blocking client sockets, checking
 * routing, HEAD, refused input, upgrades and failures to bind. The server's io_context runs on one
 * thread; the test's thread gets work onto it through run(), which waits on a future and so must
 * not be called from the server's thread. An upgrade handler reports the bytes it received through
 * the `taken` promise, which serves for one upgrade and has to be renewed before the next. The
 * last two tests need no server and check the parsing of addresses and request targets against
 * tables.
 */
#include "server/http/http_server.hpp"

#include "server/http/request_target.hpp"
#include "server/http/socket_address.hpp"
#include "server/logging/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnwheel::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using beast_http::field;
using beast_http::status;
using beast_http::verb;

// Writes one line after the response, then closes: proves who owns the socket. Hands on the
// bytes it was given with the socket.
struct EchoUpgrade : Upgrade {
    // Keeps a reference, so the promise has to outlive the upgrade; the fixture owns it.
    explicit EchoUpgrade(std::promise<std::string>& taken) : taken(taken) {}
    // The socket is taken by value and closed when this returns, which is the end of stream the
    // client waits for. The promise is set before that, so a client that has seen the close finds
    // the value there. A second set_value on the same promise would throw.
    void take_over(tcp::socket socket, std::string received) override {
        asio::write(socket, asio::buffer(std::string_view("taken over\n")));
        taken.set_value(std::move(received));
    }
    std::promise<std::string>& taken;
};

// A server on 127.0.0.1 with an ephemeral port, run by one thread.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread can start before there is anything to do, because the work guard keeps
        // io.run() from returning. It must be running before run() is called below.
        runner = std::thread([this] { io.run(); });
        auto router = std::make_shared<Router>();
        router->get("/echo", [](const Request& request) {
            return Reply{text_response(status::ok, std::string(request.target()), request)};
        });
        // Refuses HEAD by itself, as the WebSocket handshake does.
        router->get("/get-only", [](const Request& request) {
            if (request.method() == verb::head) {
                return Reply{text_response(status::method_not_allowed, "GET only", request)};
            }
            return Reply{text_response(status::ok, "got", request)};
        });
        // The reply carries both the response and the object that takes the socket over once the
        // response has been written.
        router->get("/upgrade", [this](const Request& request) {
            Response response{status::switching_protocols, request.version()};
            response.set(field::connection, "upgrade");
            response.set(field::upgrade, "test");
            return Reply{std::move(response), std::make_unique<EchoUpgrade>(taken)};
        });
        auto listener = run(bind_listener("127.0.0.1:0"));
        // A fatal failure in SetUp skips the test's body, but TearDown still runs and joins the
        // thread.
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        // The kernel chose the port, as the address asks for port 0. It has to be read before the
        // listener is moved into serve.
        port = listener->local_endpoint().port();
        asio::co_spawn(io, serve(std::move(*listener), router, logging::target_main), asio::detached);
    }

    // stop() makes io.run() return although the work guard and the server still hold work. The
    // join has to follow, since destroying a thread that is still joinable ends the program.
    void TearDown() override {
        io.stop();
        runner.join();
    }

    // Runs a task on the server's thread and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        // The promise lives on the caller's stack and the coroutine refers to it; that works
        // because this function does not return before the result is there.
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(io, fulfil(std::move(task), done), asio::detached);
        return result.get();
    }

    // The task is taken by value so that the coroutine owns it, as it runs later and on another
    // thread.
    template <class T>
    static asio::awaitable<void> fulfil(asio::awaitable<T> task, std::promise<T>& done) {
        done.set_value(co_await std::move(task));
    }

    tcp::socket connect() {
        tcp::socket socket(client_io);
        socket.connect({asio::ip::address_v4::loopback(), port});
        return socket;
    }

    asio::io_context io;
    // Declared after `io`, which it refers to, and so destroyed before it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::uint16_t port = 0;
    // Set on the server's thread, read on the test's thread through its future.
    std::promise<std::string> taken;
    // Never run: the client sockets need a context to be created, but are used with blocking calls
    // alone.
    asio::io_context client_io;
};

// The 11 stands for HTTP/1.1, where connections persist by default; keep_alive false adds
// "Connection: close".
void send(tcp::socket& socket, verb method, std::string target, bool keep_alive = true) {
    beast_http::request<beast_http::empty_body> request{method, target, 11};
    request.set(field::host, "localhost");
    request.keep_alive(keep_alive);
    beast_http::write(socket, request);
}

// Reading can take in more than one response, and what is left over stays in `buffer`. The caller
// therefore has to pass the same buffer for all responses on a connection, or the start of the
// next one is lost.
Response receive(tcp::socket& socket, boost::beast::flat_buffer& buffer, bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(head);  // a HEAD answer announces a length but carries no body
    beast_http::read(socket, buffer, parser);
    return parser.release();
}

// Everything the server sends until it closes; fails if it keeps the connection open.
std::string read_until_closed(tcp::socket& socket) {
    // Reads from the socket alone. Bytes that an earlier receive() left in its buffer are not seen
    // here, so callers that expect some put the buffer's content in front.
    std::string received;
    for (;;) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        // Waits up to 5 seconds for data or the end of the stream, so that the blocking read below
        // cannot hang the test. A timeout gives 0 and an error -1, and both count as a failure.
        if (::poll(&ready, 1, 5000) != 1) {
            ADD_FAILURE() << "connection still open";
            return received;
        }
        char chunk[4096];
        boost::system::error_code error;
        auto size = socket.read_some(asio::buffer(chunk), error);
        if (error) return received;  // end of stream or reset
        received.append(chunk, size);
    }
}

// Keeps the order and any repeated fields, so comparing two results also compares those.
std::vector<std::pair<std::string, std::string>> fields_of(const Response& response) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& entry : response) fields.emplace_back(entry.name_string(), entry.value());
    return fields;
}

TEST_F(HttpServerTest, RoutesByPathAndMethod) {
    struct Case {
        verb method;
        const char* target;
        status expected;
        const char* body;
        const char* allow;
    };
    // HEAD is in Allow although the routes are registered with get() alone. An unknown path gives
    // 404 for POST as well, so the path is decided before the method, and "/echo/" is a different
    // path from "/echo".
    const Case cases[] = {
        {verb::get, "/echo", status::ok, "/echo", nullptr},
        {verb::get, "/echo?a=1&b=%20x+y", status::ok, "/echo?a=1&b=%20x+y", nullptr},  // query passed through
        {verb::post, "/echo", status::method_not_allowed, "", "GET,HEAD"},
        {verb::delete_, "/echo?a=1", status::method_not_allowed, "", "GET,HEAD"},
        {verb::post, "/get-only?x", status::method_not_allowed, "", "GET,HEAD"},
        {verb::get, "/missing", status::not_found, "", nullptr},
        {verb::get, "/echo/", status::not_found, "", nullptr},
        {verb::get, "/", status::not_found, "", nullptr},
        {verb::post, "/missing", status::not_found, "", nullptr},
    };
    auto socket = connect();  // all on one keep-alive connection
    boost::beast::flat_buffer buffer;
    // As the connection is shared, an answer with a wrong length would also garble the one after
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + c.target);
        send(socket, c.method, c.target);
        auto response = receive(socket, buffer);
        EXPECT_EQ(response.result(), c.expected);
        EXPECT_EQ(response.body(), c.body);
        // Holds for empty bodies too: they announce "0" and do not leave the field out.
        EXPECT_EQ(response[field::content_length], std::to_string(response.body().size()));
        // A field that is absent reads as an empty string, which is what a null `allow` stands
        // for.
        EXPECT_EQ(response[field::allow], c.allow ? c.allow : "");
        EXPECT_EQ(response.count(field::server), 0u);
        if (!response.body().empty()) {
            EXPECT_EQ(response[field::content_type], "text/plain; charset=utf-8");
        }
    }
}

TEST_F(HttpServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
    auto socket = connect();
    boost::beast::flat_buffer buffer;
    send(socket, verb::get, "/echo");
    auto get = receive(socket, buffer);
    send(socket, verb::head, "/echo");
    auto head = receive(socket, buffer, true);
    EXPECT_EQ(head.result(), status::ok);
    // The comparison includes Content-Length, so HEAD has to announce the length of the body that
    // GET sent.
    EXPECT_EQ(fields_of(head), fields_of(get));
    // The length of "/echo", the body that GET receives.
    EXPECT_EQ(head[field::content_length], "5");
    // A handler that refuses HEAD answers 405 like the router does, with what is allowed.
    send(socket, verb::head, "/get-only");
    auto refused = receive(socket, buffer, true);
    EXPECT_EQ(refused.result(), status::method_not_allowed);
    EXPECT_EQ(refused[field::allow], "GET,HEAD");
    // The length of "GET only", the text of the handler's refusal, announced but not sent.
    EXPECT_EQ(refused[field::content_length], "8");
    // Had the server sent a body after the HEAD answer, it would be read as the next answer.
    send(socket, verb::get, "/echo?again", false);
    auto after = receive(socket, buffer);
    EXPECT_EQ(after.body(), "/echo?again");
    EXPECT_EQ(read_until_closed(socket), "");  // Connection: close is honoured
}

TEST_F(HttpServerTest, ClosesWithoutAnswerOnRequestsItDoesNotServe) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The header of 9000 bytes and the body of 5000 are meant to exceed the server's limits; if
    // those are raised, these sizes have to grow with them.
    const Case cases[] = {
        {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")},
        {"header over the limit",
         "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"body over the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b')},
        {"not HTTP", std::string("hello there\r\n\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = connect();
        boost::system::error_code ignored;  // the server may close before taking everything
        asio::write(socket, asio::buffer(c.bytes), ignored);
        // Not even an error response is sent. A reset counts as closed as well, which can happen
        // when a server closes with input still unread.
        EXPECT_EQ(read_until_closed(socket), "");
    }
}

TEST_F(HttpServerTest, UpgradeTakesTheSocketAfterTheResponse) {
    auto socket = connect();
    boost::beast::flat_buffer buffer;
    send(socket, verb::get, "/upgrade");
    auto response = receive(socket, buffer);
    EXPECT_EQ(response.result(), status::switching_protocols);
    EXPECT_EQ(response[field::upgrade], "test");
    // Reading the response may already have taken the line into the buffer, or it may still be on
    // its way, so both places are joined before comparing.
    auto rest = boost::beast::buffers_to_string(buffer.data()) + read_until_closed(socket);
    EXPECT_EQ(rest, "taken over\n");  // and nothing from the HTTP server after it
    auto received = taken.get_future();
    // The promise is set before the socket closes, so the value is normally there already; the
    // limit keeps a failure from blocking the test.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(received.get(), "");
}

// What the client sends right behind the upgrade request, in the same write (say a first
// frame), was read with the request; the Upgrade gets exactly those bytes, and nothing of
// a request answered before on the same connection.
TEST_F(HttpServerTest, UpgradeReceivesTheBytesReadPastTheRequest) {
    const std::string upgrade = "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n";
    // Ten bytes without a zero among them, so the literal is not cut short. The last two, 03 E8,
    // are the close code 1000. They are handed on as they are, not read as frames.
    const std::string frames = "\x89\x04ping\x88\x02\x03\xe8";  // the bytes of a Ping and a Close
    struct Case {
        const char* name;
        std::string before;  // a request answered first on the same connection
        std::string after;
    };
    const Case cases[] = {
        {"frames", "", frames},
        {"text that looks like a request", "", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"after a keep-alive request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", frames},
        {"nothing", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A promise can be set once and its future fetched once, so each case needs a new one. It
        // is replaced before connecting, when no upgrade is under way that could set it.
        taken = {};
        auto socket = connect();
        asio::write(socket, asio::buffer(c.before + upgrade + c.after));
        boost::beast::flat_buffer buffer;
        if (!c.before.empty()) {
            EXPECT_EQ(receive(socket, buffer).result(), status::ok);
        }
        EXPECT_EQ(receive(socket, buffer).result(), status::switching_protocols);
        auto received = taken.get_future();
        ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // Exactly what came behind the upgrade request: no byte of it or of the earlier request,
        // and text that looks like another request is not answered but passed on.
        EXPECT_EQ(received.get(), c.after);
        EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()) + read_until_closed(socket), "taken over\n");
    }
}

TEST_F(HttpServerTest, BindReportsWhyItFailed) {
    struct Case {
        std::string bind;
        std::string error;  // empty: binds
    };
    // The fixture's own server is listening on this port, which makes a second bind fail with
    // error 98, Linux's number for an address in use.
    auto taken_port = std::to_string(port);
    const Case cases[] = {
        {"127.0.0.1:0", ""},
        {"[::1]:0", ""},
        {"localhost:0", ""},
        {"127.0.0.1:" + taken_port, "Address already in use (os error 98)"},
        {"", "invalid socket address"},
        {"nocolon", "invalid socket address"},
        {"127.0.0.1:65536", "invalid socket address"},
        {":9002", "invalid socket address"},
        {"no-such-host.invalid:9002", "could not resolve to any address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        // bind_listener is a coroutine and needs the server's thread to run it. A listener that
        // did bind is closed at the end of its round.
        auto listener = run(bind_listener(c.bind));
        // The address as given comes first, so that the log names the listener that failed.
        EXPECT_EQ(listener.has_value() ? "" : listener.error().message, c.error.empty() ? "" : c.bind + ": " + c.error);
    }
}

TEST(SocketAddress, ReadsHostAndPortOrNothing) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    using HostPort = std::pair<std::string, std::uint16_t>;
    // Ports go from 0 to 65535 and consist of digits alone, so signs, blanks and hex are refused.
    // Brackets are taken off the host, and an empty host is refused with or without them. "[::1]"
    // has no port: what follows its last colon is "1]", which is not a number.
    const Case cases[] = {
        {"127.0.0.1:9002", HostPort{"127.0.0.1", 9002}},
        {"0.0.0.0:0", HostPort{"0.0.0.0", 0}},
        {"[::1]:65535", HostPort{"::1", 65535}},
        {"::1:80", HostPort{"::1", 80}},  // split at the last colon
        {"localhost:7410", HostPort{"localhost", 7410}},
        {"no-such-host.invalid:1", HostPort{"no-such-host.invalid", 1}},  // looked up only when binding
        {"127.0.0.1:99999", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"localhost7410", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:+1", std::nullopt},
        {"127.0.0.1: 80", std::nullopt},
        {"127.0.0.1:80 ", std::nullopt},
        {"127.0.0.1:0x50", std::nullopt},
        {":9002", std::nullopt},
        {"[]:9002", std::nullopt},
        {"[::1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_socket_address(c.text);
        // Asserted first, so that the expected pair is dereferenced only when there is one.
        ASSERT_EQ(address.has_value(), c.expected.has_value());
        if (address) {
            EXPECT_EQ(HostPort(std::string(address->host), address->port), *c.expected);
        }
    }
}

TEST(RequestTarget, SplitsAtTheFirstQuestionMark) {
    // Nothing is decoded: "%3F" stays as it is and does not split, and a second question mark
    // belongs to the query. A target ending in "?" gives the same result as one without it.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"/subscribe", "/subscribe", ""},
        {"/subscribe?", "/subscribe", ""},
        {"/subscribe?a=1?b=2", "/subscribe", "a=1?b=2"},
        {"/?%3F", "/", "%3F"},
        {"", "", ""},
    };
    for (const auto& [target, path, query] : cases) {
        EXPECT_EQ(path_of(target), path) << target;
        EXPECT_EQ(query_of(target), query) << target;
    }
}

}  // namespace
}  // namespace tarnwheel::http
