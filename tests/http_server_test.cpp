#include "server/http/http_server.hpp"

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
#include <string>
#include <thread>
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

// Writes one line after the response, then closes: proves who owns the socket.
struct EchoUpgrade : Upgrade {
    explicit EchoUpgrade(std::promise<void>& taken) : taken(taken) {}
    void take_over(tcp::socket socket) override {
        asio::write(socket, asio::buffer(std::string_view("taken over\n")));
        taken.set_value();
    }
    std::promise<void>& taken;
};

// A server on 127.0.0.1 with an ephemeral port, run by one thread.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner = std::thread([this] { io.run(); });
        auto router = std::make_shared<Router>();
        router->get("/echo", [](const Request& request) {
            return Reply{text_response(status::ok, std::string(request.target()), request)};
        });
        router->get("/upgrade", [this](const Request& request) {
            Response response{status::switching_protocols, request.version()};
            response.set(field::connection, "upgrade");
            response.set(field::upgrade, "test");
            return Reply{std::move(response), std::make_unique<EchoUpgrade>(taken)};
        });
        auto listener = run(bind_listener("127.0.0.1:0"));
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        port = listener->local_endpoint().port();
        asio::co_spawn(io, serve(std::move(*listener), router, logging::target_main), asio::detached);
    }

    void TearDown() override {
        io.stop();
        runner.join();
    }

    // Runs a task on the server's thread and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(io, fulfil(std::move(task), done), asio::detached);
        return result.get();
    }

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
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::uint16_t port = 0;
    std::promise<void> taken;
    asio::io_context client_io;
};

void send(tcp::socket& socket, verb method, std::string target, bool keep_alive = true) {
    beast_http::request<beast_http::empty_body> request{method, target, 11};
    request.set(field::host, "localhost");
    request.keep_alive(keep_alive);
    beast_http::write(socket, request);
}

Response receive(tcp::socket& socket, boost::beast::flat_buffer& buffer, bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(head);  // a HEAD answer announces a length but carries no body
    beast_http::read(socket, buffer, parser);
    return parser.release();
}

// Everything the server sends until it closes; fails if it keeps the connection open.
std::string read_until_closed(tcp::socket& socket) {
    std::string received;
    for (;;) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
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
    const Case cases[] = {
        {verb::get, "/echo", status::ok, "/echo", nullptr},
        {verb::get, "/echo?a=1&b=%20x+y", status::ok, "/echo?a=1&b=%20x+y", nullptr},  // query passed through
        {verb::post, "/echo", status::method_not_allowed, "", "GET,HEAD"},
        {verb::delete_, "/echo?a=1", status::method_not_allowed, "", "GET,HEAD"},
        {verb::get, "/missing", status::not_found, "", nullptr},
        {verb::get, "/echo/", status::not_found, "", nullptr},
        {verb::get, "/", status::not_found, "", nullptr},
        {verb::post, "/missing", status::not_found, "", nullptr},
    };
    auto socket = connect();  // all on one keep-alive connection
    boost::beast::flat_buffer buffer;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + c.target);
        send(socket, c.method, c.target);
        auto response = receive(socket, buffer);
        EXPECT_EQ(response.result(), c.expected);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response[field::content_length], std::to_string(response.body().size()));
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
    EXPECT_EQ(fields_of(head), fields_of(get));
    EXPECT_EQ(head[field::content_length], "5");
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
    auto rest = boost::beast::buffers_to_string(buffer.data()) + read_until_closed(socket);
    EXPECT_EQ(rest, "taken over\n");  // and nothing from the HTTP server after it
    EXPECT_EQ(taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(HttpServerTest, BindReportsWhyItFailed) {
    struct Case {
        std::string bind;
        std::string error;  // empty: binds
    };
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
        auto listener = run(bind_listener(c.bind));
        EXPECT_EQ(listener.has_value() ? "" : listener.error().message, c.error);
    }
}

}  // namespace
}  // namespace tarnwheel::http
