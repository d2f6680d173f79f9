// What a session pays per event to decide whether to send it, and what admission pays to
// decode a subscribe query, with filter sets from one entry to many thousands.
#include "server/subscribe/subscribe_options.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace tarnwheel {
namespace {

std::string did_list(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string{"did:plc:example"} + std::to_string(100000 + i);
    return list;
}

Event commit_by(std::string did) {
    Event event;
    event.did = std::move(did);
    event.kind = EventKind::commit;
    event.commit = Commit{};
    event.commit->collection = "net.example.feed.post";
    return event;
}

// An event whose DID is in the set (range(1) == 1) or not, against a set of range(0) DIDs.
void BM_SelectsByDid(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SubscriptionFilter filter;
    filter.dids = TextSet::from_list(did_list(count));
    const Event event = commit_by(state.range(1) ? "did:plc:example" + std::to_string(100000 + count / 2)
                                                 : std::string{"did:plc:example999999"});
    for (auto _ : state) benchmark::DoNotOptimize(selects(filter, event));
}
BENCHMARK(BM_SelectsByDid)->ArgsProduct({{1, 100, 10000}, {0, 1}});

void BM_SelectsWithoutFilter(benchmark::State& state) {
    const SubscriptionFilter filter;
    const Event event = commit_by("did:plc:example100000");
    for (auto _ : state) benchmark::DoNotOptimize(selects(filter, event));
}
BENCHMARK(BM_SelectsWithoutFilter);

// Query decoding plus filter building, as admission does once per request.
void BM_DecodeQueryAndBuildFilter(benchmark::State& state) {
    const std::string query = "wantedCollections=net.example.feed.post,net.example.feed.like&wantedDids=" +
                              did_list(static_cast<int>(state.range(0))) + "&cursor=1700000000000000";
    for (auto _ : state) {
        auto options = decode_subscriber_options(query);
        benchmark::DoNotOptimize(SubscriptionFilter::from_options(*options));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_DecodeQueryAndBuildFilter)->Arg(1)->Arg(100);

}  // namespace
}  // namespace tarnwheel
