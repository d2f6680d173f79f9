// Any bytes as the start of a connection: the server's request parser under its limits,
// then the subscribe path's checks, its query decoding and the accept token for whatever
// key the request carries. Nothing may crash, hang or leak, and every accept token is the
// base64 of a SHA-1 digest. The whole input is also hashed as a key, so keys of every
// length and content are tried, far past the 24 characters of a well-formed one.
#include "core/limits.hpp"
#include "server/http/request_target.hpp"
#include "server/subscribe/subscribe_options.hpp"
#include "server/websocket/handshake.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

void check_accept(std::string_view key) {
    const std::string accept = tarnwheel::websocket_accept(key);
    // 20 digest bytes: 27 base64 characters and one "=" of padding.
    if (accept.size() != 28 || accept.back() != '=') std::abort();
    for (std::size_t i = 0; i + 1 < accept.size(); ++i) {
        const char c = accept[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (!base64) std::abort();
    }
    // Beast's own token, for the key lengths it takes, must agree.
    if (key.size() <= 24) {
        boost::beast::websocket::detail::sec_ws_accept_type expected;
        boost::beast::websocket::detail::make_sec_ws_accept(expected, key);
        if (accept != std::string_view(expected.data(), expected.size())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_accept(input);

    http::request_parser<http::string_body> parser;
    parser.header_limit(tarnwheel::limits::http_header_limit);
    parser.body_limit(tarnwheel::limits::http_body_limit);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(input), ec);  // one request; what follows it is left unread
    if (ec == http::error::need_more) parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;

    const auto& request = parser.get();
    const auto refusal = tarnwheel::check_websocket_request(request);
    if (refusal) {
        if (refusal->body.empty() || static_cast<unsigned>(refusal->status) < 400) std::abort();
        return 0;
    }
    (void)tarnwheel::decode_subscriber_options(tarnwheel::http::query_of(request.target()));
    check_accept(request[http::field::sec_websocket_key]);
    return 0;
}
