// What a subscriber asks for in its /subscribe query string, and the event filter
// built from it.
#pragma once

#include "core/event.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel {

// The options of one subscribe request; a field is set only when its key was given.
struct SubscriberOptions {
    std::optional<std::string> wanted_collections;  // wantedCollections
    std::optional<std::string> wanted_dids;         // wantedDids
    std::optional<std::int64_t> cursor;             // validated only: sessions start live
    std::optional<bool> compress;
    std::optional<bool> require_hello;              // validated only: clients are never read

    bool operator==(const SubscriberOptions&) const = default;
};

// Decodes an application/x-www-form-urlencoded query ("+" is a space, %XX a byte).
// A "%" not followed by two hex digits stays as it is, and decoded bytes that are not
// UTF-8 become U+FFFD, so values are always valid UTF-8. Unknown keys are ignored;
// the error is the text that follows "Failed to deserialize query string: ".
boost::system::result<SubscriberOptions, std::string> decode_subscriber_options(std::string_view query);

// A set of texts compared byte for byte, kept sorted for cheap lookups.
class TextSet {
public:
    TextSet() = default;

    // Splits at ",", trims Unicode white space from each piece and drops empty ones.
    static TextSet from_list(std::string_view list);

    bool empty() const noexcept { return entries_.empty(); }
    bool contains(std::string_view text) const noexcept;
    const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
    std::vector<std::string> entries_;  // sorted, unique
};

// Which events one session delivers; an empty set places no restriction.
struct SubscriptionFilter {
    TextSet collections;
    TextSet dids;

    static SubscriptionFilter from_options(const SubscriberOptions& options);

    // Every event passes: neither set restricts.
    bool selects_all() const noexcept { return collections.empty() && dids.empty(); }
};

// A collection filter admits only commits whose payload names a listed collection;
// a DID filter compares the event's own top-level `did`.
bool selects(const SubscriptionFilter& filter, const Event& event) noexcept;

}  // namespace tarnwheel
