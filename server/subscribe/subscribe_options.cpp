/*
 * Turns a query string into options, and options into the filter that decides which events a
 * session gets. The query is cut at "&" and "=", each half is form-decoded, and a known key's
 * value goes through the parser for its field; the first failure ends the decoding with its text.
 * The two list options then become sorted sets, which selects() searches for each event it is
 * given.
 */
#include "server/subscribe/subscribe_options.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstddef>

namespace tarnwheel {
namespace {

// The value type may itself be std::string, so the tag has to say that this text is the error.
template <class T>
boost::system::result<T, std::string> failure(std::string text) {
    return {boost::system::in_place_error, std::move(text)};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain bytes are copied through, so malformed escapes never fail: "a%4" stays "a%4", while
// "a%41+b" becomes "aA b".
std::string form_decode(std::string_view encoded) {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            // The bounds test comes first, so neither digit is read past the end; in "%41" the
            // last digit is at i + 2 = 2, just below the size of 3.
            bytes += ' ';
        } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
                   hex_value(encoded[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Repair waits until all bytes are decoded, because one character may span several escapes:
    // %C3%A9 is a single U+00E9, though neither byte is valid alone.
    return to_utf8_lossy(std::move(bytes));
}

// Decimal i64 with one optional sign, failing at the first character that cannot be taken.
boost::system::result<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) return failure<std::int64_t>("cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    // A lone sign ends here. A second sign, as in "+-5", fails the digit test in the loop instead.
    if (text.empty()) return failure<std::int64_t>("invalid digit found in string");
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return failure<std::int64_t>("invalid digit found in string");
        const int digit = c - '0';
        // Negative numbers are built downwards, because the minimum, -9223372036854775808, has no
        // positive counterpart in 64 bits. "-12" goes 0, -1, -12.
        if (negative) {
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
                return failure<std::int64_t>("number too small to fit in target type");
            }
        } else if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
            return failure<std::int64_t>("number too large to fit in target type");
        }
    }
    return value;
}

boost::system::result<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return failure<bool>("provided string was not `true` or `false`");
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Walks forward by whole UTF-8 sequences, so a continuation byte such as 0xA0 is not taken for a
// white space character. `first` and `end` enclose everything that is not white space: " a b "
// gives 1 and 4, hence "a b". Malformed sequences count as text and are kept. The loop advances
// only by `sequence.length`, so that must never be 0.
std::string_view trim_white_space(std::string_view piece) {
    std::size_t first = piece.size(), end = 0;
    for (std::size_t i = 0; i < piece.size();) {
        const Utf8Sequence sequence = utf8_sequence_at(piece, i);
        if (!sequence.valid || !is_white_space(sequence.code_point)) {
            first = std::min(first, i);
            end = i + sequence.length;
        }
        i += sequence.length;
    }
    // A piece of nothing but white space leaves `first` at the size and `end` at 0, which gives
    // the empty view.
    return first < end ? piece.substr(first, end - first) : std::string_view{};
}

}  // namespace

boost::system::result<SubscriberOptions, std::string> decode_subscriber_options(std::string_view query) {
    SubscriberOptions options;
    while (!query.empty()) {
        // The split comes before decoding, so an escaped separator is data: "wantedDids=a%26b" has
        // the single value "a&b".
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;

        const auto eq = piece.find('=');
        // Keys are decoded too, so "%63ursor" is the same key as "cursor", also for the duplicate
        // test.
        const std::string key = form_decode(piece.substr(0, eq));
        // Only the first "=" separates; later ones belong to the value. A key without "=" gets an
        // empty value, which the list options accept but the integer and boolean parsers reject.
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));

        // Sets one field; a known key given twice fails the whole request.
        const auto take = [&](auto& field, auto parse) -> boost::system::result<void, std::string> {
            // Tested before parsing, so a second "cursor" is reported as a duplicate even when its
            // value is malformed.
            if (field) return {boost::system::in_place_error, "duplicate field `" + key + "`"};
            auto parsed = parse(std::move(value));
            if (!parsed) return {boost::system::in_place_error, std::move(parsed.error())};
            field = std::move(*parsed);
            return {};
        };
        // Value and error are both strings here, so the result must be tagged as a value.
        const auto as_text = [](std::string v) -> boost::system::result<std::string, std::string> {
            return {boost::system::in_place_value, std::move(v)};
        };
        const auto as_i64 = [](const std::string& v) { return parse_i64(v); };
        const auto as_bool = [](const std::string& v) { return parse_bool(v); };

        // Starts out as success, which is how an unknown key passes the test below.
        boost::system::result<void, std::string> taken;
        if (key == "wantedCollections") {
            taken = take(options.wanted_collections, as_text);
        } else if (key == "wantedDids") {
            taken = take(options.wanted_dids, as_text);
        } else if (key == "cursor") {
            taken = take(options.cursor, as_i64);
        } else if (key == "compress") {
            taken = take(options.compress, as_bool);
        } else if (key == "requireHello") {
            taken = take(options.require_hello, as_bool);
        }
        if (!taken) return failure<SubscriberOptions>(std::move(taken.error()));
    }
    return options;
}

// " b,a,,b" becomes the entries "a" and "b". An empty list, or one of only commas and white space,
// gives an empty set.
TextSet TextSet::from_list(std::string_view list) {
    TextSet set;
    for (;;) {
        const auto comma = list.find(',');
        const std::string_view entry = trim_white_space(list.substr(0, comma));
        if (!entry.empty()) set.entries_.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // std::unique drops only adjacent duplicates, so the sort must come first; contains() depends
    // on the same order for its binary search.
    std::sort(set.entries_.begin(), set.entries_.end());
    set.entries_.erase(std::unique(set.entries_.begin(), set.entries_.end()), set.entries_.end());
    set.entries_.shrink_to_fit();
    return set;
}

bool TextSet::contains(std::string_view text) const noexcept {
    // Comparing with the view directly avoids building a string for each lookup.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), text,
                                     [](const std::string& entry, std::string_view t) { return entry < t; });
    return it != entries_.end() && *it == text;
}

// An option that is absent and one whose list has no entries end up alike, as an empty set:
// "wantedDids=" does not mean "no events".
SubscriptionFilter SubscriptionFilter::from_options(const SubscriberOptions& options) {
    const auto set_of = [](const std::optional<std::string>& list) {
        return list ? TextSet::from_list(*list) : TextSet{};
    };
    return {set_of(options.wanted_collections), set_of(options.wanted_dids)};
}

// Both restrictions must hold. With a DID and a collection listed, an event of that DID in another
// collection is dropped, and so is one that is no commit.
bool selects(const SubscriptionFilter& filter, const Event& event) noexcept {
    if (!filter.dids.empty() && !filter.dids.contains(event.did)) return false;
    if (filter.collections.empty()) return true;
    // The payload is tested before it is dereferenced, so a commit event without one is simply not
    // selected.
    return event.kind == EventKind::commit && event.commit && filter.collections.contains(event.commit->collection);
}

}  // namespace tarnwheel
