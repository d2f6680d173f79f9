// Allocations and CPU per delivered message through the subscriber listener: N loopback
// subscribers (plain sockets read by this process), one fan-out shard on one io thread, bursts
// of published events. Every operator new in the process is counted, the publisher's own
// (the event, its shared handle, its frame) included, so allocations per delivery fall as 1/N
// when delivery itself allocates nothing per session and event.
#include "core/event.hpp"
#include "server/subscribe/admission.hpp"
#include "server/metrics/metrics.hpp"
#include "server/websocket/published_event.hpp"
#include "server/listener/ws_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The benchmark uses only the difference between two readings, so the additions need no ordering,
// just atomicity across the publishing and io threads.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The default array and nothrow forms forward here, so they are counted too; over-aligned
// allocations take another overload and are not. Zero bytes become one because malloc(0) may
// return null, which would be taken for exhaustion.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
// The memory came from malloc, so both forms must hand it to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace asio = boost::asio;
using namespace tarnwheel;

constexpr std::size_t burst = 256;  // within the hub's capacity: nobody lags

// The content is fixed, so every published frame has the same length and a reader can tell a
// finished burst by its byte count alone.
Event sample_event() {
    Event event;
    event.did = "did:example:alice";
    event.time_us = 1700000000000000;
    event.kind = EventKind::commit;
    event.commit = Commit{"3kabc", CommitOperation::create, "net.example.feed.post", "3k2a", "bafyexample",
                          JsonValue{JsonValue::Object{{"text", JsonValue{std::string(400, 'x')}}}}};
    return event;
}

// Returns a blocking socket with the handshake answered; the caller closes it.
int connect_subscriber(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    const std::string request =
        "GET /subscribe HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("send");
    }
    // Reading one byte at a time stops right after the blank line. A larger read could swallow the
    // start of the first event frame, and read_exactly would then wait for bytes already taken.
    std::string head;
    char byte;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &byte, 1, 0) != 1) throw std::runtime_error("handshake");
        head += byte;
    }
    return fd;
}

// Discards the bytes, overwriting the buffer from its start on each read. The min keeps a read
// from running into the next burst; the buffer must not be empty.
void read_exactly(int fd, std::size_t size, std::vector<char>& buffer) {
    while (size > 0) {
        const auto n = ::recv(fd, buffer.data(), std::min(size, buffer.size()), 0);
        if (n <= 0) throw std::runtime_error("subscriber closed");
        size -= static_cast<std::size_t>(n);
    }
}

void BM_FanoutDelivery(benchmark::State& state) {
    const auto subscribers = static_cast<std::size_t>(state.range(0));
    EventLoops loops{1};
    auto sender = EventHub<PublishedEvent>::create(1024);
    // Port 0 lets the kernel pick a free port, which has to be read before the acceptor is moved
    // away below.
    asio::ip::tcp::acceptor acceptor{loops[0], {asio::ip::address_v4::loopback(), 0}};
    const auto port = acceptor.local_endpoint().port();
    auto server_state = std::make_shared<WsServerState>(sender, subscribers, std::chrono::seconds(30), 0, loops);
    asio::co_spawn(loops[0], serve_subscribers(std::move(acceptor), server_state), asio::detached);
    loops.start();

    std::vector<int> clients;
    for (std::size_t i = 0; i < subscribers; ++i) clients.push_back(connect_subscriber(port));
    while (metrics::subscribers_connected().value() < static_cast<std::int64_t>(subscribers)) std::this_thread::yield();

    const Event event = sample_event();
    // Measured once, outside the counted region.
    const std::size_t frame_size = PublishedEvent(event).text_frame().bytes.size();
    std::vector<char> buffer(1 << 20);
    std::uint64_t counted = 0;
    for (auto _ : state) {
        const auto before = allocations.load();
        for (std::size_t i = 0; i < burst; ++i) sender.send(std::make_shared<const PublishedEvent>(event));
        // Waiting for every subscriber's full burst puts the io thread's delivery work between the
        // two counter readings.
        for (const int fd : clients) read_exactly(fd, burst * frame_size, buffer);
        counted += allocations.load() - before;
    }
    // With 10 subscribers an iteration makes 256 x 10 = 2560 deliveries; 768 allocations would
    // give 0.3 per delivery and 3 per event.
    const double deliveries = static_cast<double>(state.iterations() * burst * subscribers);
    state.counters["allocs_per_delivery"] = static_cast<double>(counted) / deliveries;
    state.counters["allocs_per_event"] = static_cast<double>(counted) / static_cast<double>(state.iterations() * burst);
    state.SetItemsProcessed(static_cast<std::int64_t>(deliveries));

    // The loops must still run after this, since the io thread has to notice the closes before the
    // gauge can reach zero.
    for (const int fd : clients) ::close(fd);
    while (metrics::subscribers_connected().value() != 0) std::this_thread::yield();
    loops.stop();
}
// Delivery runs on the io thread, so wall time is used: this thread's CPU time would leave that
// work out.
BENCHMARK(BM_FanoutDelivery)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
