// The translator link against a fake translator that the test controls.
#include "server/hub/event_hub.hpp"
#include "server/link/ipc_client.hpp"
#include "server/metrics/metrics.hpp"
#include "server/websocket/published_event.hpp"
#include "tests/support/in_order_reader.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace tarnwheel;
using namespace std::chrono_literals;

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string bytes{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
    return bytes.append(payload);
}

std::string event_json(int i) {
    return R"({"did":"did:example:alice","time_us":)" + std::to_string(i) + R"(,"kind":"identity"})";
}

std::string socket_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".sock")).string();
}

// A translator socket the test accepts on synchronously.
struct FakeTranslator {
    explicit FakeTranslator(const std::string& path) : path(path) {
        std::filesystem::remove(path);
        acceptor.open();
        acceptor.bind(stream_protocol::endpoint{path});
        acceptor.listen();
    }
    ~FakeTranslator() { std::filesystem::remove(path); }

    stream_protocol::socket accept() { return acceptor.accept(); }

    std::string path;
    asio::io_context io;
    stream_protocol::acceptor acceptor{io};
};

// The times of the first `wanted` events the hub publishes.
class Collector {
public:
    explicit Collector(std::size_t wanted) : wanted_(wanted) {}

    std::future<std::vector<std::int64_t>> times() { return done_.get_future(); }

    void take(const PublishedEvent& event, std::uint64_t) {
        if (times_.size() == wanted_) return;
        times_.push_back(event.event().time_us);
        if (times_.size() == wanted_) done_.set_value(times_);
    }
    void lost(std::uint64_t) {}
    void closed() {}

private:
    const std::size_t wanted_;
    std::vector<std::int64_t> times_;
    std::promise<std::vector<std::int64_t>> done_;
};

TEST(IpcClientTest, PublishesValidFramesInOrderAroundABadOneWithoutReconnecting) {
    FakeTranslator translator(socket_path("ipc-order"));
    asio::io_context io;
    auto sender = EventHub<PublishedEvent>::create(1024);
    Collector collector{3};
    auto times = collector.times();
    test::InOrderReader<PublishedEvent, Collector> reader{io, sender, collector};
    asio::co_spawn(io, run_ipc_client(translator.path, sender, std::make_shared<LinkHandover>()), asio::detached);
    std::jthread runner([&] { io.run(); });

    auto link = translator.accept();
    const auto events_before = metrics::translator_events().value();
    const std::int64_t sent_after = std::time(nullptr);
    const auto bytes = frame(event_json(1)) + frame("{\"did\":") + frame("") + frame(event_json(2)) +
                       frame(event_json(3));
    asio::write(link, asio::buffer(bytes));
    ASSERT_EQ(times.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(times.get(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(metrics::translator_connected().value(), 1);

    // Only the events published are counted; the time is that of the last one, read from a
    // clock that may lag the precise one by a tick.
    EXPECT_EQ(metrics::translator_events().value(), events_before + 3);
    const auto last_event = metrics::translator_last_event_timestamp().value();
    EXPECT_GE(last_event, sent_after - 1);
    EXPECT_LE(last_event, std::int64_t{std::time(nullptr)});

    // The bad frames did not drop the link: nothing is waiting to be accepted.
    translator.acceptor.non_blocking(true);
    boost::system::error_code ec;
    translator.acceptor.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);
    io.stop();
}

// Upgrade in place: the link stops at an event boundary and hands over its connection, and a
// link started with that connection goes on with it.

// Every event a hub publishes, by time, as it comes.
class Published {
public:
    void take(const PublishedEvent& event, std::uint64_t) {
        std::lock_guard lock(mutex_);
        times_.push_back(event.event().time_us);
        changed_.notify_all();
    }
    void lost(std::uint64_t) {}
    void closed() {}

    // The times once there are `count` of them (or what there is after a few seconds).
    std::vector<std::int64_t> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return times_.size() >= count; });
        return times_;
    }
    std::vector<std::int64_t> now() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> times_;
};

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> times;
    for (std::int64_t t = first; t <= last; ++t) times.push_back(t);
    return times;
}

// A link of its own process: its loop, hub and hand-over, and the events it published.
struct Link {
    explicit Link(const std::string& path, std::optional<TranslatorConnection> inherited = std::nullopt)
        : handover(std::make_shared<LinkHandover>(std::move(inherited))) {
        asio::co_spawn(io, run_ipc_client(path, sender, handover), asio::detached);
        runner = std::jthread([this] { io.run(); });
    }
    ~Link() { io.stop(); }

    // Asks the link to stop; the future is ready once it has.
    std::future<void> stop() {
        auto stopped = std::make_shared<std::promise<void>>();
        auto future = stopped->get_future();
        asio::post(io, [this, stopped] { handover->stop([stopped] { stopped->set_value(); }); });
        return future;
    }
    // What the hand-over holds, read on the link's loop.
    std::optional<TranslatorConnection> connection() {
        std::promise<std::optional<TranslatorConnection>> held;
        asio::post(io, [&] { held.set_value(handover->connection()); });
        return held.get_future().get();
    }

    asio::io_context io;
    EventSender sender = EventHub<PublishedEvent>::create(1024);
    Published published;
    test::InOrderReader<PublishedEvent, Published> reader{io, sender, published};
    std::shared_ptr<LinkHandover> handover;
    std::jthread runner;  // last: joined first
};

std::string frames(int first, int last) {
    std::string bytes;
    for (int i = first; i <= last; ++i) bytes += frame(event_json(i));
    return bytes;
}

// Whether the translator has a connection waiting to be accepted: a link that reconnected.
bool reconnected(FakeTranslator& translator) {
    translator.acceptor.non_blocking(true);
    boost::system::error_code ec;
    translator.acceptor.accept(ec);
    return ec != asio::error::would_block;
}

struct StopCase {
    const char* name;
    std::string before;         // written first; the link publishes events 1..`published` of it
    int published;
    std::string after;          // written once the stop was asked for, to end the frame it is inside
    int published_at_stop;      // events the link published before it stopped
    std::string pending;        // what it hands over of the next frame
    std::string rest;           // written once it stopped; the next link publishes the events up to 6
};

void stop_and_go_on(const StopCase& c, const std::string& name) {
    FakeTranslator translator(socket_path(name));
    std::optional<Link> first{std::in_place, translator.path};
    auto to_link = translator.accept();
    asio::write(to_link, asio::buffer(c.before));
    ASSERT_EQ(first->published.wait_for(c.published), range(1, c.published));

    auto stopped = first->stop();
    if (!c.after.empty()) {
        // Inside a frame: the stop waits for its end.
        EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
        asio::write(to_link, asio::buffer(c.after));
    }
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first->published.wait_for(c.published_at_stop), range(1, c.published_at_stop));
    auto connection = first->connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->pending, c.pending);

    // The link stopped reads nothing more; the next one takes the connection over.
    asio::write(to_link, asio::buffer(c.rest));
    Link next{translator.path, std::move(connection)};
    EXPECT_EQ(next.published.wait_for(6 - c.published_at_stop), range(c.published_at_stop + 1, 6));
    EXPECT_EQ(first->published.now(), range(1, c.published_at_stop));
    EXPECT_FALSE(reconnected(translator));
    first.reset();
    // Both ends still connected: the translator's next frame reaches the next link.
    asio::write(to_link, asio::buffer(frames(7, 7)));
    EXPECT_EQ(next.published.wait_for(7 - c.published_at_stop), range(c.published_at_stop + 1, 7));
}

TEST(IpcClientHandover, StopHandsTheConnectionOverAtAnEventBoundaryAndTheNextLinkGoesOn) {
    const std::string fourth = frames(4, 4), fifth = frames(5, 5);
    const StopCase cases[] = {
        {"waiting for a prefix, none of it read", frames(1, 3), 3, "", 3, "", frames(4, 6)},
        {"waiting for a prefix, 1 byte read", frames(1, 3) + fourth.substr(0, 1), 3, "", 3, fourth.substr(0, 1),
         fourth.substr(1) + frames(5, 6)},
        {"waiting for a prefix, 3 bytes read", frames(1, 3) + fourth.substr(0, 3), 3, "", 3, fourth.substr(0, 3),
         fourth.substr(3) + frames(5, 6)},
        {"inside a frame whose end comes alone", frames(1, 3) + fourth.substr(0, 10), 3, fourth.substr(10), 4, "",
         frames(5, 6)},
        {"inside a frame whose end comes with 2 bytes of the next", frames(1, 3) + fourth.substr(0, 10), 3,
         fourth.substr(10) + fifth.substr(0, 2), 4, fifth.substr(0, 2), fifth.substr(2) + frames(6, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop_and_go_on(c, "ipc-handover");
    }
}

// A translator that is ahead: the frame the stop waited for is read together with the whole
// length prefix of the next. The link hands over those 4 bytes, and the next link must read on
// from them.
TEST(IpcClientHandover, TheWholeNextPrefixReadWithTheLastFrameIsHandedOverToo) {
    const std::string fourth = frames(4, 4), fifth = frames(5, 5);
    stop_and_go_on({"inside a frame whose end comes with the whole next prefix", frames(1, 3) + fourth.substr(0, 10), 3,
                    fourth.substr(10) + fifth.substr(0, 4), 4, fifth.substr(0, 4), fifth.substr(4) + frames(6, 6)},
                   "ipc-handover-ahead");
}

// A stop taken back before it happened: the link goes on with its connection as if never asked.
void stop_withdrawn(const std::string& before, const std::string& after, const std::string& name) {
    FakeTranslator translator(socket_path(name));
    Link link{translator.path};
    auto to_link = translator.accept();
    asio::write(to_link, asio::buffer(before));
    ASSERT_EQ(link.published.wait_for(1), range(1, 1));
    bool stopped = false;
    asio::post(link.io, [&] {
        link.handover->stop([&] { stopped = true; });
        link.handover->withdraw();
    });
    asio::write(to_link, asio::buffer(after));
    EXPECT_EQ(link.published.wait_for(4), range(1, 4));
    EXPECT_FALSE(link.connection());
    EXPECT_FALSE(stopped);  // read on the loop by connection() above
    EXPECT_FALSE(reconnected(translator));
}

TEST(IpcClientHandover, AStopWithdrawnInsideAFrameLetsTheLinkGoOn) {
    const std::string second = frames(2, 2);
    stop_withdrawn(frames(1, 1) + second.substr(0, 10), second.substr(10) + frames(3, 4), "ipc-withdraw");
}

// The stop cancelled the wait for the next prefix and was withdrawn before the link resumed: the
// cancelled read is no failure of the link, which reads on from where it was.
TEST(IpcClientHandover, AStopWithdrawnWhileWaitingForAPrefixLetsTheLinkGoOn) {
    const std::string second = frames(2, 2);
    stop_withdrawn(frames(1, 1) + second.substr(0, 2), second.substr(2) + frames(3, 4), "ipc-withdraw-between");
}

TEST(IpcClientHandover, StoppedWhileWaitingToReconnectItHandsOverNoConnection) {
    const std::string path = socket_path("ipc-handover-absent");
    std::filesystem::remove(path);
    Link link{path};
    std::this_thread::sleep_for(50ms);  // the first attempt fails at once: the link is then in its delay
    auto stopped = link.stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(link.connection());
    EXPECT_TRUE(link.published.now().empty());
}

struct LogLine {
    double seconds;  // time of day
    std::string text;
};

// Lines of the server's text log that contain `what`, with their time stamps.
std::vector<LogLine> lines_with(const std::string& log, const std::string& what) {
    std::vector<LogLine> lines;
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d{6})Z)");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.find(what) == std::string::npos || !std::regex_search(line, m, stamp)) continue;
        lines.push_back({std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]), line});
    }
    return lines;
}

tarnwheel::test::Process start_server(const std::string& ipc_path) {
    auto config = std::filesystem::temp_directory_path() / ("ipc-client-" + std::to_string(getpid()) + ".toml");
    std::ofstream(config) << "[logging]\nlevel = \"debug\"\n[server]\nipc_socket_path = \"" << ipc_path
                          << "\"\nws_bind = \"127.0.0.1:0\"\n[server.metrics]\nbind = \"127.0.0.1:0\"\n";
    return tarnwheel::test::Process({TARNWHEEL_SERVER_BIN, "--config", config.string()},
                                    {"NO_COLOR=1", "TARNWHEEL_LOG"});
}

// SIGINT ends the server in order only once it watches for it, which it starts doing right after
// starting its tasks: their listening lines come after that in practice.
void stop(tarnwheel::test::Process& server) {
    EXPECT_TRUE(server.wait_for_output("WS server listening")) << server.out();
    EXPECT_TRUE(server.wait_for_output("metrics endpoint listening")) << server.out();
    server.signal(SIGINT);
}

// Waits until the log holds at least `count` lines with `what`; returns whether it did.
bool wait_for_lines(tarnwheel::test::Process& server, const std::string& what, std::size_t count,
                    std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_with(server.out(), what).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        server.wait_for_output("never printed", 50ms);
    }
    return true;
}

TEST(IpcClientTest, FailedAttemptsBackOffFromHalfASecondDoubling) {
    auto server = start_server(socket_path("ipc-missing"));
    ASSERT_TRUE(server.wait_for_output("translator IPC error", 2s));
    // Attempts at 0, 0.5, 1.5 and 3.5 s: waits of 0.5, 1 and 2 s.
    for (int i = 0; i < 200 && lines_with(server.out(), "translator IPC error").size() < 4; ++i) {
        server.wait_for_output("never printed", 50ms);
    }
    auto attempts = lines_with(server.out(), "translator IPC error, reconnecting");
    ASSERT_GE(attempts.size(), 4u) << server.out();
    EXPECT_NE(attempts[0].text.find("DEBUG tarnwheel_server::ipc_client: translator IPC error, reconnecting "
                                    "err=No such file or directory (os error 2)"),
              std::string::npos)
        << attempts[0].text;
    const double expected[] = {0.5, 1.0, 2.0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(attempts[i + 1].seconds - attempts[i].seconds, expected[i], 0.25) << server.out();
    }
    stop(server);
    EXPECT_EQ(server.wait(), 0);
}

TEST(IpcClientTest, HowTheLinkEndsDecidesTheLogAndTheDelay) {
    FakeTranslator translator(socket_path("ipc-ends"));
    auto server = start_server(translator.path);
    auto oversized = std::string("\x01\x00\x40\x00", 4);  // 4194305

    // A clean close at a frame boundary, a close inside a payload, then an oversized frame.
    translator.accept().close();
    {
        auto link = translator.accept();
        asio::write(link, asio::buffer(frame(event_json(1)).substr(0, 10)));
    }
    auto link = translator.accept();
    asio::write(link, asio::buffer(oversized));
    auto next = translator.accept();  // the next attempt proves the link was dropped; kept open
    ASSERT_TRUE(server.wait_for_output("MAX_FRAME_BYTES", 5s)) << server.out();

    auto connected = lines_with(server.out(), "connected to translator");
    ASSERT_GE(connected.size(), 3u) << server.out();
    EXPECT_NE(connected[0].text.find(" INFO tarnwheel_server::ipc_client: connected to translator path=" +
                                     translator.path),
              std::string::npos);
    EXPECT_EQ(lines_with(server.out(), " WARN tarnwheel_server::ipc_client: translator IPC closed cleanly, "
                                       "reconnecting")
                  .size(),
              1u)
        << server.out();
    EXPECT_EQ(lines_with(server.out(), "translator IPC error, reconnecting err=early eof").size(), 1u)
        << server.out();
    EXPECT_EQ(lines_with(server.out(), "translator IPC error, reconnecting err=frame 4194305 bytes exceeds "
                                       "MAX_FRAME_BYTES=4194304")
                  .size(),
              1u)
        << server.out();
    // After the clean close the wait is 0.5 s, after the early eof that follows it 1 s.
    EXPECT_NEAR(connected[1].seconds - connected[0].seconds, 0.5, 0.25);
    EXPECT_NEAR(connected[2].seconds - connected[1].seconds, 1.0, 0.25);
    stop(server);
    EXPECT_EQ(server.wait(), 0);
}

// A decode error quotes the translator's bytes: in the text log they cannot forge a line of
// their own or reach a terminal, and a long run of them is cut after escaping.
TEST(IpcClientTest, TranslatorTextInADecodeErrorIsEscapedAndCut) {
    FakeTranslator translator(socket_path("ipc-escaped"));
    auto server = start_server(translator.path);
    auto link = translator.accept();
    const std::string forged = R"({"did":"did:example:mallory","time_us":1,"kind":"x\n)"
                               R"(2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\u001b[2J"})";
    const std::string long_kind =
        R"({"did":"did:example:mallory","time_us":2,"kind":")" + std::string(5000, 'k') + R"("})";
    std::string escapes = R"({"did":"did:example:mallory","time_us":3,"kind":")";
    for (int i = 0; i < 5000; ++i) escapes += "\\u001b";
    escapes += R"("})";
    asio::write(link, asio::buffer(frame(forged) + frame(long_kind) + frame(escapes)));
    ASSERT_TRUE(wait_for_lines(server, "bytes cut", 2)) << server.out();

    EXPECT_EQ(server.out().find('\x1b'), std::string::npos) << "no escape byte in the log";
    const auto forged_lines = lines_with(server.out(), "forged");
    ASSERT_EQ(forged_lines.size(), 1u) << server.out();
    EXPECT_NE(forged_lines[0].text.find("ERROR tarnwheel_server::ipc_client: failed to deserialise event from IPC "
                                        "err=unknown variant `x\\n2025-01-01T12:00:00.000000Z  INFO "
                                        "tarnwheel_server: forged\\u{1b}[2J`, expected one of"),
              std::string::npos)
        << forged_lines[0].text;

    const auto cut = lines_with(server.out(), "bytes cut");
    ASSERT_EQ(cut.size(), 2u) << server.out();
    EXPECT_NE(cut[0].text.find("err=unknown variant `kkkk"), std::string::npos) << cut[0].text;
    EXPECT_TRUE(cut[0].text.ends_with("kkkk`, expected one of `commit`, `identity`, `account` at line 1 column 5050"))
        << cut[0].text;
    EXPECT_LT(cut[0].text.size(), 1200u);
    // 5,000 ESC bytes would take 30,000 once escaped; the cut falls between two escapes.
    EXPECT_NE(cut[1].text.find("err=unknown variant `\\u{1b}\\u{1b}"), std::string::npos) << cut[1].text;
    EXPECT_NE(cut[1].text.find("\\u{1b}[...4845 bytes cut...]\\u{1b}"), std::string::npos) << cut[1].text;
    EXPECT_LT(cut[1].text.size(), 1200u);
    stop(server);
    EXPECT_EQ(server.wait(), 0);
}

// An outage shows at the default level: one WARN when the link never came up at start, and one
// for each later outage, whether the link ended cleanly or with an error, however many attempts
// fail in between. The DEBUG line stays for every failure.
TEST(IpcClientTest, OneWarningPerOutage) {
    const std::string path = socket_path("ipc-outage");
    std::filesystem::remove(path);
    auto server = start_server(path);
    const std::string failure = "translator IPC error, reconnecting";

    // Outage 1: no socket at start. Failed attempts at 0 and 0.5 s; the link comes up at 1.5 s.
    ASSERT_TRUE(wait_for_lines(server, failure, 2)) << server.out();
    {
        FakeTranslator translator(path);
        translator.accept().close();  // a clean close; the socket file goes with the translator
    }
    // Outage 2: the attempt 0.5 s after the clean close fails; the link comes up 1 s later.
    ASSERT_TRUE(wait_for_lines(server, failure, 3)) << server.out();
    {
        FakeTranslator translator(path);
        auto link = translator.accept();
        asio::write(link, asio::buffer(frame(event_json(1)).substr(0, 10)));  // dies inside a frame
    }
    // Outage 3: the early eof, then an attempt 2 s later that fails again.
    ASSERT_TRUE(wait_for_lines(server, failure, 5)) << server.out();

    const std::string warning = " WARN tarnwheel_server::ipc_client: translator unreachable err=";
    const auto warnings = lines_with(server.out(), "translator unreachable");
    ASSERT_EQ(warnings.size(), 3u) << server.out();
    EXPECT_TRUE(warnings[0].text.ends_with(warning + "No such file or directory (os error 2) path=" + path))
        << warnings[0].text;
    EXPECT_TRUE(warnings[1].text.ends_with(warning + "No such file or directory (os error 2) path=" + path))
        << warnings[1].text;
    EXPECT_TRUE(warnings[2].text.ends_with(warning + "early eof path=" + path)) << warnings[2].text;
    EXPECT_EQ(lines_with(server.out(), "connected to translator").size(), 2u) << server.out();
    EXPECT_EQ(lines_with(server.out(), failure).size(), 5u) << server.out();
    stop(server);
    EXPECT_EQ(server.wait(), 0);
}

}  // namespace
