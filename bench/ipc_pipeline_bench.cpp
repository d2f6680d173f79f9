// Throughput of the translator link. A writer thread plays the translator: it sends a
// pre-encoded corpus of generated events, framed, over a Unix-domain socket as fast as the
// reader takes it. The reading side runs on an io_context and is measured in events/s:
//   ReadFrames       a plain read_frame loop: the floor (socket reads and payload buffers only);
//   ReadFrames/1     the same over a buffered stream (fewer reads; one more copy per payload);
//   ReadAndDecode    read_frame and decode_event;
//   IpcPipeline/N    run_ipc_client publishing on the event hub, one reader draining it on its
//                    own strand, N threads running the io_context.
// Counters: server_cpu_ns = CPU of everything but the writer thread, per event; missed = events
// the draining reader lost to lag (counted as processed: they went through the link).
#include "core/event_json.hpp"
#include "core/frame_reader.hpp"
#include "server/hub/event_hub.hpp"
#include "server/link/ipc_client.hpp"
#include "server/websocket/published_event.hpp"
#include "tools/translator_sim/frame_writer.hpp"
#include "tools/translator_sim/generator.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace tarnwheel;

constexpr std::size_t corpus_events = 20'000;
constexpr std::uint64_t events_per_iteration = 1'000;
constexpr std::size_t hub_buffer = 4096;

// The corpus, framed back to back, as the translator writes it.
const std::string& framed_corpus() {
    static const std::string frames = [] {
        sim::EventGenerator generator(1);
        std::string out;
        for (std::size_t i = 0; i < corpus_events; ++i) {
            sim::append_event_frame(generator.next(1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 1000), out);
        }
        return out;
    }();
    return frames;
}

double cpu_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Listens on an abstract-namespace name; its thread accepts one connection and writes the
// corpus to it over and over until the reader goes away.
class Translator {
public:
    Translator() : name_(std::string(1, '\0') + "tarnwheel-ipc-bench-" + std::to_string(::getpid())) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0) {
            throw std::runtime_error(std::string("translator listen: ") + std::strerror(errno));
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~Translator() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got a connection
        if (int c = connection_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        if (int c = connection_.load(); c >= 0) ::close(c);
        ::close(listener_);
    }

    const std::string& path() const { return name_; }
    double thread_cpu_ns() {
        clockid_t clock;
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        return cpu_ns(clock);
    }

private:
    void serve() {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        connection_.store(c);
        const std::string& frames = framed_corpus();
        for (;;) {
            for (std::size_t at = 0; at < frames.size();) {
                const ssize_t n = ::send(c, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
            }
        }
    }

    std::string name_;
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    std::thread thread_;
};

// Events seen by the reading side, published in batches so counting costs nothing measurable.
struct Progress {
    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> failed{false};
    std::uint64_t pending = 0;  // reader-side only
    std::uint64_t missed = 0;   // reader-side only; read after the run

    void add(std::uint64_t n) {
        pending += n;
        if (pending >= events_per_iteration) {
            events.fetch_add(pending, std::memory_order_release);
            events.notify_one();
            pending = 0;
        }
    }
    void fail() {
        failed.store(true);
        events.fetch_add(1);
        events.notify_one();
    }
    // False if the reading side stopped.
    bool wait_for(std::uint64_t target) {
        for (auto seen = events.load(std::memory_order_acquire); seen < target && !failed.load();
             seen = events.load(std::memory_order_acquire)) {
            events.wait(seen, std::memory_order_acquire);
        }
        return !failed.load();
    }
};

template <class Stream>
asio::awaitable<void> read_loop(Stream& stream, bool decode, Progress& progress) {
    FrameReader reader;
    for (;;) {
        FrameResult frame = co_await reader.read_frame(stream);
        if (!frame || !*frame) break;
        if (decode) {
            auto event = decode_event(**frame);
            if (!event) break;
            benchmark::DoNotOptimize(event->time_us);
        }
        benchmark::DoNotOptimize((*frame)->data());
        progress.add(1);
    }
    progress.fail();
}

asio::awaitable<void> read_socket(const std::string& path, bool buffered, bool decode, Progress& progress) {
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
    if (buffered) {
        asio::buffered_read_stream<stream_protocol::socket&> stream(socket, 64 * 1024);
        co_await read_loop(stream, decode, progress);
    } else {
        co_await read_loop(socket, decode, progress);
    }
}

// The delivery side reduced to one reader on its own strand, as a fan-out shard reads the hub:
// each turn takes every new event by position and counts what it lost.
class Drain {
public:
    Drain(asio::io_context& ctx, const EventSender& hub, Progress& progress)
        : strand_(asio::make_strand(ctx)), progress_(progress) {
        // The drain outlives every turn: it goes only after the io threads have returned.
        reader_.emplace(hub.subscribe([this] { asio::post(strand_, [this] { turn(); }); }));
        next_ = reader_->live_end();
        asio::post(strand_, [this] { turn(); });  // a new reader starts signalled: its first turn is ours
    }

private:
    void turn() {
        reader_->rearm();
        const EventView view{*reader_};
        while (next_ < view.end()) {
            if (const std::uint64_t lost = view.lost(next_)) {
                progress_.missed += lost;
                progress_.add(lost);
                next_ += lost;
                continue;
            }
            const PublishedEvent* event = view.at(next_);
            if (!event) continue;  // overwritten meanwhile: lost() now counts it
            benchmark::DoNotOptimize(event);
            progress_.add(1);
            ++next_;
        }
        if (view.closed() && !std::exchange(closed_, true)) progress_.fail();
    }

    asio::strand<asio::io_context::executor_type> strand_;
    Progress& progress_;
    std::optional<EventReader> reader_;
    std::uint64_t next_ = 0;
    bool closed_ = false;
};

// Runs `start` on an io_context with `threads` threads and counts events per iteration. What
// `start` returns is kept until the io threads have returned.
template <class Start>
void measure(benchmark::State& state, unsigned threads, Start start) {
    framed_corpus();  // built before timing starts
    Progress progress;
    {
        Translator translator;
        asio::io_context ctx(static_cast<int>(threads));
        auto keep = start(ctx, translator.path(), progress);
        std::vector<std::thread> runners;
        for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&ctx] { ctx.run(); });

        if (!progress.wait_for(events_per_iteration)) state.SkipWithError("link ended during warm-up");
        const double cpu_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - translator.thread_cpu_ns();
        const std::uint64_t base = progress.events.load();
        std::uint64_t target = base;
        for (auto _ : state) {
            target += events_per_iteration;
            if (!progress.wait_for(target)) {
                state.SkipWithError("link ended");
                break;
            }
        }
        const std::uint64_t done = progress.events.load() - base;
        const double cpu = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - translator.thread_cpu_ns() - cpu_start;

        ctx.stop();
        for (auto& runner : runners) runner.join();
        keep.reset();
        state.SetItemsProcessed(static_cast<std::int64_t>(done));
        state.counters["server_cpu_ns"] = done ? cpu / static_cast<double>(done) : 0;
        state.counters["missed"] = static_cast<double>(progress.missed);
    }  // the io_context goes first: the writer then sees its reader gone
}

void ReadFrames(benchmark::State& state) {
    const bool buffered = state.range(0) != 0;
    measure(state, 1, [buffered](asio::io_context& ctx, const std::string& path, Progress& progress) {
        asio::co_spawn(ctx, read_socket(path, buffered, false, progress), asio::detached);
        return std::shared_ptr<void>{};
    });
}

void ReadAndDecode(benchmark::State& state) {
    measure(state, 1, [](asio::io_context& ctx, const std::string& path, Progress& progress) {
        asio::co_spawn(ctx, read_socket(path, false, true, progress), asio::detached);
        return std::shared_ptr<void>{};
    });
}

void IpcPipeline(benchmark::State& state) {
    measure(state, static_cast<unsigned>(state.range(0)),
            [](asio::io_context& ctx, const std::string& path, Progress& progress) {
                auto hub = EventHub<PublishedEvent>::create(EventHub<PublishedEvent>::capacity_for(hub_buffer));
                auto drain = std::make_shared<Drain>(ctx, hub, progress);
                asio::co_spawn(ctx, run_ipc_client(path, std::move(hub), std::make_shared<LinkHandover>()), asio::detached);
                return std::shared_ptr<void>{std::move(drain)};
            });
}

BENCHMARK(ReadFrames)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadAndDecode)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(IpcPipeline)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
