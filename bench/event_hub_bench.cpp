// Cost of one delivery through the event hub: a producer on a 2-thread io_context publishes, as the
// translator link does, and every receiver takes the event with async_receive from a coroutine on
// the same context, as subscriber sessions do. Each round publishes a burst of events and waits
// until every receiver has taken all of them. Items processed are deliveries (events x receivers).
#include "server/hub/event_hub.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Event = std::shared_ptr<const std::uint64_t>;
using Hub = tarnwheel::EventHub<Event>;

constexpr unsigned io_threads = 2;
constexpr std::size_t capacity = 1024;

double process_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Receivers report each finished round here; the producer waits for all of them.
struct Rounds {
    std::atomic<std::uint64_t> receivers_left{0};
    std::atomic<std::uint64_t> lag_reports{0};

    void finished_one() {
        if (receivers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) receivers_left.notify_one();
    }
    void wait() {
        for (auto left = receivers_left.load(std::memory_order_acquire); left != 0;
             left = receivers_left.load(std::memory_order_acquire)) {
            receivers_left.wait(left, std::memory_order_acquire);
        }
    }
};

asio::awaitable<void> session(Hub::Receiver receiver, std::uint64_t burst, Rounds* rounds) {
    std::uint64_t taken = 0;
    std::uint64_t checksum = 0;
    for (;;) {
        auto outcome = co_await receiver.async_receive(asio::use_awaitable);
        if (auto* event = std::get_if<Event>(&outcome)) {
            checksum += **event;
            if (++taken % burst == 0) rounds->finished_one();
        } else if (std::holds_alternative<tarnwheel::Lagged>(outcome)) {
            rounds->lag_reports.fetch_add(1, std::memory_order_relaxed);
        } else {
            benchmark::DoNotOptimize(checksum);
            co_return;
        }
    }
}

// Arguments: receivers; 1 when each session runs on its own strand (as the server runs them);
// events per round, at most the capacity so nobody lags. A burst of 1 is the light-load case:
// every event wakes every waiting receiver. A burst of 256 is the busy case: receivers mostly
// find their next event already published.
void BM_Delivery(benchmark::State& state) {
    const auto receivers = static_cast<std::uint64_t>(state.range(0));
    const bool strands = state.range(1) != 0;
    const auto burst = static_cast<std::uint64_t>(state.range(2));

    asio::io_context io(io_threads);
    auto work = asio::make_work_guard(io);
    Rounds rounds;
    double cpu_ns = 0;
    double wall_ns = 0;
    std::vector<std::thread> threads;
    {
        auto [sender, unused] = Hub::create(capacity);
        for (std::uint64_t i = 0; i < receivers; ++i) {
            auto receiver = sender.subscribe();
            if (strands) {
                asio::co_spawn(asio::make_strand(io), session(std::move(receiver), burst, &rounds), asio::detached);
            } else {
                asio::co_spawn(io, session(std::move(receiver), burst, &rounds), asio::detached);
            }
        }
        { [[maybe_unused]] auto dropped = std::move(unused); }
        for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

        std::uint64_t number = 0;
        auto publish = [&] {
            for (std::uint64_t i = 0; i < burst; ++i) sender.send(std::make_shared<const std::uint64_t>(number++));
        };
        const double cpu_before = process_cpu_ns();
        const auto wall_before = std::chrono::steady_clock::now();
        for (auto _ : state) {
            rounds.receivers_left.store(receivers, std::memory_order_release);
            asio::post(io, publish);
            rounds.wait();
        }
        cpu_ns = process_cpu_ns() - cpu_before;
        wall_ns = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - wall_before).count());
    }  // the last sender goes: the sessions see Closed and end
    work.reset();
    for (auto& thread : threads) thread.join();

    const auto deliveries = static_cast<double>(state.iterations() * burst * receivers);
    state.SetItemsProcessed(static_cast<std::int64_t>(deliveries));
    state.counters["ns_per_delivery"] = wall_ns / deliveries;
    state.counters["cpu_ns_per_delivery"] = cpu_ns / deliveries;  // all threads: a loaded machine inflates only the wall figure
    if (rounds.lag_reports.load() != 0) state.SkipWithError("a receiver lagged");
}

BENCHMARK(BM_Delivery)
    ->ArgNames({"receivers", "strand", "burst"})
    ->ArgsProduct({{1, 100, 10000}, {0, 1}, {256}})
    ->ArgsProduct({{100, 10000}, {0, 1}, {1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
