#include "tools/tail/endpoint.hpp"

// Boost.URL is used header-only; this file compiles its implementation.
#include <boost/url/src.hpp>

#include <charconv>

namespace tarnwheel::tail {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += ',';
        joined += item;
    }
    return joined;
}

// The server decodes values as application/x-www-form-urlencoded, where "+" is a space, so
// everything but unreserved characters is escaped; ":" and "," stay readable (the list
// separator is "," after decoding either way).
void append_param(boost::urls::url& url, std::string_view key, std::string_view value) {
    // The value is escaped here, so it goes through encoded_params(), which takes text that is
    // already encoded: "a+b" is sent as "a%2Bb".
    static constexpr auto kept = boost::urls::unreserved_chars + ':' + ',';
    url.encoded_params().append({key, boost::urls::encode(value, kept)});
}

void set_cursor(boost::urls::url& url, std::int64_t cursor) {
    url.encoded_params().set("cursor", std::to_string(cursor));
}

std::string target_of(const boost::urls::url_view& url) {
    std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    return target;
}

}  // namespace

boost::system::result<Endpoint, std::string> make_endpoint(std::string_view text, const SubscribeOptions& options) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return "not a ws:// or wss:// URL: " + std::string(text);
    // An owning copy, because the parse result only views `text` and the query is edited below.
    boost::urls::url url = *parsed;

    Endpoint endpoint;
    const auto scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) {
        return "the URL must start with ws:// or wss://: " + std::string(text);
    }
    endpoint.tls = scheme == boost::urls::scheme::wss;
    // Brackets are dropped for the resolver but kept in host_header: "[::1]:8080" gives "::1" here
    // and "[::1]:8080" there.
    endpoint.host = url.host_address();
    if (endpoint.host.empty()) return "the URL names no host: " + std::string(text);

    endpoint.port = endpoint.tls ? 443 : 80;
    if (url.has_port()) {
        const std::string_view digits = url.port();
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole port must be a number from 1 to 65535: a bare "host:", "0" and "65536" are all
        // refused before the narrowing cast.
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value == 0 ||
            value > 65535) {
            return "bad port in URL: " + std::string(text);
        }
        endpoint.port = static_cast<std::uint16_t>(value);
    }
    endpoint.host_header = url.encoded_host_and_port();

    if (!options.collections.empty()) append_param(url, "wantedCollections", join(options.collections));
    if (!options.dids.empty()) append_param(url, "wantedDids", join(options.dids));
    if (options.cursor) set_cursor(url, *options.cursor);
    if (options.compress) append_param(url, "compress", "true");

    endpoint.target = target_of(url);
    endpoint.url = url.buffer();
    return endpoint;
}

// Other parameters stay: "/subscribe?compress=true&cursor=5" with 9 becomes
// "/subscribe?compress=true&cursor=9".
std::string target_with_cursor(std::string_view target, std::int64_t cursor) {
    // The target came out of make_endpoint, so it parses.
    boost::urls::url url = boost::urls::parse_origin_form(target).value();
    set_cursor(url, cursor);
    return target_of(url);
}

std::string subscribe_url(std::string_view host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return "ws://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port) +
           "/subscribe";
}

}  // namespace tarnwheel::tail
