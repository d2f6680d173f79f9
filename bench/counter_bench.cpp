// Cost of one metric update, alone and with two threads on the same value.
#include "server/metrics/metrics.hpp"
#include "server/metrics/prometheus.hpp"

#include <benchmark/benchmark.h>

namespace tarnwheel::prometheus {
namespace {

// Every thread increments the same counter: the cache line moves between cores.
Counter shared_counter;

void BM_SharedCounterInc(benchmark::State& state) {
    for (auto _ : state) shared_counter.inc();
}
BENCHMARK(BM_SharedCounterInc)->Threads(1)->Threads(2);

// Each thread has its own counter; alignment keeps them on separate cache lines.
Counter own_counters[2];

void BM_OwnCounterInc(benchmark::State& state) {
    auto& counter = own_counters[state.thread_index() % 2];
    for (auto _ : state) counter.inc();
}
BENCHMARK(BM_OwnCounterInc)->Threads(2);

// A labelled child through its accessor, as a session counts sent bytes: the child was
// resolved once, so this is a static guard check and one atomic add.
void BM_LabelledChildAdd(benchmark::State& state) {
    for (auto _ : state) metrics::bytes_sent(false).add(100);
}
BENCHMARK(BM_LabelledChildAdd)->Threads(1)->Threads(2);

// Selecting the child on every update instead (lock and lookup): what resolving once saves.
void BM_SelectChildEveryTime(benchmark::State& state) {
    static Registry registry;
    static CounterVec& sent = registry.counter_vec("bench_bytes_sent_total", "h", "compressed");
    for (auto _ : state) sent.with_label_value("false").add(100);
}
BENCHMARK(BM_SelectChildEveryTime)->Threads(1)->Threads(2);

// One scrape of the server's six metrics with every label value present.
void BM_EncodeServerMetrics(benchmark::State& state) {
    metrics::subscribers_connected();
    metrics::subscribers_opened();
    metrics::subscribers_rejected_capacity();
    for (bool compressed : {false, true}) {
        metrics::events_sent(compressed);
        metrics::bytes_sent(compressed);
    }
    for (SessionEndReason reason : session_end_reasons) metrics::subscriber_dropouts(reason);
    metrics::translator_connected();
    for (auto _ : state) benchmark::DoNotOptimize(Registry::global().encode());
}
BENCHMARK(BM_EncodeServerMetrics);

}  // namespace
}  // namespace tarnwheel::prometheus
