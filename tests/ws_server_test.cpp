// The subscriber listener end to end on loopback: refusals, admission, filtered and
// compressed sessions, lag and stalled clients, with a hub the test publishes on.
#include "core/event_json.hpp"
#include "core/limits.hpp"
#include "server/compression/dictionary.hpp"
#include "server/hub/event_hub.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"
#include "server/websocket/published_event.hpp"
#include "server/listener/ws_server.hpp"
#include "tests/support/ws_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <barrier>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Client;
using test::Frame;
using test::client_frame;
using test::close_payload;

constexpr std::size_t hub_capacity = 1024;
const std::string post = "net.example.feed.post";
const std::string like = "net.example.feed.like";
const std::string alice = "did:example:alice";
const std::string bob = "did:example:bob";

Event commit_event(std::string did, std::string collection, std::string rkey, std::string text = "hello") {
    Event event;
    event.did = std::move(did);
    event.time_us = 1700000000000000;
    event.kind = EventKind::commit;
    event.commit = Commit{"3kabc", CommitOperation::create, std::move(collection), std::move(rkey), "bafyexample",
                          JsonValue{JsonValue::Object{{"text", JsonValue{std::move(text)}}}}};
    return event;
}

Event identity_event(std::string did) {
    Event event;
    event.did = std::move(did);
    event.time_us = 1700000000000001;
    event.kind = EventKind::identity;
    event.identity = Identity{7, "did:example:payload", "2024-01-01T00:00:00Z", "someone.example"};
    return event;
}

Event account_event(std::string did) {
    Event event;
    event.did = std::move(did);
    event.time_us = 1700000000000002;
    event.kind = EventKind::account;
    event.account = Account{8, "did:example:payload", "2024-01-01T00:00:00Z", false, "deactivated"};
    return event;
}

// Selected by every filter the tests use: it marks the start and end of a test's stream.
const Event probe = commit_event(alice, post, "probe");
const Event end_marker = commit_event(alice, post, "end");

// The subscriber listener on its own two event loops, fed by a hub of the test.
class Listener {
public:
    // `history`: events kept for subscribers that resume from a cursor, beyond the hub's `capacity`.
    explicit Listener(std::uint64_t max_subscribers, std::chrono::steady_clock::duration send_timeout = 30s,
                      std::size_t capacity = hub_capacity, std::uint64_t history = 0) {
        auto sender = EventHub<PublishedEvent>::create(EventHub<PublishedEvent>::capacity_for(capacity, history));
        sender_.emplace(sender);
        asio::ip::tcp::acceptor acceptor{loops_[0], {asio::ip::address_v4::loopback(), 0}};
        port_ = acceptor.local_endpoint().port();
        auto state =
            std::make_shared<WsServerState>(std::move(sender), max_subscribers, send_timeout, history, loops_);
        asio::co_spawn(loops_[0], serve_subscribers(std::move(acceptor), std::move(state)), asio::detached);
        loops_.start();
    }

    ~Listener() { loops_.stop(); }

    std::uint16_t port() const { return port_; }
    void publish(Event event) const { sender_->send(std::make_shared<const PublishedEvent>(std::move(event))); }

    asio::io_context& loop(std::size_t index) { return loops_[index]; }

private:
    EventLoops loops_{2};
    std::optional<EventSender> sender_;
    std::uint16_t port_ = 0;
};


std::string dictionary_bytes() {
    std::ifstream file(std::string{TARNWHEEL_SOURCE_DIR} + "/dict/tarnwheel.dict", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The JSON text a frame carries: a text payload as is, a binary one decompressed alone.
std::string json_of(const Frame& frame) {
    if (frame.opcode == 1) return frame.payload;
    static const std::string dictionary = dictionary_bytes();
    std::string json(1 << 20, '\0');
    ZSTD_DCtx* context = ZSTD_createDCtx();
    const auto size = ZSTD_decompress_usingDict(context, json.data(), json.size(), frame.payload.data(),
                                                frame.payload.size(), dictionary.data(), dictionary.size());
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    json.resize(size);
    return json;
}

// Keeps an event loop busy, in a handler that waits, until released (at the latest when destroyed).
class LoopHold {
public:
    explicit LoopHold(asio::io_context& loop) {
        asio::post(loop, [this, released = released_.get_future()] {
            holding_.set_value();
            released.wait_for(20s);
        });
        holding_.get_future().wait();
    }
    ~LoopHold() { release(); }
    void release() {
        if (!std::exchange(released_once_, true)) released_.set_value();
    }

private:
    std::promise<void> holding_;
    std::promise<void> released_;
    bool released_once_ = false;
};

// Publishes probes until every client has received one, so every session has joined its shard.
void synchronise(const Listener& listener, const std::vector<Client*>& clients) {
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < 5000 && !done; ++i) {
            listener.publish(probe);
            std::this_thread::sleep_for(2ms);
        }
    });
    try {
        for (Client* client : clients) EXPECT_EQ(json_of(client->read_frame()), encode_event(probe));
    } catch (...) {
        done = true;
        publisher.join();
        throw;
    }
    done = true;
    publisher.join();
}

// Synchronises, then reads past the probes still on their way: the streams are then empty.
// Returns how many frames the clients received in all.
std::uint64_t synchronise_and_drain(const Listener& listener, const std::vector<Client*>& clients);

// The frames a client receives after the probes and before the end marker.
std::vector<Frame> frames_until_end(Client& client) {
    std::vector<Frame> frames;
    for (;;) {
        Frame frame = client.read_frame();
        const std::string json = json_of(frame);
        if (json == encode_event(end_marker)) return frames;
        if (json != encode_event(probe)) frames.push_back(std::move(frame));
    }
}

std::uint64_t synchronise_and_drain(const Listener& listener, const std::vector<Client*>& clients) {
    synchronise(listener, clients);
    listener.publish(end_marker);
    std::uint64_t frames = clients.size();  // the probe each one waited for
    for (Client* client : clients) {
        while (json_of(client->read_frame()) != encode_event(end_marker)) ++frames;
        ++frames;
    }
    return frames;
}

// Polls until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Closes the clients and waits until their sessions have ended. Nothing is published: a
// session notices on its own that its peer has gone.
void close_and_wait(const std::vector<Client*>& clients) {
    const auto ended = [] { return metrics::subscriber_dropouts(SessionEndReason::send_error).value(); };
    const auto target = ended() + clients.size();
    for (Client* client : clients) client->close();
    EXPECT_TRUE(eventually([&] { return ended() >= target; }));
}

std::int64_t connected() { return metrics::subscribers_connected().value(); }

// Collects the log lines (JSON, DEBUG and up) that the process writes to standard output
// while it exists, and passes them on when it ends.
class LogCapture {
public:
    LogCapture() {
        static std::once_flag installed;
        std::call_once(installed, [] { logging::install("debug", "json"); });
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~LogCapture() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fputs(text().c_str(), stdout);
        std::fclose(file_);
    }

    std::string text() const {
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const auto n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0) return text;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

    // Lines of the subscriber service with this message and these first fields, in JSON (the
    // subscriber's peer address may follow them). Sessions log their end after counting it, so
    // tests poll for that line.
    std::size_t count(std::string_view level, std::string_view fields) const {
        const std::string start = "\"level\":\"" + std::string{level} + "\",\"fields\":{\"message\":" +
                                  std::string{fields};
        const std::string end = "\"target\":\"tarnwheel_server::ws_server\"}";
        std::size_t found = 0;
        const std::string all = text();
        for (auto at = all.find(start); at != std::string::npos; at = all.find(start, at + 1)) {
            const auto rest = at + start.size();
            const auto line_end = all.find('\n', rest);
            const std::string_view tail{all.data() + rest, line_end - rest};
            const bool whole = tail.starts_with("},") || tail.starts_with(",\"peer\":");
            if (whole && tail.ends_with(end)) ++found;
        }
        return found;
    }

private:
    std::FILE* file_ = std::tmpfile();
    int saved_ = -1;
};

const std::string upgrade_headers =
    "Host: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(WsServer, TaskLogsItsConfiguredBindOrReturnsTheBindError) {
    LogCapture log;
    EventLoops loops{1};
    asio::io_context& context = loops[0];
    auto sender = EventHub<PublishedEvent>::create(hub_capacity);
    asio::ip::tcp::acceptor taken{context, {asio::ip::address_v4::loopback(), 0}};
    const std::string taken_bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    auto state = std::make_shared<WsServerState>(sender, 1, limits::subscriber_send_timeout, 0, loops);
    http::ListenerPlace taken_place{taken_bind}, free_place{"127.0.0.1:0"};
    auto failed = asio::co_spawn(context, run_ws_server(taken_place, state), asio::use_future);
    auto listening = asio::co_spawn(context, run_ws_server(free_place, state), asio::use_future);
    context.run_for(500ms);
    ASSERT_EQ(failed.wait_for(0s), std::future_status::ready);
    const TaskResult result = failed.get();
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().message, taken_bind + ": Address already in use (os error 98)");
    EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout) << "serves until the process stops";
    EXPECT_EQ(log.count("INFO", "\"WS server listening\",\"bind\":\"127.0.0.1:0\""), 1u);
}

TEST(WsServer, RefusesWhatCannotBecomeASession) {
    Listener listener(1);
    const std::string text_plain = "text/plain; charset=utf-8";
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET /subscribe?cursor=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
         "Connection header did not include 'upgrade'"},
        {"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n\r\n",
         400, "Connection header did not include 'upgrade'"},
        {"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: a\r\n\r\n",
         400, "`Upgrade` header did not include 'websocket'"},
        {"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: h2c\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n\r\n",
         400, "`Upgrade` header did not include 'websocket'"},
        {"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a\r\n\r\n",
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         400, "`Sec-WebSocket-Key` header missing"},
        {"GET /subscribe HTTP/1.0\r\n" + upgrade_headers, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"GET /subscribe?wantedDids=x&wantedDids=y HTTP/1.1\r\n" + upgrade_headers, 400,
         "Failed to deserialize query string: duplicate field `wantedDids`"},
        {"GET /subscribe?cursor=abc HTTP/1.1\r\n" + upgrade_headers, 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"GET /subscribe?compress=yes HTTP/1.1\r\n" + upgrade_headers, 400,
         "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"GET /subscribe?requireHello=1 HTTP/1.1\r\n" + upgrade_headers, 400,
         "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"GET /subscribe?cursor=99999999999999999999 HTTP/1.1\r\n" + upgrade_headers, 400,
         "Failed to deserialize query string: number too large to fit in target type"},
    };
    const auto rejected = metrics::subscribers_rejected_capacity().value();
    const auto gauge = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(listener.port());
        const auto response = client.request(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.headers.at("content-type"), text_plain);
    }

    Client head(listener.port());
    const auto head_response = head.request("HEAD /subscribe HTTP/1.1\r\n" + upgrade_headers, true);
    EXPECT_EQ(head_response.status, 405);
    EXPECT_EQ(head_response.headers.at("content-length"),
              std::to_string(std::string_view{"Request method must be `GET`"}.size()));
    Client post_client(listener.port());
    const auto post_response = post_client.request("POST /subscribe HTTP/1.1\r\n" + upgrade_headers);
    EXPECT_EQ(post_response.status, 405);
    EXPECT_TRUE(post_response.headers.contains("allow"));
    Client other(listener.port());
    EXPECT_EQ(other.request("GET /other HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);

    EXPECT_EQ(metrics::subscribers_rejected_capacity().value(), rejected);
    EXPECT_EQ(connected(), gauge);
}

TEST(WsServer, CompressionRefusalComesBeforeTheCapacityTest) {
    Listener listener(0);
    struct Case {
        std::string query;
        std::string body;
        std::uint64_t counted;
    };
    std::vector<Case> cases = {
        {"", "at subscriber capacity", 1},
        {"?wantedDids=x&cursor=-5", "at subscriber capacity", 1},
    };
    if (dictionary_available()) {
        cases.push_back({"?compress=true", "at subscriber capacity", 1});
    } else {
        cases.push_back(
            {"?compress=true", "compress=true is unavailable: zstd dictionary not vendored in this build", 0});
    }
    const auto gauge = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto rejected = metrics::subscribers_rejected_capacity().value();
        Client client(listener.port());
        const auto response = client.request("GET /subscribe" + c.query + " HTTP/1.1\r\n" + upgrade_headers);
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(metrics::subscribers_rejected_capacity().value(), rejected + c.counted);
        EXPECT_EQ(connected(), gauge);
    }
}

TEST(WsServer, HealthFollowsTheTranslatorGaugeAndMetricsAreServed) {
    Listener listener(1);
    const auto get = [&](const std::string& path) {
        Client client(listener.port());
        return client.request("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    metrics::translator_connected().set(0);
    auto health = get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "translator disconnected");
    metrics::translator_connected().set(1);
    health = get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.headers.at("content-type"), "text/plain; charset=utf-8");
    metrics::translator_connected().set(0);

    const auto scrape = get("/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.headers.at("content-type"), "text/plain; version=0.0.4");
    EXPECT_NE(scrape.body.find("tarnwheel_server_translator_connected 0"), std::string::npos);
}

TEST(WsServer, SessionsDeliverWhatTheirFiltersSelect) {
    LogCapture log;
    Listener listener(10);
    const auto opened = metrics::subscribers_opened().value();
    const auto gauge = connected();
    const std::vector<std::string> queries = {
        "",
        "?wantedCollections=%20net.example.feed.post,,net.example.feed.post&cursor=123&foo=1&foo=2",
        "?wantedDids=did:example:alice&requireHello=true",
        "?wantedCollections=net.example.feed.post&wantedDids=did:example:alice,did:example:carol",
        "?wantedCollections=net.example.feed,net.example.feed.post",  // an entry is never a prefix
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& query : queries) {
        SCOPED_TRACE(query);
        clients.push_back(std::make_unique<Client>(listener.port()));
        const auto response = clients.back()->handshake(query);
        ASSERT_EQ(response.status, 101);
        EXPECT_EQ(response.headers.at("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        EXPECT_EQ(response.headers.at("connection"), "upgrade");
        EXPECT_EQ(response.headers.at("upgrade"), "websocket");
        EXPECT_FALSE(response.headers.contains("sec-websocket-protocol"));
        EXPECT_FALSE(response.headers.contains("sec-websocket-extensions"));
    }
    std::vector<Client*> raw;
    for (auto& client : clients) raw.push_back(client.get());
    synchronise(listener, raw);
    EXPECT_EQ(connected(), gauge + static_cast<std::int64_t>(clients.size()));
    EXPECT_EQ(metrics::subscribers_opened().value(), opened + clients.size());

    const auto sent_before = metrics::events_sent(false).value();
    const auto bytes_before = metrics::bytes_sent(false).value();
    const std::vector<Event> events = {
        commit_event(alice, post, "1"),  commit_event(bob, post, "2"),   commit_event(alice, like, "3"),
        identity_event(alice),           account_event(bob),             commit_event(bob, like, "4"),
        commit_event("did:example:alicex", post, "5"), account_event(alice),
    };
    for (const auto& event : events) listener.publish(event);
    listener.publish(end_marker);

    const std::vector<std::vector<int>> expected = {
        {0, 1, 2, 3, 4, 5, 6, 7},
        {0, 1, 6},
        {0, 2, 3, 7},
        {0},
        {0, 1, 6},
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        const auto frames = frames_until_end(*clients[i]);
        ASSERT_EQ(frames.size(), expected[i].size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            EXPECT_TRUE(frames[k].fin);
            EXPECT_FALSE(frames[k].masked);
            EXPECT_EQ(frames[k].opcode, 1);
            EXPECT_EQ(frames[k].payload, encode_event(events[expected[i][k]]));
        }
    }
    // Counted per delivered message, probes and end markers included: payload bytes only.
    EXPECT_TRUE(eventually([&] {
        std::uint64_t messages = 0, bytes = 0;
        for (const auto& selection : expected) {
            for (int index : selection) {
                ++messages;
                bytes += encode_event(events[index]).size();
            }
        }
        messages += clients.size();
        bytes += clients.size() * encode_event(end_marker).size();
        const auto probes = metrics::events_sent(false).value() - sent_before - messages;
        return metrics::bytes_sent(false).value() - bytes_before == bytes + probes * encode_event(probe).size();
    }));

    close_and_wait(raw);
    EXPECT_EQ(connected(), gauge);
    EXPECT_EQ(log.count("INFO", "\"subscriber connected\",\"compress\":false"), clients.size());
    EXPECT_TRUE(eventually([&] {
        return log.count("INFO", "\"subscriber disconnected\",\"reason\":\"send_error\"") == clients.size();
    }));
    // A client that closes sends a FIN, or a reset when it left bytes unread.
    EXPECT_EQ(log.count("DEBUG", "\"subscriber closed the connection\",\"err\":\"End of file\"") +
                  log.count("DEBUG", "\"subscriber send failed, closing\",\"err\":\"Connection reset by peer (os error 104)\""),
              clients.size());
}

TEST(WsServer, CompressedSessionSendsStandaloneDictionaryFrames) {
    if (!dictionary_available()) GTEST_SKIP() << "built without the dictionary";
    LogCapture log;
    Listener listener(10);
    Client plain(listener.port()), compressed(listener.port());
    ASSERT_EQ(plain.handshake().status, 101);
    ASSERT_EQ(compressed.handshake("?compress=true").status, 101);
    synchronise(listener, {&plain, &compressed});

    std::vector<Event> events;
    for (int i = 0; i < 20; ++i) {
        events.push_back(commit_event(alice, post, std::to_string(i), std::string(i * 40, 'a')));
    }
    events.push_back(identity_event(bob));
    events.push_back(account_event(alice));
    const auto sent_before = metrics::events_sent(true).value();
    const auto bytes_before = metrics::bytes_sent(true).value();
    for (const auto& event : events) listener.publish(event);
    listener.publish(end_marker);

    const auto texts = frames_until_end(plain);
    auto frames = frames_until_end(compressed);
    ASSERT_EQ(frames.size(), events.size());
    ASSERT_EQ(texts.size(), events.size());
    std::uint64_t bytes = 0;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.opcode, 2);
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.payload.data(), frame.payload.size()), dictionary_id);
        ASSERT_GT(frame.payload.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(frame.payload[4]) & 0x04, 0) << "content checksum flag";
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.payload.data(), frame.payload.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        bytes += frame.payload.size();
    }
    // Each frame decompresses alone, in any order, to the text the plain session got.
    for (std::size_t k = frames.size(); k-- > 0;) EXPECT_EQ(json_of(frames[k]), texts[k].payload);

    const auto end_frame_size = [&] { return PublishedEvent(end_marker).compressed_frame()->payload_size; };
    EXPECT_TRUE(eventually([&] {
        const auto probes = metrics::events_sent(true).value() - sent_before - events.size() - 1;
        const auto probe_size = PublishedEvent(probe).compressed_frame()->payload_size;
        return metrics::bytes_sent(true).value() - bytes_before == bytes + end_frame_size() + probes * probe_size;
    }));

    close_and_wait({&plain, &compressed});
    EXPECT_EQ(log.count("INFO", "\"subscriber connected\",\"compress\":true"), 1u);
}

// A receive buffer this small makes a large frame wait in the session's send.
constexpr int small_receive_buffer = 4096;
const Event big_event = commit_event(alice, post, "big", std::string(8 << 20, 'b'));

TEST(WsServer, SlowReaderIsDroppedForLagWithAnEmptyClose) {
    LogCapture log;
    Listener listener(10);
    const auto gauge = connected();
    const auto lagged = metrics::subscriber_dropouts(SessionEndReason::lagged).value();
    Client client(listener.port(), small_receive_buffer);
    ASSERT_EQ(client.handshake().status, 101);
    synchronise(listener, {&client});

    // Once the big frame has begun to arrive, the session waits in its send while the hub
    // runs more than its capacity ahead.
    listener.publish(big_event);
    while (client.next_payload_length() < 65536) client.read_frame();
    for (std::size_t i = 0; i < hub_capacity + 5; ++i) listener.publish(commit_event(bob, post, std::to_string(i)));

    EXPECT_EQ(client.read_frame().payload, encode_event(big_event));
    const Frame close = client.read_frame();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_TRUE(close.fin);
    EXPECT_TRUE(close.payload.empty());
    EXPECT_TRUE(client.at_end());
    EXPECT_TRUE(eventually([&] { return metrics::subscriber_dropouts(SessionEndReason::lagged).value() == lagged + 1; }));
    EXPECT_EQ(connected(), gauge);
    EXPECT_EQ(log.count("WARN", "\"subscriber lagged \xE2\x80\x94 slow client\",\"lag\":5"), 1u);
    EXPECT_TRUE(
        eventually([&] { return log.count("INFO", "\"subscriber disconnected\",\"reason\":\"lagged\"") == 1u; }));
}

TEST(WsServer, ClientThatStopsReadingEndsAtTheSendBound) {
    LogCapture log;
    Listener listener(10, 200ms);
    const auto gauge = connected();
    const auto failed = metrics::subscriber_dropouts(SessionEndReason::send_error).value();
    const auto sent = metrics::events_sent(false).value();
    const auto bytes = metrics::bytes_sent(false).value();
    Client client(listener.port(), small_receive_buffer);
    ASSERT_EQ(client.handshake().status, 101);
    synchronise(listener, {&client});

    listener.publish(big_event);
    EXPECT_TRUE(eventually([&] { return metrics::subscriber_dropouts(SessionEndReason::send_error).value() == failed + 1; }));
    EXPECT_EQ(connected(), gauge);
    // Only probes were counted: the timed-out send was not.
    const auto probes = metrics::events_sent(false).value() - sent;
    EXPECT_GE(probes, 1u);
    EXPECT_EQ(metrics::bytes_sent(false).value() - bytes, probes * encode_event(probe).size());
    EXPECT_EQ(
        log.count("DEBUG", "\"subscriber send failed, closing\",\"err\":\"Connection timed out (os error 110)\""),
        1u);
    EXPECT_TRUE(eventually(
        [&] { return log.count("INFO", "\"subscriber disconnected\",\"reason\":\"send_error\"") == 1u; }));
}

// Server-side connections to `port` the kernel still holds (listening sockets aside), in any
// state: an orphan in FIN-WAIT-1 with its queue counts.
std::size_t kernel_connections(std::uint16_t port) {
    const std::string command = "ss -Htn state connected '( sport = :" + std::to_string(port) + " )'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("ss");
    std::size_t lines = 0;
    for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
    ::pclose(pipe);
    return lines;
}

// Clients that stop reading with a full queue: once their streams end at the send bound, the
// server resets their connections, so the kernel keeps nothing of them (a graceful close would
// leave each an orphan with its queue, kept alive by the client's acknowledgements).
TEST(WsServer, StalledNonReadersLeaveNothingInTheKernel) {
    constexpr std::size_t stalled = 5;
    Listener listener(stalled, 200ms);
    const auto failed = metrics::subscriber_dropouts(SessionEndReason::send_error).value();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client*> raw;
    for (std::size_t i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<Client>(listener.port(), small_receive_buffer));
        ASSERT_EQ(clients.back()->handshake().status, 101);
        raw.push_back(clients.back().get());
    }
    synchronise(listener, raw);
    EXPECT_EQ(kernel_connections(listener.port()), stalled);

    listener.publish(big_event);
    EXPECT_TRUE(eventually(
        [&] { return metrics::subscriber_dropouts(SessionEndReason::send_error).value() == failed + stalled; }));
    EXPECT_TRUE(eventually([&] { return kernel_connections(listener.port()) == 0; }));
}

// A Lag while the subscriber's socket had room is the server's: its loop fell behind the hub.
TEST(WsServer, LagWithRoomInTheSocketIsLoggedAsTheServerFallingBehind) {
    LogCapture log;
    Listener listener(10);
    const auto lagged = metrics::subscriber_dropouts(SessionEndReason::lagged).value();
    Client client(listener.port());
    ASSERT_EQ(client.handshake().status, 101);  // the first subscriber goes to the first loop's shard
    synchronise_and_drain(listener, {&client});

    LoopHold hold{listener.loop(0)};
    for (std::size_t i = 0; i < hub_capacity + 5; ++i) listener.publish(commit_event(bob, post, std::to_string(i)));
    hold.release();

    const Frame close = client.read_frame();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_TRUE(close.payload.empty());
    EXPECT_TRUE(eventually(
        [&] { return metrics::subscriber_dropouts(SessionEndReason::lagged).value() == lagged + 1; }));
    EXPECT_EQ(log.count("WARN", "\"subscriber lagged \xE2\x80\x94 server fell behind\",\"lag\":5"), 1u);
    EXPECT_EQ(log.count("WARN", "\"subscriber lagged \xE2\x80\x94 slow client\""), 0u);
}

// Refusals are logged at DEBUG with their reason and the peer, at most a bounded number per
// second; the rest are counted in a later line.
TEST(WsServer, RefusalsAreLoggedWithReasonAndPeerWithinABound) {
    LogCapture log;
    Listener listener(1);
    Client admitted(listener.port());
    ASSERT_EQ(admitted.handshake().status, 101);
    Client refused(listener.port());
    ASSERT_EQ(refused.handshake().status, 503);
    const std::string peer = "127.0.0.1:" + std::to_string(refused.local_port());
    EXPECT_EQ(log.count("DEBUG", "\"subscriber refused\",\"reason\":\"at capacity\",\"peer\":\"" + peer + "\""), 1u);

    constexpr std::size_t flood = 60;
    Client flooding(listener.port());
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < flood; ++i) ASSERT_EQ(flooding.handshake("?compress=maybe").status, 400);
    const bool within_a_second = std::chrono::steady_clock::now() - started < 1s;
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(flooding.handshake("?compress=maybe").status, 400);
    const std::size_t logged = log.count("DEBUG", "\"subscriber refused\",\"reason\":\"bad query\"");
    // A flood within one second spans at most two of the bound's seconds; the last line is a third.
    if (within_a_second) {
        EXPECT_LE(logged, 2 * limits::refusal_log_lines_per_second + 1);
    }
    std::size_t left_out = 0;
    const std::string text = log.text();
    const std::string marker = "\"subscriber refusals left out of the log\",\"count\":";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        left_out += std::stoul(text.substr(at + marker.size()));
    }
    EXPECT_EQ(logged + left_out, flood + 1);
}

// Frames that arrive in the same write as the upgrade request are read like any others.
TEST(WsServer, AFrameSentWithTheUpgradeRequestIsAnswered) {
    Listener listener(1);
    Client client(listener.port());
    const auto response = client.request(
        "GET /subscribe HTTP/1.1\r\n" + upgrade_headers + client_frame(0x9, "early") + client_frame(0x9, "eager"));
    ASSERT_EQ(response.status, 101);
    const Frame pong = client.read_frame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "eager");  // only the latest Ping is answered
}

// With a history, a subscriber that comes back with the `time_us` of the last event it received
// gets exactly what it missed, in order, then the live stream; a cursor older than the history
// starts at its oldest event, one ahead of the newest starts live. Without a history a cursor
// changes nothing.
TEST(WsServer, ACursorResumesFromTheHistoryWithoutGapOrRepeat) {
    constexpr std::uint64_t history = 64;
    const auto event_at = [](std::int64_t time_us) {
        Event event = commit_event(alice, post, "t" + std::to_string(time_us));
        event.time_us = time_us;
        return event;
    };
    const auto texts_of = [&](std::int64_t from, std::int64_t to) {
        std::vector<std::string> texts;
        for (std::int64_t t = from; t <= to; ++t) texts.push_back(encode_event(event_at(t)));
        return texts;
    };
    struct Case {
        const char* name;
        std::uint64_t history;
        std::string query;
        std::int64_t first;  // the first of the events published before it came back that it gets
    };
    // Events 1 to 100 are published while the subscriber is away, then the end marker; the history's
    // 64 newest events are then 38 to 100 and that marker.
    const std::vector<Case> cases = {
        {"resumes after its last event", history, "?cursor=60", 61},
        {"older than the history: from its oldest", history, "?cursor=1", 38},
        {"ahead of the newest: live", history, "?cursor=9999999999999999", 101},
        {"no cursor: live", history, "", 101},
        {"no history: live", 0, "?cursor=60", 101},
    };
    const Event last = commit_event(alice, post, "last");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(10, 30s, hub_capacity, c.history);
        const auto gauge = connected();
        Client away(listener.port());
        ASSERT_EQ(away.handshake().status, 101);
        synchronise_and_drain(listener, {&away});
        for (std::int64_t t = 1; t <= 100; ++t) listener.publish(event_at(t));
        listener.publish(end_marker);
        EXPECT_EQ(frames_until_end(away).size(), 100u);

        Client resumed(listener.port());
        ASSERT_EQ(resumed.handshake(c.query).status, 101);
        ASSERT_TRUE(eventually([&] { return connected() == gauge + 2; }));  // its shard has it
        for (std::int64_t t = 101; t <= 103; ++t) listener.publish(event_at(t));
        listener.publish(last);
        std::vector<std::string> events;  // the numbered events it got, in order
        for (std::string text; (text = json_of(resumed.read_frame())) != encode_event(last);) {
            if (text != encode_event(end_marker)) events.push_back(text);
        }
        std::vector<std::string> wanted = c.first <= 100 ? texts_of(c.first, 100) : std::vector<std::string>{};
        for (const auto& text : texts_of(101, 103)) wanted.push_back(text);
        EXPECT_EQ(events, wanted);
    }
}

TEST(WsServer, ConcurrentHandshakesNeverExceedCapacity) {
    constexpr std::uint64_t capacity = 3;
    constexpr int attempts = 16;
    Listener listener(capacity);
    const auto rejected = metrics::subscribers_rejected_capacity().value();
    const auto gauge = connected();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < attempts; ++i) clients.push_back(std::make_unique<Client>(listener.port()));
    std::vector<int> statuses(attempts);
    std::barrier start(attempts);
    std::vector<std::thread> threads;
    for (int i = 0; i < attempts; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[i] = clients[i]->handshake().status;
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::unique_ptr<Client>> admitted;
    for (int i = 0; i < attempts; ++i) {
        if (statuses[i] == 101) admitted.push_back(std::move(clients[i]));
    }
    EXPECT_EQ(admitted.size(), capacity);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), attempts - static_cast<int>(capacity));
    EXPECT_EQ(metrics::subscribers_rejected_capacity().value(), rejected + attempts - capacity);
    EXPECT_TRUE(eventually([&] { return connected() == gauge + static_cast<std::int64_t>(capacity); }));

    // Full until one session has ended; then the next request is admitted.
    EXPECT_EQ(Client(listener.port()).handshake().status, 503);
    close_and_wait({admitted.back().get()});
    admitted.pop_back();
    admitted.push_back(std::make_unique<Client>(listener.port()));
    EXPECT_EQ(admitted.back()->handshake().status, 101);

    std::vector<Client*> rest;
    for (auto& client : admitted) rest.push_back(client.get());
    close_and_wait(rest);
    EXPECT_EQ(connected(), gauge);
}

}  // namespace
}  // namespace tarnwheel

namespace tarnwheel {
namespace {

// The bytes one-at-a-time sending puts on the wire for these events.
std::string wire_bytes(const std::vector<Event>& events, bool compress) {
    std::string bytes;
    for (const auto& event : events) {
        const PublishedEvent published(event);
        bytes += compress ? published.compressed_frame()->bytes : published.text_frame().bytes;
    }
    return bytes;
}

TEST(WsServerDelivery, SessionsSwitchingBetweenFastAndSlowPathsGetEveryByteOnceInOrder) {
    Listener listener(10);
    std::vector<bool> compressed_modes{false};
    if (dictionary_available()) compressed_modes.push_back(true);
    // Per mode, a session that takes every event (it writes from the frames its shard laid end
    // to end) and one with a filter that happens to select every event (its frames are gathered
    // one by one).
    std::vector<bool> modes;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client*> raw;
    for (const bool compress : compressed_modes) {
        for (const std::string& query : {std::string{"?"}, "?wantedDids=" + alice + "," + bob + "&"}) {
            modes.push_back(compress);
            clients.push_back(std::make_unique<Client>(listener.port(), small_receive_buffer));
            ASSERT_EQ(clients.back()->handshake(query + (compress ? "compress=true" : "")).status, 101);
            raw.push_back(clients.back().get());
        }
    }
    // Counted from before the first frame: a frame's count may land just after the client read it.
    const auto sent_before = metrics::events_sent(false).value() + metrics::events_sent(true).value();
    const std::uint64_t drained = synchronise_and_drain(listener, raw);

    // Bursts far larger than both socket buffers, with frames of 200 KB among small ones, so
    // writes are cut short mid-frame; each burst stays within the hub's capacity, and the
    // clients start reading only once the sessions are blocked.
    std::uint64_t published = 0;
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<Event> events;
        for (int i = 0; i < 300; ++i) {
            const auto size = static_cast<std::size_t>(i % 50 == 7 ? 200'000 : 20 + (i * 37) % 900);
            events.push_back(commit_event(bob, post, std::to_string(burst) + "-" + std::to_string(i),
                                          std::string(size, static_cast<char>('a' + i % 26))));
        }
        for (const auto& event : events) listener.publish(event);
        published += events.size();
        std::this_thread::sleep_for(100ms);
        for (std::size_t c = 0; c < clients.size(); ++c) {
            SCOPED_TRACE("client " + std::to_string(c) + " compress=" + std::to_string(modes[c]) + " burst " +
                         std::to_string(burst));
            const std::string expected = wire_bytes(events, modes[c]);
            const std::string got = clients[c]->read_bytes(expected.size());
            const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
            EXPECT_TRUE(got == expected) << "first difference at byte " << (diff.first - got.begin()) << " of " << got.size();
        }
    }
    EXPECT_TRUE(eventually([&] {
        return metrics::events_sent(false).value() + metrics::events_sent(true).value() - sent_before ==
               drained + published * clients.size();
    }));
    close_and_wait(raw);
}

TEST(WsServerDelivery, SessionsOfOneListenerRunOnTwoThreadsAtOnce) {
    Listener listener(10);
    // Round robin puts one session on each shard; which one is where depends on timing.
    Client first(listener.port()), second(listener.port());
    ASSERT_EQ(first.handshake().status, 101);
    ASSERT_EQ(second.handshake().status, 101);
    synchronise_and_drain(listener, {&first, &second});

    // The first shard's loop is held busy; the session on the second must still deliver.
    LoopHold hold{listener.loop(0)};
    const Event event = commit_event(alice, post, "parallel");
    listener.publish(event);
    std::promise<void> one_delivered;
    std::atomic_flag told;
    std::string payloads[2];
    std::vector<std::thread> readers;
    for (Client* client : {&first, &second}) {
        readers.emplace_back([&, client, &payload = payloads[readers.size()]] {
            try {
                payload = client->read_frame().payload;
            } catch (const std::exception&) {  // timed out: the payload stays empty
            }
            if (!told.test_and_set()) one_delivered.set_value();
        });
    }
    EXPECT_EQ(one_delivered.get_future().wait_for(5s), std::future_status::ready);
    hold.release();
    for (auto& reader : readers) reader.join();
    for (const auto& payload : payloads) EXPECT_EQ(payload, encode_event(event));
    close_and_wait({&first, &second});
}

TEST(WsServerDelivery, QuietSubscribersThatLeaveFreeTheirSlotsAndALiveOneStays) {
    LogCapture log;
    Listener listener(3);
    const auto gauge = connected();
    const std::string quiet_did = "did:example:quiet";
    const std::string quiet = "?wantedDids=" + quiet_did;
    Client closes(listener.port()), resets(listener.port()), stays(listener.port());
    for (Client* client : {&closes, &resets, &stays}) ASSERT_EQ(client->handshake(quiet).status, 101);
    ASSERT_TRUE(eventually([&] { return connected() == gauge + 3; }));
    EXPECT_EQ(Client(listener.port()).handshake(quiet).status, 503);

    // Nothing is published: the sessions notice the FIN and the reset on their own. The one
    // that pings gets its Pong and stays.
    stays.ping("alive?");
    const Frame pong = stays.read_frame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "alive?");
    const auto ended = metrics::subscriber_dropouts(SessionEndReason::send_error).value();
    closes.close();
    resets.reset();
    EXPECT_TRUE(eventually([&] { return connected() == gauge + 1; }));
    // The slot is given back just before the dropout is counted.
    EXPECT_TRUE(eventually([&] { return metrics::subscriber_dropouts(SessionEndReason::send_error).value() == ended + 2; }));

    Client next(listener.port()), after(listener.port());
    EXPECT_EQ(next.handshake(quiet).status, 101);
    EXPECT_EQ(after.handshake(quiet).status, 101);
    EXPECT_EQ(Client(listener.port()).handshake(quiet).status, 503);

    // The one that sent a Ping is still served.
    const Event event = commit_event(quiet_did, post, "still-here");
    listener.publish(event);
    EXPECT_EQ(stays.read_frame().payload, encode_event(event));
    close_and_wait({&stays, &next, &after});
    EXPECT_EQ(connected(), gauge);
}

// Hundreds of clients that connect at once and never read, while events flow, cost the
// clients that do read nothing: every event arrives and none of them is closed.
TEST(WsServerDelivery, ReadersLoseNothingWhileABurstOfNonReadersComesAndGoes) {
    constexpr int readers = 5;
    constexpr int non_readers = 500;
    constexpr int events = 10'000;  // 2 s at 5,000 events/s
    LogCapture log;
    // A reader may fall 0.8 s behind before it lags, a margin for slow (sanitizer) builds on a
    // busy machine; a server held up by the non-readers would stall far longer, as each one has
    // a 1 s send bound.
    Listener listener(readers + non_readers, 1s, 4096);
    const auto gauge = connected();
    const auto dropouts = [] {
        return metrics::subscriber_dropouts(SessionEndReason::lagged).value() + metrics::subscriber_dropouts(SessionEndReason::send_error).value();
    };
    const auto dropped_before = dropouts();
    std::vector<std::unique_ptr<Client>> reading;
    std::vector<Client*> raw;
    // The readers take alice's events only, so the filler that drains the non-readers at the
    // end passes them by.
    for (int i = 0; i < readers; ++i) {
        reading.push_back(std::make_unique<Client>(listener.port()));
        ASSERT_EQ(reading.back()->handshake("?wantedDids=" + alice).status, 101);
        raw.push_back(reading.back().get());
    }
    synchronise_and_drain(listener, raw);

    std::vector<std::thread> threads;
    std::vector<int> received(readers, 0);
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            try {
                for (int expected = 0; expected < events; ++expected) {
                    const Frame frame = reading[r]->read_frame();
                    const auto rkey = "\"rkey\":\"" + std::to_string(expected) + "\"";
                    if (frame.opcode != 1 || frame.payload.find(rkey) == std::string::npos) return;
                    ++received[r];
                }
            } catch (const std::exception&) {  // closed or timed out: the count tells
            }
        });
    }
    std::thread publisher([&] {
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i) {
            listener.publish(commit_event(alice, post, std::to_string(i)));
            due += 200us;
            std::this_thread::sleep_until(due);
        }
    });
    // A quarter of the way in, the non-readers arrive together: handshake sent, nothing read.
    std::this_thread::sleep_for(500ms);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < non_readers; ++i) {
        silent.push_back(std::make_unique<Client>(listener.port(), small_receive_buffer));
        silent.back()->send("GET /subscribe HTTP/1.1\r\n" + upgrade_headers);
    }
    publisher.join();
    for (auto& thread : threads) thread.join();
    for (int r = 0; r < readers; ++r) EXPECT_EQ(received[r], events) << "reader " << r;
    // The readers are still connected: the next event reaches them too.
    listener.publish(end_marker);
    for (Client* client : raw) EXPECT_EQ(client->read_frame().payload, encode_event(end_marker));
    // Every non-reader is dropped, as slow or stalled clients are, once events keep coming; on a
    // slow machine some are admitted only after the burst above, so filler follows until then.
    const auto dropped = [&] { return dropouts() - dropped_before; };
    const Event filler = commit_event(bob, post, "filler", std::string(8192, 'x'));
    for (int i = 0; i < 10'000 && dropped() < std::uint64_t{non_readers}; ++i) {
        listener.publish(filler);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(dropped(), std::uint64_t{non_readers});
    EXPECT_TRUE(eventually([&] { return connected() == gauge + readers; }));
}

// A pass over a shard's sessions goes in turns, and sessions that leave between turns must not
// take another's turn with them: each event is published as clients close, so that they leave
// while the pass carrying it is under way, and every session still connected must get it
// without another event to follow.
TEST(WsServerDelivery, SessionsLeavingDuringAPassTakeNoOtherTurnWithThem) {
    constexpr int clients = 400;  // two shards, several turns each
    constexpr int rounds = 30;
    constexpr int leaving_per_round = 5;
    Listener listener(clients);
    std::vector<std::unique_ptr<Client>> owned;
    std::vector<Client*> staying;
    for (int i = 0; i < clients; ++i) {
        owned.push_back(std::make_unique<Client>(listener.port()));
        ASSERT_EQ(owned.back()->handshake().status, 101);
        staying.push_back(owned.back().get());
    }
    synchronise_and_drain(listener, staying);

    for (int round = 0; round < rounds; ++round) {
        const Event marker = commit_event(bob, post, "round-" + std::to_string(round));
        listener.publish(marker);
        // Spread over the shards' member lists: early, middle and late members leave.
        for (int i = 0; i < leaving_per_round; ++i) {
            const auto at = staying.begin() + static_cast<std::ptrdiff_t>((round * 7 + i * 61) % staying.size());
            (*at)->close();
            staying.erase(at);
        }
        for (Client* client : staying) ASSERT_EQ(client->read_frame().payload, encode_event(marker)) << "round " << round;
    }
    close_and_wait(staying);
}

// --- What clients send ---------------------------------------------------------------------

// Every kind of client frame at once, one client each, and what the server answers: a Ping
// its Pong, data nothing, a Close its echo and a protocol violation Close 1002, each end then
// followed by the server closing the connection. Those that stay still get every event.
TEST(WsServerClientFrames, EachClientFrameGetsItsAnswerAndDeliveryIsUnchanged) {
    LogCapture log;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Frame> answer{};  // what the server sends back, before any event
        std::string ended_with{};       // the fields of the line that logs the end; empty when it stays
    };
    const std::vector<Case> cases = {
        {"ping", client_frame(0x9, "are you there?"), Frame{true, false, 0xA, "are you there?"}},
        {"pong, text and binary", client_frame(0xA, "x") + client_frame(0x1, "{}") + client_frame(0x2, "\x01\x02")},
        {"1 MiB binary in fragments",
         client_frame(0x2, std::string(1 << 19, 'a'), false) + client_frame(0x0, std::string(1 << 19, 'b'))},
        {"close 1000", client_frame(0x8, close_payload(1000, "bye")), Frame{true, false, 0x8, close_payload(1000)},
         R"("subscriber closed the connection","code":1000)"},
        {"close 4001", client_frame(0x8, close_payload(4001)), Frame{true, false, 0x8, close_payload(4001)},
         R"("subscriber closed the connection","code":4001)"},
        {"empty close", client_frame(0x8, ""), Frame{true, false, 0x8, ""}, R"("subscriber closed the connection","err":"Close without a status code")"},
        {"unmasked", client_frame(0x9, "x", true, false), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: client frame not masked")"},
        {"reserved bit", client_frame(0x1, "x", true, true, 0x20), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: client frame with reserved bits set")"},
        {"opcode 5", client_frame(0x5, ""), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: client frame with an unknown opcode")"},
        {"ping of 126 bytes", client_frame(0x9, std::string(126, 'p')), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: control frame over 125 bytes")"},
        {"fragmented ping", client_frame(0x9, "x", false), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: fragmented control frame")"},
        {"close of 1 byte", client_frame(0x8, "\x03"), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: Close frame with a 1-byte payload")"},
        {"close 1005", client_frame(0x8, close_payload(1005)), Frame{true, false, 0x8, close_payload(1002)},
         R"("subscriber violated the protocol, closing","err":"protocol error: Close frame with a status code that may not be sent")"},
    };
    Listener listener(cases.size());
    const auto gauge = connected();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client*> raw;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.push_back(std::make_unique<Client>(listener.port()));
        ASSERT_EQ(clients.back()->handshake("?wantedDids=" + alice).status, 101);
        raw.push_back(clients.back().get());
    }
    synchronise_and_drain(listener, raw);
    const auto ended_before = metrics::subscriber_dropouts(SessionEndReason::send_error).value();
    for (std::size_t i = 0; i < cases.size(); ++i) clients[i]->send(cases[i].bytes);

    std::size_t ending = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].answer) {
            const Frame answer = clients[i]->read_frame();
            EXPECT_EQ(answer.fin, cases[i].answer->fin);
            EXPECT_EQ(answer.masked, cases[i].answer->masked);
            EXPECT_EQ(answer.opcode, cases[i].answer->opcode);
            EXPECT_EQ(answer.payload, cases[i].answer->payload);
        }
        if (!cases[i].ended_with.empty()) {
            ++ending;
            EXPECT_TRUE(clients[i]->at_end());
            EXPECT_EQ(log.count("DEBUG", cases[i].ended_with), 1u);
        }
    }
    EXPECT_TRUE(eventually([&] { return metrics::subscriber_dropouts(SessionEndReason::send_error).value() == ended_before + ending; }));
    EXPECT_EQ(connected(), gauge + static_cast<std::int64_t>(cases.size() - ending));

    const std::vector<Event> events = {commit_event(alice, post, "1"), identity_event(alice),
                                       commit_event(alice, like, "2")};
    for (const auto& event : events) listener.publish(event);
    listener.publish(end_marker);
    std::vector<Client*> staying;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].ended_with.empty()) continue;
        SCOPED_TRACE(cases[i].name);
        const auto frames = frames_until_end(*clients[i]);
        ASSERT_EQ(frames.size(), events.size());
        for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].payload, encode_event(events[k]));
        staying.push_back(clients[i].get());
    }
    close_and_wait(staying);
    EXPECT_EQ(connected(), gauge);
}

// Pings that arrive while the session's socket is full are answered between frames, never
// inside one, the latest of them last; a Close then ends the stream after the frame cut short.
TEST(WsServerClientFrames, PongsGoBetweenFramesAndACloseAfterTheFrameCutShort) {
    Listener listener(10);
    Client client(listener.port(), small_receive_buffer);
    ASSERT_EQ(client.handshake().status, 101);
    synchronise_and_drain(listener, {&client});

    std::vector<Event> events;
    for (int i = 0; i < 60; ++i) {
        const auto size = static_cast<std::size_t>(i % 10 == 3 ? 150'000 : 100 + i * 13);
        events.push_back(commit_event(bob, post, std::to_string(i), std::string(size, static_cast<char>('a' + i % 26))));
    }
    for (const auto& event : events) listener.publish(event);
    std::this_thread::sleep_for(100ms);  // the session is now blocked, a frame cut short
    for (const char* payload : {"first", "second", "latest"}) client.ping(payload);
    std::this_thread::sleep_for(50ms);

    std::vector<std::string> pongs;
    std::size_t delivered = 0;
    while (delivered < events.size()) {
        const Frame frame = client.read_frame();
        if (frame.opcode == 0xA) {
            pongs.push_back(frame.payload);
            continue;
        }
        ASSERT_EQ(frame.opcode, 1);
        EXPECT_EQ(frame.payload, encode_event(events[delivered]));
        ++delivered;
    }
    // A Pong begun before the later Pings came is finished; only the latest of those is answered.
    ASSERT_FALSE(pongs.empty());
    EXPECT_LE(pongs.size(), 2u);
    EXPECT_EQ(pongs.back(), "latest");

    // A Close while the socket is full again: the frame cut short is finished, then the echo.
    for (const auto& event : events) listener.publish(event);
    std::this_thread::sleep_for(100ms);
    client.send(client_frame(0x8, close_payload(1001)));
    std::this_thread::sleep_for(50ms);
    Frame frame = client.read_frame();
    std::size_t before_close = 0;
    for (; frame.opcode == 1; frame = client.read_frame()) {
        ASSERT_LT(before_close, events.size());
        EXPECT_EQ(frame.payload, encode_event(events[before_close++]));
    }
    EXPECT_EQ(frame.opcode, 0x8);
    EXPECT_EQ(frame.payload, close_payload(1001));
    EXPECT_TRUE(client.at_end());
}

// A client flooding Pings and data costs a reader on the same listener nothing; clients that
// sent bytes the server had not read yet when they left (a megabyte, or a few bytes followed at
// once by the end of their stream) free their slots at once.
TEST(WsServerClientFrames, FloodingAndDepartingClientsCostTheOthersNothing) {
    Listener listener(4);
    const auto gauge = connected();
    Client reader(listener.port()), flooder(listener.port()), leaver(listener.port()), quick(listener.port());
    for (Client* client : {&reader, &flooder, &leaver, &quick}) {
        ASSERT_EQ(client->handshake("?wantedDids=" + alice).status, 101);
    }
    synchronise_and_drain(listener, {&reader, &flooder, &leaver, &quick});

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string pings = [] {
            std::string bytes;
            for (int i = 0; i < 1000; ++i) bytes += client_frame(0x9, "ping " + std::to_string(i));
            return bytes;
        }();
        const std::string data = client_frame(0x2, std::string(100'000, 'd'));
        // 10 MB, the flooder reading its Pongs meanwhile would be a different test: it reads none.
        for (std::size_t sent = 0; sent < 10'000'000 && flooding;) {
            try {
                flooder.send(pings);
                flooder.send(data);
            } catch (const std::exception&) {
                return;  // the server may drop a client that never reads its Pongs
            }
            sent += pings.size() + data.size();
        }
    });
    quick.send(client_frame(0x1, "bye"));
    quick.close();
    leaver.send(client_frame(0x2, std::string(1'000'000, 'l')));
    leaver.close();
    EXPECT_TRUE(eventually([&] { return connected() <= gauge + 2; }));

    std::vector<Event> events;
    for (int i = 0; i < 2000; ++i) events.push_back(commit_event(alice, post, std::to_string(i)));
    std::thread publisher([&] {
        for (const auto& event : events) {
            listener.publish(event);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        listener.publish(end_marker);
    });
    std::size_t delivered = 0;
    for (;;) {
        const Frame frame = reader.read_frame();
        if (frame.payload == encode_event(end_marker)) break;
        ASSERT_LT(delivered, events.size());
        EXPECT_EQ(frame.payload, encode_event(events[delivered]));
        ++delivered;
    }
    EXPECT_EQ(delivered, events.size());
    publisher.join();
    flooding = false;
    flooder.reset();
    flood.join();
    close_and_wait({&reader});
    EXPECT_TRUE(eventually([&] { return connected() == gauge; }));
}

}  // namespace
}  // namespace tarnwheel
