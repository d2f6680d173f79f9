// The command-line subscriber against the real server, fed by the translator simulator
// replaying a small fixed set of events (or generating them, for a server keeping a history),
// and against stand-in servers for what the real one does not do on demand.
#include "core/event_json.hpp"
#include "server/compression/compression.hpp"
#include "tests/support/process.hpp"
#include "tools/tail/event_time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarnwheel::test::Process;
using namespace std::chrono_literals;

// What the simulator replays, in a loop: three accounts, two collections, all three kinds,
// and a delete without a record.
const std::vector<std::string> replayed = {
    R"({"did":"did:example:alice","time_us":1725516665333808,"kind":"commit","commit":{"rev":"3l3f6nzl3cv2s","operation":"create","collection":"net.example.feed.post","rkey":"3l3f6nzkrk22s","record":{"$type":"net.example.feed.post","createdAt":"2024-09-05T06:11:04.870Z","langs":["en"],"text":"Hello, {subscribers}: \"quoted\", [bracketed]"},"cid":"bafyreibiqhxzkmv7wqfmbzmemgqcmdbpxcgcvfvntoahnzk3g3xgaj3ywi"}})",
    R"({"did":"did:example:bob","time_us":1725516665333809,"kind":"commit","commit":{"rev":"3l3f6nzl3cv2t","operation":"create","collection":"net.example.feed.like","rkey":"3l3f6nzkrk22t","record":{"$type":"net.example.feed.like","createdAt":"2024-09-05T06:11:05.000Z","subject":{"cid":"bafyreibiqhxzkmv7wqfmbzmemgqcmdbpxcgcvfvntoahnzk3g3xgaj3ywi","uri":"at://did:example:alice/net.example.feed.post/3l3f6nzkrk22s"}},"cid":"bafyreibiqhxzkmv7wqfmbzmemgqcmdbpxcgcvfvntoahnzk3g3xgaj3ywj"}})",
    R"({"did":"did:example:carol","time_us":1725911162329308,"kind":"identity","identity":{"did":"did:example:carol","handle":"carol.example.com","seq":1409752997,"time":"2024-09-05T06:11:04.870Z"}})",
    R"({"did":"did:example:alice","time_us":1725911162329309,"kind":"account","account":{"active":true,"did":"did:example:alice","seq":1409752998,"time":"2024-09-05T06:11:04.871Z"}})",
    R"({"did":"did:example:bob","time_us":1725911162329310,"kind":"commit","commit":{"rev":"3l3f6nzl3cv2u","operation":"delete","collection":"net.example.feed.post","rkey":"3l3f6nzkrk22u"}})",
};

// The text subscribers receive for replayed[i].
std::string delivered(std::size_t i) {
    // Goes through decode and encode instead of using the literal, because the encoder orders
    // members its own way: in the identity event the literal starts with "did", the delivered text
    // with "seq".
    auto event = tarnwheel::decode_event(replayed.at(i));
    // ASSERT_TRUE needs a function returning void, so this is an EXPECT.
    EXPECT_TRUE(event) << replayed.at(i);
    return tarnwheel::encode_event(*event);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, and an unfinished last line counts as one: "a\nb\n" and
    // "a\nb" both give two.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 lets the system pick. The acceptor closes on return, so the caller can bind the port,
    // or use it as one where nothing listens.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Pumps the process's output until `done` holds or the time is up.
bool wait_until(Process& process, const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Checked after `done`, so a condition that already holds succeeds whatever the time.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The text is one no process here prints, so the call serves to collect output for up to
        // 50 ms before `done` is asked again.
        process.wait_for_output("\x01never\x01", 50ms);
    }
    return true;
}

// The value of one sample in the server's metrics, 0 when absent.
std::uint64_t metric(std::uint16_t port, const std::string& sample) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // With "Connection: close" the server ends the connection after its answer, which lets the
    // read below run to the end without parsing a length.
    asio::write(socket, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string response;
    boost::system::error_code ignored;
    // End of stream is the expected outcome and arrives as an error code, so the code is dropped.
    asio::read(socket, asio::dynamic_buffer(response), ignored);
    // The newline and the space around the name pin it to a whole sample at the start of a line; a
    // longer name that begins the same way does not match.
    const auto at = response.find("\n" + sample + " ");
    if (at == std::string::npos) return 0;
    // Skips the newline, the name and the space, 2 characters more than the name; stoull stops at
    // the end of the digits.
    return std::stoull(response.substr(at + sample.size() + 2));
}

// One simulator and one server serve all tests of this fixture, since starting them for each test
// would cost time. The members are therefore static, and a test that stops the server must start
// it again before it ends. The port stays the same over a restart, so url() remains valid.
class TailTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("tarnwheel-tail-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        {
            // The inner scope closes the file, and so flushes it, before the simulator starts and
            // reads it.
            std::ofstream replay(dir_ / "replay.jsonl");
            for (const auto& line : replayed) replay << line << '\n';
        }
        port_ = free_port();
        // The unnamed stream is destroyed at the end of this statement, so the configuration is on
        // disk before the server is started.
        std::ofstream(dir_ / "config.toml") << "[server]\nipc_socket_path = \"" << (dir_ / "translator.sock").string()
                                            << "\"\nws_bind = \"127.0.0.1:" << port_
                                            << "\"\n[server.metrics]\nbind = \"127.0.0.1:0\"\n";
        // The simulator owns the translator's end of the socket named in the server's
        // configuration. It runs on when a test restarts the server, so the new server finds its
        // event source again.
        sim_ = std::make_unique<Process>(std::vector<std::string>{TRANSLATOR_SIM_BIN, "serve", "--socket",
                                                                  (dir_ / "translator.sock").string(), "--rate", "200",
                                                                  "--replay", (dir_ / "replay.jsonl").string()});
        start_server();
    }

    static void TearDownTestSuite() {
        // Resetting a pointer kills and reaps the process. The server goes before the simulator it
        // is connected to, and both go before the directory that holds their socket is removed.
        server_.reset();
        sim_.reset();
        fs::remove_all(dir_);
    }

    static void start_server() {
        // TARNWHEEL_LOG is removed and NO_COLOR set, so that the environment the tests run in does
        // not decide how the log lines awaited below look.
        server_ = std::make_unique<Process>(
            std::vector<std::string>{TARNWHEEL_SERVER_BIN, "--config", (dir_ / "config.toml").string()},
            std::vector<std::string>{"NO_COLOR=1", "TARNWHEEL_LOG"});
        // The two lines may come in either order, because wait_for_output searches everything
        // collected so far. After both, the server accepts subscribers and has its source of
        // events.
        ASSERT_TRUE(server_->wait_for_output("WS server listening", 20s)) << server_->out();
        ASSERT_TRUE(server_->wait_for_output("connected to translator", 20s)) << server_->out();
    }

    static void stop_server() {
        server_->signal(SIGINT);
        // The server must exit by itself with 0 on SIGINT; had the signal killed it, the status
        // would be -2.
        ASSERT_EQ(server_->wait(), 0);
        // Until start_server() runs again `server_` is null and must not be used.
        server_.reset();
    }

    static std::string url(const std::string& query = "") {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/subscribe" + query;
    }

    static Process tail(std::vector<std::string> args) {
        args.insert(args.begin(), TARNWHEEL_TAIL_BIN);
        // A Process can be neither copied nor moved; returning it directly like this constructs it
        // in the caller's variable.
        return Process(args);
    }

    static inline fs::path dir_;
    static inline std::uint16_t port_ = 0;
    static inline std::unique_ptr<Process> sim_;
    static inline std::unique_ptr<Process> server_;
};

TEST_F(TailTest, PrintsEachSelectedEventAsTheJsonLineTheServerSent) {
    struct Case {
        std::vector<std::string> args;
        std::set<std::size_t> selected;  // indexes into `replayed`
    };
    // A collection filter also drops identity and account events. In the last case event 2 is from
    // carol, who is on the DID list, but it has no collection, so event 4 alone remains.
    const std::vector<Case> cases = {
        {{}, {0, 1, 2, 3, 4}},
        {{"--no-compress"}, {0, 1, 2, 3, 4}},
        {{"--collections", "net.example.feed.post"}, {0, 4}},
        {{"--collections", "net.example.feed.like,net.example.feed.post", "--no-compress"}, {0, 1, 4}},
        {{"--dids", "did:example:alice"}, {0, 3}},
        {{"--collections", "net.example.feed.post", "--dids", "did:example:bob,did:example:carol"}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::set<std::string> expected;
        for (auto i : c.selected) expected.insert(delivered(i));
        // Without the dictionary the subscriber asks for text.
        const bool compressed = TARNWHEEL_WITH_DICTIONARY &&
                                std::find(c.args.begin(), c.args.end(), "--no-compress") == c.args.end();
        const std::string counter = std::string("tarnwheel_server_events_sent_total{compressed=\"") +
                                    (compressed ? "true" : "false") + "\"}";
        // The server is shared with other tests and cases, so its counter is compared with its
        // value before this run, not with zero.
        const auto sent_before = metric(port_, counter);

        // The simulator repeats its five events in a loop, so a run of twice the selection plus
        // one holds each selected event wherever it starts: 11 lines for five events, 3 for one.
        const std::size_t count = 2 * c.selected.size() + 1;  // every selected event, some twice
        auto args = c.args;
        args.insert(args.end(), {url(), "--count", std::to_string(count)});
        auto run = tail(args);
        ASSERT_EQ(run.wait(20s), 0) << run.err();

        const auto lines = lines_of(run.out());
        ASSERT_EQ(lines.size(), count) << run.out();
        // Compared as sets, because the subscriber may join in the middle of a round and the
        // repeats have to collapse.
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
        // A run that ends by reaching its count has nothing to report.
        EXPECT_EQ(run.err(), "");
        // At least, not exactly: the server can send further events before it learns that the
        // subscriber has left. The label in the counter proves which form was really sent, which
        // the printed lines cannot show.
        EXPECT_GE(metric(port_, counter) - sent_before, count);
    }
}

TEST_F(TailTest, PrettyOutputIndentsTheSameEvent) {
    // carol has one event in the loop, so the filter makes the single line predictable.
    auto run = tail({url(), "--count", "1", "--dids", "did:example:carol", "--pretty"});
    ASSERT_EQ(run.wait(20s), 0) << run.err();
    // Same member order as the compact line, with one newline after the closing brace.
    EXPECT_EQ(run.out(),
              "{\n"
              "  \"did\": \"did:example:carol\",\n"
              "  \"time_us\": 1725911162329308,\n"
              "  \"kind\": \"identity\",\n"
              "  \"identity\": {\n"
              "    \"seq\": 1409752997,\n"
              "    \"did\": \"did:example:carol\",\n"
              "    \"time\": \"2024-09-05T06:11:04.870Z\",\n"
              "    \"handle\": \"carol.example.com\"\n"
              "  }\n"
              "}\n");
}

TEST_F(TailTest, StatsLineReportsRatesOnStandardErrorInsteadOfEvents) {
    auto run = tail({url(), "--stats", "--count", "400"});
    ASSERT_EQ(run.wait(20s), 0) << run.err();
    // With --stats no event may reach standard output.
    EXPECT_EQ(run.out(), "");
    const auto lines = lines_of(run.err());
    ASSERT_FALSE(lines.empty());
    const std::regex line(R"(events ([0-9]+) \| ([0-9.]+) ev/s \| ([0-9.]+) KiB/s \| ratio ([0-9.]+))");
    // regex_match needs the whole line to fit, so stray text before or after the numbers fails.
    std::smatch last;
    ASSERT_TRUE(std::regex_match(lines.back(), last, line)) << run.err();
    // The last line has to be a final report with the full count, not one printed part of the way
    // through.
    EXPECT_EQ(last[1], "400");
    const double ratio = std::stod(last[4]);
    if (TARNWHEEL_WITH_DICTIONARY) {
        // The exact ratio depends on the events, so the bounds are loose: clearly smaller than the
        // text, but not close to nothing.
        EXPECT_GT(ratio, 0.05);
        EXPECT_LT(ratio, 0.9);
    } else {
        // Uncompressed messages are as long as their text.
        EXPECT_EQ(ratio, 1.0);
    }
}

TEST_F(TailTest, FailuresBeforeTheFirstEventAreReportedAndFinal) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 1 is for a server that refuses or cannot be reached, status 2 for a URL or options
    // that are wrong before any connection. free_port() supplies a port with no listener, which
    // gives "Connection refused".
    const std::vector<Case> cases = {
        {{url("?cursor=abc")},
         1,
         "tarnwheel-tail: subscribe refused: 400 Bad Request: Failed to deserialize query string: invalid digit "
         "found in string\n"},
        {{"ws://127.0.0.1:" + std::to_string(port_) + "/elsewhere"}, 1, "tarnwheel-tail: subscribe refused: 404 Not Found: \n"},
        {{"--port", std::to_string(free_port())}, 1, "Connection refused\n"},
        {{"http://127.0.0.1/subscribe"}, 2, "tarnwheel-tail: the URL must start with ws:// or wss://"},
        {{url(), "--host", "127.0.0.1"}, 2, "excludes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto run = tail(c.args);
        // An exit within the time shows that the subscriber gave up: a loss after the first event
        // leads to reconnecting instead, as the next test shows.
        ASSERT_EQ(run.wait(20s), c.status) << run.err();
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        EXPECT_EQ(run.out(), "");
    }
}

TEST_F(TailTest, ReconnectsAfterTheServerRestartsAndStopsCleanlyOnSigint) {
    auto run = tail({url(), "--no-compress"});
    // Ten lines prove that events are flowing, so the stop that follows is a lost connection and
    // not a failed first attempt.
    ASSERT_TRUE(wait_until(run, [&] { return lines_of(run.out()).size() >= 10; })) << run.err();

    stop_server();
    ASSERT_TRUE(wait_until(run, [&] { return run.err().find("reconnecting in") != std::string::npos; })) << run.err();
    EXPECT_NE(run.err().find("tarnwheel-tail: connection lost"), std::string::npos) << run.err();
    // Counted once the loss has been reported, as the base for the ten further lines awaited after
    // the restart.
    const auto before_restart = lines_of(run.out()).size();

    // Same port and configuration as before, so the subscriber's own retry reaches the new server.
    start_server();
    ASSERT_TRUE(wait_until(run, [&] { return lines_of(run.out()).size() >= before_restart + 10; })) << run.err();
    EXPECT_NE(run.err().find("tarnwheel-tail: reconnected to " + url()), std::string::npos) << run.err();

    // The server answers the Close at once, so the exit does not wait for the close bound.
    const auto stop_at = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(5s), 0) << run.err();
    // Measured from the signal until the exit was collected; the 5 s above just keep the test from
    // hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
    // Covers the lines from both connections and the last one before the signal: none may start in
    // the middle of an event.
    for (const auto& line : lines_of(run.out())) {
        EXPECT_TRUE(line.starts_with("{\"did\":\"did:example:")) << line;
    }
    // The session ended on the client's Close.
    ASSERT_TRUE(server_->wait_for_output("subscriber disconnected", 10s)) << server_->out();
}

// A server keeping a history replays what followed --cursor: the events a live subscriber
// received after the one whose time_us is given, whether they come as text or compressed.
TEST(TailHistoryTest, CursorStartsRightAfterTheGivenEvent) {
    // This test has its own directory, port and server, because the fixture's configuration sets
    // no history_events.
    const fs::path dir = fs::temp_directory_path() / ("tarnwheel-tail-history-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::uint16_t port = free_port();
    std::ofstream(dir / "config.toml") << "[server]\nipc_socket_path = \"" << (dir / "translator.sock").string()
                                       << "\"\nws_bind = \"127.0.0.1:" << port
                                       << "\"\nhistory_events = 10000\n[server.metrics]\nbind = \"127.0.0.1:0\"\n";
    {
        // Without --replay the simulator generates its events instead of looping over the fixed
        // five, so times do not start over. The surrounding block ends these processes before the
        // directory is removed.
        Process sim({TRANSLATOR_SIM_BIN, "serve", "--socket", (dir / "translator.sock").string(), "--rate", "200"});
        Process server({TARNWHEEL_SERVER_BIN, "--config", (dir / "config.toml").string()},
                       {"NO_COLOR=1", "TARNWHEEL_LOG"});
        ASSERT_TRUE(server.wait_for_output("connected to translator", 20s)) << server.out();
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/subscribe";

        // Taken as text, the 40 lines of this run are the reference for what the history must
        // replay.
        Process live({TARNWHEEL_TAIL_BIN, url, "--no-compress", "--count", "40"});
        ASSERT_EQ(live.wait(20s), 0) << live.err();
        const auto received = lines_of(live.out());
        ASSERT_EQ(received.size(), 40u);
        // The tenth line supplies the cursor, which leaves 30 later lines to choose the ten
        // expected ones from.
        const auto cursor = tarnwheel::tail::event_time_us(received.at(9));
        ASSERT_TRUE(cursor) << received.at(9);
        // Events that share the cursor's time stamp count as received.
        std::vector<std::string> expected;
        for (const auto& line : received) {
            // Strictly greater, so an event with the cursor's own time is left out even when it
            // came after the tenth line. The size check stops at the first ten that qualify.
            if (*tarnwheel::tail::event_time_us(line) > *cursor && expected.size() < 10) expected.push_back(line);
        }
        // Guards the comparison below: with many equal time stamps fewer than ten could have
        // qualified.
        ASSERT_EQ(expected.size(), 10u);

        // Has no --no-compress, so with the dictionary these events arrive compressed, and the
        // printed lines must still equal those received as text.
        Process resumed({TARNWHEEL_TAIL_BIN, url, "--cursor", std::to_string(*cursor), "--count", "10"});
        ASSERT_EQ(resumed.wait(20s), 0) << resumed.err();
        // Compared in order, so a gap, a repeat or a swap at the start of the replay fails.
        EXPECT_EQ(lines_of(resumed.out()), expected);
        EXPECT_EQ(resumed.err(), "");
    }
    fs::remove_all(dir);
}

// A connection that drops, before any event and after two: each time the subscriber comes back
// asking for what followed the last event it received (with --cursor's until the first event),
// its time_us read from the event itself, whether it came as text or compressed.
TEST(TailResumeTest, ReconnectionResumesAfterTheLastEventReceived) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    for (const bool compressed : {false, true}) {
        if (compressed && !TARNWHEEL_WITH_DICTIONARY) continue;
        SCOPED_TRACE(compressed ? "compressed" : "text");
        asio::io_context io;
        // Already listening before the subscriber starts, so its first connection is queued even
        // though the coroutine accepts it later.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/subscribe";
        // The count equals the events sent over the three connections, 0 + 2 + 1, so the
        // subscriber leaves on its own after the last.
        std::vector<std::string> args = {TARNWHEEL_TAIL_BIN, url, "--cursor", "5", "--count", "3"};
        if (!compressed) args.push_back("--no-compress");
        Process run(args);

        // Indexes into `replayed` sent on each connection; all but the last then drop it.
        const std::vector<std::vector<std::size_t>> sessions = {{}, {2, 3}, {4}};
        std::vector<std::string> targets;
        // The coroutine uses the captured locals by reference; they and the lambda stay alive
        // because io.run_for() below runs it within this scope.
        auto serve = [&]() -> asio::awaitable<void> {
            for (std::size_t s = 0; s < sessions.size(); ++s) {
                auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                boost::beast::flat_buffer buffer;
                http::request<http::empty_body> request;
                // The upgrade request is read by hand so that its target can be recorded; the
                // handshake is then completed from the same request.
                co_await http::async_read(socket, buffer, request, asio::use_awaitable);
                targets.emplace_back(request.target());
                websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
                co_await ws.async_accept(request, asio::use_awaitable);
                // Compressed events travel as binary messages, plain ones as text.
                ws.binary(compressed);
                for (const auto i : sessions[s]) {
                    // A named string, because asio::buffer just points at it and the write may
                    // suspend before it has finished.
                    const std::string message = compressed ? *tarnwheel::compress_json(delivered(i)) : delivered(i);
                    co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
                }
                if (s + 1 < sessions.size()) {
                    ws.next_layer().close();  // no Close: the connection is lost
                    continue;
                }
                boost::system::error_code closed;  // the subscriber's Close after its last event
                // The read ends with an error when the Close arrives; redirect_error stores it
                // instead of throwing, so the coroutine ends normally.
                co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, closed));
            }
        };
        asio::co_spawn(io, serve(), [](std::exception_ptr failure) {
            // Passes a failure in the coroutine out through io.run_for(), so that it fails the
            // test instead of being lost.
            if (failure) std::rethrow_exception(failure);
        });
        // Returns as soon as the coroutine is done; 20 s is the limit if the subscriber stops
        // coming back.
        io.run_for(20s);
        ASSERT_EQ(run.wait(5s), 0) << run.err();
        // Each event once and in order, with nothing lost or repeated where the connections
        // changed.
        EXPECT_EQ(run.out(), delivered(2) + "\n" + delivered(3) + "\n" + delivered(4) + "\n");

        const std::string compress = compressed ? "&compress=true" : "";
        // The first connection brought no event, so the second still asks with 5. The second ended
        // with event 3, whose time_us is 1725911162329309, so the third asks with that.
        EXPECT_EQ(targets, (std::vector<std::string>{"/subscribe?cursor=5" + compress, "/subscribe?cursor=5" + compress,
                                                     "/subscribe?cursor=1725911162329309" + compress}));
        EXPECT_NE(run.err().find("reconnected to " + url), std::string::npos) << run.err();
    }
}

// A server (or proxy) that sends one event and then never answers: the subscriber must send a
// normal Close and leave within its bound without an answer.
TEST(TailCloseTest, SendsANormalCloseAndLeavesWithoutAnAnswer) {
    namespace websocket = boost::beast::websocket;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Process run({TARNWHEEL_TAIL_BIN, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/subscribe",
                 "--count", "1", "--no-compress"});

    const std::string event = delivered(2);
    // Sized to the expected frame: bytes 0 and 1 are the header, 2 to 5 the mask, 6 and 7 the
    // status code.
    std::array<unsigned char, 8> close{};  // header, mask, two payload bytes
    std::chrono::steady_clock::time_point close_received;
    auto serve = [&]() -> asio::awaitable<void> {
        websocket::stream<asio::ip::tcp::socket> ws(co_await acceptor.async_accept(asio::use_awaitable));
        co_await ws.async_accept(asio::use_awaitable);
        co_await ws.async_write(asio::buffer(event), asio::use_awaitable);
        // Read the raw frame, so that nothing answers it.
        co_await asio::async_read(ws.next_layer(), asio::buffer(close), asio::use_awaitable);
        close_received = std::chrono::steady_clock::now();
        std::array<char, 64> rest;
        boost::system::error_code end;
        // The subscriber has to end the connection itself. Any further byte would complete this
        // read without an error, and the check for end of file would fail.
        co_await ws.next_layer().async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, end));
        EXPECT_EQ(end, asio::error::eof) << "nothing after the Close, then the connection ends";
    };
    asio::co_spawn(io, serve(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    io.run_for(10s);
    ASSERT_EQ(run.wait(5s), 0) << run.err();
    EXPECT_EQ(run.out(), event + "\n");

    EXPECT_EQ(close[0], 0x88) << "FIN and the Close opcode";
    EXPECT_EQ(close[1], 0x82) << "masked, two payload bytes";
    // A client's payload is XORed with its mask, so the first two mask bytes are applied again.
    // The result must be 0x03 and 0xE8: 3 * 256 + 232 = 1000.
    EXPECT_EQ((close[6] ^ close[2]) << 8 | (close[7] ^ close[3]), 1000) << "status 1000, normal closure";
    // Counted from the arrival of the Close to the collected exit, which is the time spent waiting
    // for an answer that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - close_received, 3s);
}

}  // namespace
