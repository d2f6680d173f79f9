/*
 * Tests the way from a subscriber's query string to the decision whether an event is sent to it.
 * The first test decodes query strings into SubscriberOptions or an error text, the second splits
 * comma lists into a TextSet, and the last builds a SubscriptionFilter from options and asks
 * selects() about single events. Each step is tested on its own: the filter test fills the options
 * directly instead of decoding them. All three are tables of cases run in a loop, with
 * SCOPED_TRACE naming the failing input.
 */
#include "server/subscribe/subscribe_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwheel {
namespace {

struct QueryCase {
    std::string query;
    SubscriberOptions expected;  // used when error is empty
    // Empty means that decoding must succeed; otherwise the exact text of the error.
    std::string error;
};

TEST(SubscriberOptions, DecodesQueryStrings) {
    // Starts from default options and changes only what the case names, so the comparison also
    // catches a field that was set without being asked for.
    const auto opts = [](auto fill) {
        SubscriberOptions o;
        fill(o);
        return o;
    };
    // Pairs split at "&" and then at the first "=", and keys and values are percent-decoded with
    // "+" as a space: "a=b+c%2Cd" gives "a=b c,d". Decoding is a single pass, so "%%41" is a
    // literal "%" followed by "A". Unknown keys are ignored, even when repeated. The cursor cases
    // take both ends of the signed 64-bit range and the first value beyond each.
    const std::vector<QueryCase> cases = {
        {"", {}, ""},
        {"&&&", {}, ""},
        {"foo=bar&foo=baz&x", {}, ""},
        {"WantedDids=a&compress =true", {}, ""},  // keys match exactly
        {"wantedCollections=a,,b,%20a%20", opts([](auto& o) { o.wanted_collections = "a,,b, a "; }), ""},
        {"wantedCollections", opts([](auto& o) { o.wanted_collections = ""; }), ""},
        {"wantedCollections=&wantedDids=did:example:1",
         opts([](auto& o) {
             // A key with an empty value, or with no "=" at all, sets the option to an empty
             // string, which differs from leaving it unset.
             o.wanted_collections = "";
             o.wanted_dids = "did:example:1";
         }),
         ""},
        {"wantedDids=a=b+c%2Cd", opts([](auto& o) { o.wanted_dids = "a=b c,d"; }), ""},
        {"wanted%43ollections=x", opts([](auto& o) { o.wanted_collections = "x"; }), ""},
        // A "%" without two hex digits stays literal; bytes that are not UTF-8 become U+FFFD.
        {"wantedDids=%zz%4%", opts([](auto& o) { o.wanted_dids = "%zz%4%"; }), ""},
        {"wantedDids=%%41", opts([](auto& o) { o.wanted_dids = "%A"; }), ""},
        {"wantedDids=a%FFb%E2%82", opts([](auto& o) { o.wanted_dids = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"; }), ""},
        {"wantedDids=%C3%A9%E2%80%94", opts([](auto& o) { o.wanted_dids = "\xC3\xA9\xE2\x80\x94"; }), ""},
        {"cursor=123", opts([](auto& o) { o.cursor = 123; }), ""},
        {"cursor=-5", opts([](auto& o) { o.cursor = -5; }), ""},
        {"cursor=%2B7", opts([](auto& o) { o.cursor = 7; }), ""},
        {"cursor=9223372036854775807", opts([](auto& o) { o.cursor = INT64_MAX; }), ""},
        {"cursor=-9223372036854775808", opts([](auto& o) { o.cursor = INT64_MIN; }), ""},
        {"compress=true&requireHello=false",
         opts([](auto& o) {
             o.compress = true;
             o.require_hello = false;
         }),
         ""},
        {"compress=false", opts([](auto& o) { o.compress = false; }), ""},
        {"cursor=", {}, "cannot parse integer from empty string"},
        {"cursor", {}, "cannot parse integer from empty string"},
        {"cursor=abc", {}, "invalid digit found in string"},
        {"cursor=-", {}, "invalid digit found in string"},
        {"cursor=+-1", {}, "invalid digit found in string"},
        {"cursor=+5", {}, "invalid digit found in string"},  // "+" decodes to a space
        {"cursor=12a", {}, "invalid digit found in string"},
        {"cursor=9223372036854775808", {}, "number too large to fit in target type"},
        {"cursor=-9223372036854775809", {}, "number too small to fit in target type"},
        {"compress=yes", {}, "provided string was not `true` or `false`"},
        {"compress=", {}, "provided string was not `true` or `false`"},
        {"compress=True", {}, "provided string was not `true` or `false`"},
        {"requireHello=1", {}, "provided string was not `true` or `false`"},
        {"wantedDids=x&wantedDids=y", {}, "duplicate field `wantedDids`"},
        {"wantedCollections=&wantedCollections", {}, "duplicate field `wantedCollections`"},
        {"cursor=1&cursor=1", {}, "duplicate field `cursor`"},
        {"compress=true&compress=true", {}, "duplicate field `compress`"},
        {"requireHello=true&requireHello=x", {}, "duplicate field `requireHello`"},
        // The first failing pair decides.
        {"cursor=x&cursor=1", {}, "invalid digit found in string"},
        {"compress=true&compress=x&cursor=y", {}, "duplicate field `compress`"},
    };
    // In the last cases the order of checks shows: pairs are taken from left to right, and a
    // repeated key is reported before its value is parsed. So "compress=true&compress=x&cursor=y"
    // fails as a duplicate, not for "x" or "y".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto decoded = decode_subscriber_options(c.query);
        if (c.error.empty()) {
            // Has to be an ASSERT, as the next line dereferences the result. It ends the whole
            // test, so later cases do not run after such a failure.
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            EXPECT_EQ(*decoded, c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

TEST(TextSet, SplitsTrimsAndDeduplicates) {
    // Entries come back without repeats and in byte order, whatever the order in the list: "b,a,b"
    // gives a, b, and "A" stays distinct from "a" and sorts before it. Parts that are empty after
    // trimming are dropped, while spaces inside an entry stay.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {",", {}},
        {" , \t,", {}},
        {"a,,b, a ", {"a", "b"}},
        {"b,a,b", {"a", "b"}},
        {"A,a", {"A", "a"}},
        // Every White_Space code point trims; U+200B (zero width space) does not.
        {"\t\n\v\f\r x\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
         "\xE2\x81\x9F\xE3\x80\x80",
         {"x"}},
        {"\xE2\x80\x8By", {"\xE2\x80\x8By"}},
        {" a b ", {"a b"}},
    };
    for (const auto& [list, expected] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(TextSet::from_list(list).entries(), expected);
    }
    const auto set = TextSet::from_list("net.example.feed.post,did:example:a");
    // Membership needs the whole text with the same case: a shorter prefix, a longer name and
    // another case are all refused.
    EXPECT_TRUE(set.contains("net.example.feed.post"));
    EXPECT_FALSE(set.contains("net.example.feed"));
    EXPECT_FALSE(set.contains("net.example.feed.posts"));
    EXPECT_FALSE(set.contains("NET.example.feed.post"));
}

// Builds an event whose kind and commit payload are chosen separately, so a test can have a commit
// event without a commit payload, or an identity event that carries a collection.
Event event_of(EventKind kind, std::string did, std::optional<std::string> collection) {
    Event event;
    event.did = std::move(did);
    event.kind = kind;
    if (collection) {
        event.commit = Commit{};
        event.commit->collection = *collection;
    }
    // The payload's DID differs from the event's own, so a filter that read the wrong one would
    // give a visibly different answer.
    if (kind == EventKind::account) event.account = Account{1, "did:example:payload", "t", true, {}};
    if (kind == EventKind::identity) event.identity = Identity{1, "did:example:payload", "t", {}};
    return event;
}

TEST(SubscriptionFilter, SelectsEvents) {
    constexpr auto commit = EventKind::commit, identity = EventKind::identity, account = EventKind::account;
    const std::string post = "net.example.feed.post";
    struct Case {
        // An empty string here means that the option is not set at all.
        std::string collections, dids;
        Event event;
        bool selected;
    };
    // With both options set, a commit by did:example:b in the listed collection fails on the DID.
    // An identity event of the listed DID fails as well, because a collection list lets only
    // commits through.
    const std::vector<Case> cases = {
        {"", "", event_of(commit, "did:example:a", post), true},
        {"", "", event_of(commit, "did:example:a", std::nullopt), true},
        {"", "", event_of(identity, "did:example:a", std::nullopt), true},
        {"", "", event_of(account, "did:example:a", std::nullopt), true},
        // Collections: only commits carrying a listed collection, matched whole.
        {post, "", event_of(commit, "did:example:a", post), true},
        {post, "", event_of(commit, "did:example:a", "net.example.feed.like"), false},
        {"net.example.feed", "", event_of(commit, "did:example:a", post), false},
        {post, "", event_of(commit, "did:example:a", std::nullopt), false},
        {post, "", event_of(identity, "did:example:a", post), false},
        {post, "", event_of(account, "did:example:a", std::nullopt), false},
        // DIDs: every kind, by the event's own did, never a payload's.
        {"", "did:example:a", event_of(commit, "did:example:a", post), true},
        {"", "did:example:a", event_of(identity, "did:example:a", std::nullopt), true},
        {"", "did:example:a", event_of(account, "did:example:a", std::nullopt), true},
        {"", "did:example:b", event_of(commit, "did:example:a", post), false},
        {"", "did:example:payload", event_of(account, "did:example:a", std::nullopt), false},
        {"", "did:example:payload", event_of(identity, "did:example:a", std::nullopt), false},
        {"", "did:example:a", event_of(commit, "did:example:ab", post), false},
        // Both: a commit must pass both.
        {post, "did:example:a", event_of(commit, "did:example:a", post), true},
        {post, "did:example:a", event_of(commit, "did:example:b", post), false},
        {post, "did:example:a", event_of(commit, "did:example:a", "net.example.other"), false},
        {post, "did:example:a", event_of(identity, "did:example:a", std::nullopt), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("collections=" + c.collections + " dids=" + c.dids + " did=" + c.event.did);
        SubscriberOptions options;
        // Leaves the optional unset for an empty string, so these rows test the absence of a
        // filter and not a filter with an empty list.
        if (!c.collections.empty()) options.wanted_collections = c.collections;
        if (!c.dids.empty()) options.wanted_dids = c.dids;
        // The kind is printed as a number because the trace above leaves it out, and several rows
        // differ in nothing else that the trace shows.
        EXPECT_EQ(selects(SubscriptionFilter::from_options(options), c.event), c.selected)
            << "kind " << static_cast<int>(c.event.kind);
    }
}

}  // namespace
}  // namespace tarnwheel
