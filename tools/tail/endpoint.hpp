// Where the subscriber connects and what it asks for: the subscribe URL, with the filter and
// compression options turned into the query the server decodes.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel::tail {

struct SubscribeOptions {
    std::vector<std::string> collections;  // wantedCollections; empty: every collection
    std::vector<std::string> dids;         // wantedDids; empty: every account
    bool compress = false;                 // compress=true
    std::optional<std::int64_t> cursor;    // cursor: resume after the event with this time_us
};

struct Endpoint {
    bool tls = false;          // wss://
    std::string host;          // name or address, IPv6 without brackets
    std::uint16_t port = 0;
    std::string host_header;   // Host header: host, bracketed for IPv6, and the port when not the default
    std::string target;        // path and query of the upgrade request
    std::string url;           // the whole address, for messages
};

// Parses a ws:// or wss:// URL (default port 80 or 443, default path "/") and appends the
// subscription options to its query, percent-encoded; a cursor replaces one the URL gives,
// which the server would refuse as given twice. The error says what is wrong.
boost::system::result<Endpoint, std::string> make_endpoint(std::string_view url, const SubscribeOptions& options);

// An upgrade request's target (path and query) with its cursor set to `cursor`, in place of
// any it had: where a reconnection resumes.
std::string target_with_cursor(std::string_view target, std::int64_t cursor);

// The URL of the subscribe endpoint on `host` (a name or an IPv4 or IPv6 address) and `port`.
std::string subscribe_url(std::string_view host, std::uint16_t port);

}  // namespace tarnwheel::tail
