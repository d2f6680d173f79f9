// Any query string: decoding must not crash, hang or leak, decoded lists are valid UTF-8,
// and the filter built from them holds trimmed, non-empty, sorted, unique entries that
// it finds again and that select an event naming them.
#include "core/utf8.hpp"
#include "server/subscribe/subscribe_options.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tarnwheel;

void check_set(const TextSet& set) {
    const auto& entries = set.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        if (entry.empty() || entry.find(',') != std::string::npos || !set.contains(entry)) std::abort();
        if (i > 0 && !(entries[i - 1] < entry)) std::abort();
        // Trimmed: the ends are not white space (the ASCII kinds checked here).
        for (const char end : {entry.front(), entry.back()}) {
            if (end == ' ' || (end >= '\t' && end <= '\r')) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto options = decode_subscriber_options(query);
    if (!options) {
        if (options.error().empty()) std::abort();
        return 0;
    }
    for (const auto* list : {&options->wanted_collections, &options->wanted_dids}) {
        if (*list && !is_valid_utf8(**list)) std::abort();
    }
    const SubscriptionFilter filter = SubscriptionFilter::from_options(*options);
    check_set(filter.collections);
    check_set(filter.dids);

    Event event;
    event.did = filter.dids.empty() ? "did:example:alice" : filter.dids.entries().back();
    event.kind = EventKind::commit;
    event.commit.emplace().collection =
        filter.collections.empty() ? "net.example.feed.post" : filter.collections.entries().front();
    if (!selects(filter, event)) std::abort();
    return 0;
}
