/*
 * Checks the server's metrics from two sides: the text the global registry encodes, and the HTTP
 * endpoint that serves it. The registry test sets values through the metric accessors, compares
 * the whole exposition and has promtool lint it. The endpoint tests share a fixture that runs the
 * metrics task on a background thread while the test body acts as a blocking client or waits on
 * the task's future. Endpoint and tests live in one process, so a scraped body can be compared
 * directly with the registry. Standard output is captured throughout, because the log lines are
 * part of what is checked.
 */
#include "server/exposition/metrics_endpoint.hpp"

#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"
#include "server/metrics/prometheus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using beast_http::field;
using beast_http::status;
using beast_http::verb;

// The exit status is the value `pclose` returns, a wait status in which 0 means promtool ran and
// exited with 0, or -1 if the pipe could not be opened.
struct PromtoolVerdict {
    int exit_status;
    std::string output;
};

// Feeds an exposition to `promtool check metrics`, which parses and lints it.
PromtoolVerdict promtool_check(const std::string& exposition) {
    const std::string path = ::testing::TempDir() + "exposition.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // promtool opens the file.
    std::ofstream(path) << exposition;
    // With `2>&1` complaints on standard error arrive in the same pipe, so an empty output means
    // promtool had nothing to say on either stream.
    FILE* promtool = ::popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
    if (promtool == nullptr) return {-1, "cannot start promtool"};
    std::string output;
    // The pipe is drained until `fread` returns 0, and only then closed: `pclose` waits for
    // promtool, which could otherwise still be writing.
    char chunk[512];
    while (auto size = std::fread(chunk, 1, sizeof chunk, promtool)) output.append(chunk, size);
    return {::pclose(promtool), output};
}

// This is the only test of the program that changes metric values, so the families it
// finds are exactly the ones it has touched.
TEST(ServerMetrics, ExpositionOfTheServerMetrics) {
    auto& registry = prometheus::Registry::global();

    // The translator link starts first: its gauge is the only family until subscribers come.
    metrics::translator_connected().set(1);
    // Only the touched family appears: one that no accessor has asked for yet has no HELP or TYPE
    // lines either.
    EXPECT_EQ(registry.encode(),
              "# HELP tarnwheel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
              "# TYPE tarnwheel_server_translator_connected gauge\n"
              "tarnwheel_server_translator_connected 1\n");

    // Raised here and lowered again below, so the gauge ends at 0 but keeps its family in the
    // output, while the opened counter stays at 1.
    metrics::subscribers_connected().inc();
    metrics::subscribers_opened().inc();
    // Opened and rejected connections are one family told apart by the `outcome` label, so they
    // share one HELP and TYPE pair.
    metrics::subscribers_rejected_capacity().add(2);
    metrics::events_sent(true).inc();
    metrics::bytes_sent(true).add(321);
    metrics::events_sent(false).add(4);
    metrics::bytes_sent(false).add(1000);
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts(SessionEndReason::lagged).inc();
    metrics::subscriber_dropouts(SessionEndReason::send_error).inc();
    metrics::max_subscribers().set(5000);
    metrics::translator_events().add(7);
    // A ten-digit value shows that gauges are written out in full digits, not rounded or put in
    // exponent form.
    metrics::translator_last_event_timestamp().set(1767225600);

    // The output is ordered by name, not by first use: the translator gauge was touched first but
    // comes near the end, and `compressed="false"` precedes `"true"` although true was counted
    // first.
    auto exposition = registry.encode();
    EXPECT_EQ(exposition,
              "# HELP tarnwheel_server_bytes_sent_total Bytes written to subscribers (post-compression)\n"
              "# TYPE tarnwheel_server_bytes_sent_total counter\n"
              "tarnwheel_server_bytes_sent_total{compressed=\"false\"} 1000\n"
              "tarnwheel_server_bytes_sent_total{compressed=\"true\"} 321\n"
              "# HELP tarnwheel_server_events_sent_total Events sent to subscribers\n"
              "# TYPE tarnwheel_server_events_sent_total counter\n"
              "tarnwheel_server_events_sent_total{compressed=\"false\"} 4\n"
              "tarnwheel_server_events_sent_total{compressed=\"true\"} 1\n"
              "# HELP tarnwheel_server_max_subscribers Configured subscriber capacity (max_subscribers)\n"
              "# TYPE tarnwheel_server_max_subscribers gauge\n"
              "tarnwheel_server_max_subscribers 5000\n"
              "# HELP tarnwheel_server_subscriber_dropouts_total Subscribers disconnected by reason\n"
              "# TYPE tarnwheel_server_subscriber_dropouts_total counter\n"
              "tarnwheel_server_subscriber_dropouts_total{reason=\"lagged\"} 1\n"
              "tarnwheel_server_subscriber_dropouts_total{reason=\"send_error\"} 1\n"
              "# HELP tarnwheel_server_subscribers_connected Currently-connected WS subscribers\n"
              "# TYPE tarnwheel_server_subscribers_connected gauge\n"
              "tarnwheel_server_subscribers_connected 0\n"
              "# HELP tarnwheel_server_subscribers_total Lifetime count of subscriber connections\n"
              "# TYPE tarnwheel_server_subscribers_total counter\n"
              "tarnwheel_server_subscribers_total{outcome=\"opened\"} 1\n"
              "tarnwheel_server_subscribers_total{outcome=\"rejected_capacity\"} 2\n"
              "# HELP tarnwheel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
              "# TYPE tarnwheel_server_translator_connected gauge\n"
              "tarnwheel_server_translator_connected 1\n"
              "# HELP tarnwheel_server_translator_events_total Events received from the translator\n"
              "# TYPE tarnwheel_server_translator_events_total counter\n"
              "tarnwheel_server_translator_events_total 7\n"
              "# HELP tarnwheel_server_translator_last_event_timestamp_seconds Unix time of the last event "
              "received from the translator\n"
              "# TYPE tarnwheel_server_translator_last_event_timestamp_seconds gauge\n"
              "tarnwheel_server_translator_last_event_timestamp_seconds 1767225600\n");

    auto verdict = promtool_check(exposition);
    EXPECT_EQ(verdict.exit_status, 0) << verdict.output;
    EXPECT_EQ(verdict.output, "");
}

// The metrics task on an address of its own, run by one thread, with its log lines
// captured from standard output.
class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static's initializer runs the install once per process, however many tests use the
        // fixture; the comma expression only gives it a value to store.
        static const bool logging_installed = (logging::install("info", "json"), true);
        (void)logging_installed;
        ::testing::internal::CaptureStdout();
        // The loop starts before any task exists and is kept running by the `work` guard.
        runner = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        // The guard and a task that is still serving would both keep `run()` from returning, so
        // the loop has to be stopped before the join.
        io.stop();
        runner.join();
        captured_log();  // ends the capture even when a test stopped early
    }

    // Standard output since SetUp; the capture ends at the first call.
    const std::string& captured_log() {
        // googletest allows one read per capture, so the text is kept in `log` and later calls,
        // including the one in `TearDown`, return that copy.
        if (capturing) log = ::testing::internal::GetCapturedStdout();
        capturing = false;
        return log;
    }

    // A port that was free a moment ago.
    static std::uint16_t free_port() {
        // Binding to port 0 lets the system pick the port. The number is read before `probe` is
        // destroyed, which releases the port for the endpoint to bind; the caller needs it in
        // advance to know where to connect.
        asio::io_context scratch;
        tcp::acceptor probe(scratch, {asio::ip::address_v4::loopback(), 0});
        return probe.local_endpoint().port();
    }

    // Runs the metrics task on the fixture's thread and hands its result to the test thread
    // through the future. Each place is allocated separately so that its address stays the same
    // when a later call grows the vector.
    std::future<TaskResult> start(std::string bind) {
        places.push_back(std::make_unique<http::ListenerPlace>(http::ListenerPlace{std::move(bind)}));
        return asio::co_spawn(io, run_metrics(*places.back()), asio::use_future);
    }

    std::vector<std::unique_ptr<http::ListenerPlace>> places;  // outlive the tasks: declared before the loop
    asio::io_context io;
    // Without outstanding work `run()` would return at once, and tasks spawned afterwards would
    // never execute.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    bool capturing = true;
    std::string log;
};

TEST_F(MetricsEndpointTest, AnswersScrapes) {
    auto port = free_port();
    auto task = start("127.0.0.1:" + std::to_string(port));

    asio::io_context client_io;
    tcp::socket socket(client_io);
    // Starts out as an error so that the loop below makes its first attempt.
    boost::system::error_code refused = asio::error::connection_refused;
    // The task binds on another thread, so early attempts may be refused. With 200 attempts and 10
    // ms before each but the first, the wait is about 2 seconds at most, plus the time spent
    // connecting.
    for (int attempt = 0; refused && attempt < 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A socket whose connect failed is not reused: closing it makes `connect` open a fresh
        // one. On the first pass there is nothing to close.
        socket.close();
        socket.connect({asio::ip::address_v4::loopback(), port}, refused);
    }
    ASSERT_FALSE(refused) << refused.message();

    // Shared by all exchanges because a read may take in bytes beyond the current response. They
    // all use one connection, so the endpoint must keep it open even after answering 405 or 404.
    boost::beast::flat_buffer buffer;
    auto exchange = [&](verb method, const char* target) {
        beast_http::request<beast_http::empty_body> request{method, target, 11};
        request.set(field::host, "localhost");
        beast_http::write(socket, request);
        beast_http::response_parser<beast_http::string_body> parser;
        // A HEAD response announces a Content-Length but sends no body; without this the parser
        // would wait for bytes that never come.
        parser.skip(method == verb::head);
        beast_http::read(socket, buffer, parser);
        return parser.release();
    };

    auto get = exchange(verb::get, "/metrics");
    EXPECT_EQ(get.result(), status::ok);
    EXPECT_EQ(get[field::content_type], "text/plain; version=0.0.4");
    // Compared with the registry as it is now rather than with fixed text, so the result does not
    // depend on whether the registry test ran earlier in this process.
    EXPECT_EQ(get.body(), prometheus::Registry::global().encode());

    auto head = exchange(verb::head, "/metrics");
    EXPECT_EQ(head.result(), status::ok);
    EXPECT_EQ(head[field::content_type], "text/plain; version=0.0.4");
    // HEAD must announce the length of the body that GET would send, even though its own body is
    // empty.
    EXPECT_EQ(head[field::content_length], get[field::content_length]);
    EXPECT_EQ(head.body(), "");

    auto post = exchange(verb::post, "/metrics");
    EXPECT_EQ(post.result(), status::method_not_allowed);
    EXPECT_EQ(post[field::allow], "GET,HEAD");
    EXPECT_EQ(post.body(), "");

    auto root = exchange(verb::get, "/");
    EXPECT_EQ(root.result(), status::not_found);
    EXPECT_EQ(root.body(), "");

    EXPECT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still serving

    // Read only after the exchanges, since this call ends the capture.
    const auto& log = captured_log();
    EXPECT_NE(log.find("\"metrics endpoint listening\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"bind\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << log;
}

TEST_F(MetricsEndpointTest, EndsWithTheBindError) {
    // Holds the port for the whole test, so the endpoint's own bind to it must fail.
    tcp::acceptor occupant(io, {asio::ip::address_v4::loopback(), 0});
    const std::string in_use = "127.0.0.1:" + std::to_string(occupant.local_endpoint().port());
    for (const auto& [bind, error] : {std::pair<std::string, std::string>{in_use, in_use + ": Address already in use (os error 98)"},
                                      {"", ": invalid socket address"}}) {
        // Waits for the task to finish, which it does only because the bind fails; a task that
        // went on serving would block the test here.
        auto result = start(bind).get();
        ASSERT_TRUE(result.has_error()) << bind;
        EXPECT_EQ(result.error().message, error);
    }
    EXPECT_EQ(captured_log(), "");  // failed before its first log line
}

}  // namespace
}  // namespace tarnwheel
