// Cost of one delivery through the event hub as the server uses it: a producer thread sends
// bursts, as the translator link does, and R readers, each a delivery loop on its own strand of a
// 2-thread io_context, are woken by the hub and in each turn read every new event by position,
// as fan-out shards do. Each round sends a burst and waits until every reader has read all of it.
// Items processed are deliveries (events x readers).
#include "server/hub/event_hub.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

struct Tick {
    std::uint64_t number;
};
using Hub = tarnwheel::EventHub<Tick>;

constexpr unsigned io_threads = 2;
constexpr std::size_t capacity = 1024;

double process_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Readers report each finished round here; the producer waits for all of them.
struct Rounds {
    std::atomic<std::uint64_t> readers_left{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> saw_close{0};

    void finished_one() {
        if (readers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) readers_left.notify_one();
    }
    void wait() {
        for (auto left = readers_left.load(std::memory_order_acquire); left != 0;
             left = readers_left.load(std::memory_order_acquire)) {
            readers_left.wait(left, std::memory_order_acquire);
        }
    }
};

// One delivery loop: its turns run on its strand, one at a time, as a shard's do.
class Loop {
public:
    Loop(asio::io_context& io, const Hub::Sender& sender, std::uint64_t burst, Rounds& rounds)
        : strand_(asio::make_strand(io)), burst_(burst), rounds_(rounds) {
        // The loop outlives every turn: it goes only after the io threads have returned.
        reader_.emplace(sender.subscribe([this] { asio::post(strand_, [this] { turn(); }); }));
        next_ = reader_->live_end();
        asio::post(strand_, [this] { turn(); });  // a new reader starts signalled: its first turn is ours
    }

private:
    void turn() {
        reader_->rearm();
        const Hub::View view{*reader_};
        while (next_ < view.end()) {
            if (const std::uint64_t lost = view.lost(next_)) {
                rounds_.lost.fetch_add(lost, std::memory_order_relaxed);
                next_ += lost;
                continue;
            }
            const Tick* tick = view.at(next_);
            if (!tick) continue;  // overwritten meanwhile: lost() now counts it
            checksum_ += tick->number;
            ++next_;
        }
        benchmark::DoNotOptimize(checksum_);
        for (; reported_ < next_ / burst_; ++reported_) rounds_.finished_one();
        if (view.closed() && !closed_) {
            closed_ = true;
            rounds_.saw_close.fetch_add(1, std::memory_order_relaxed);
        }
    }

    asio::strand<asio::io_context::executor_type> strand_;
    const std::uint64_t burst_;
    Rounds& rounds_;
    std::optional<Hub::Reader> reader_;
    std::uint64_t next_ = 0;
    std::uint64_t reported_ = 0;  // rounds reported finished
    std::uint64_t checksum_ = 0;
    bool closed_ = false;
};

// Arguments: readers (delivery loops); events per round, at most the capacity so nobody loses
// any. A burst of 1 is the light-load case: every event wakes every reader. A burst of 256 is the
// busy case: a reader's turn mostly finds several events, and sends meanwhile wake nobody.
void BM_Delivery(benchmark::State& state) {
    const auto readers = static_cast<std::uint64_t>(state.range(0));
    const auto burst = static_cast<std::uint64_t>(state.range(1));

    asio::io_context io(io_threads);
    auto work = asio::make_work_guard(io);
    Rounds rounds;
    std::vector<std::unique_ptr<Loop>> loops;
    double cpu_ns = 0;
    double wall_ns = 0;
    std::vector<std::thread> threads;
    {
        auto sender = Hub::create(capacity);
        for (std::uint64_t i = 0; i < readers; ++i) loops.push_back(std::make_unique<Loop>(io, sender, burst, rounds));
        for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

        std::uint64_t number = 0;
        const double cpu_before = process_cpu_ns();
        const auto wall_before = std::chrono::steady_clock::now();
        for (auto _ : state) {
            rounds.readers_left.store(readers, std::memory_order_release);
            for (std::uint64_t i = 0; i < burst; ++i) sender.send(std::make_shared<const Tick>(Tick{number++}));
            rounds.wait();
        }
        cpu_ns = process_cpu_ns() - cpu_before;
        wall_ns = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - wall_before).count());
    }  // the last sender goes: the hub closes and wakes every reader once more
    work.reset();
    for (auto& thread : threads) thread.join();
    loops.clear();

    const auto deliveries = static_cast<double>(state.iterations() * burst * readers);
    state.SetItemsProcessed(static_cast<std::int64_t>(deliveries));
    state.counters["ns_per_delivery"] = wall_ns / deliveries;
    state.counters["cpu_ns_per_delivery"] = cpu_ns / deliveries;  // all threads: a loaded machine inflates only the wall figure
    if (rounds.lost.load() != 0) state.SkipWithError("a reader lost events");
    if (rounds.saw_close.load() != readers) state.SkipWithError("a reader missed the close");
}

BENCHMARK(BM_Delivery)
    ->ArgNames({"readers", "burst"})
    ->ArgsProduct({{1, 2, 4}, {1, 256}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
