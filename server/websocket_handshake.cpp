/*
 * Screens upgrade requests and derives the accept token through Beast's own helper. The screening
 * returns a ready status and body at the first fault, or nothing when the upgrade may go ahead;
 * the token is computed separately, from the key alone.
 */
#include "server/websocket_handshake.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <algorithm>
#include <cctype>

namespace tarnwheel {

namespace http = boost::beast::http;

std::optional<HandshakeRefusal> check_websocket_request(const http::request_header<>& request) {
    if (request.method() != http::verb::get) {
        return HandshakeRefusal{http::status::method_not_allowed, "Request method must be `GET`"};
    }
    // Copied because the lower-casing below works in place, while the request is const.
    std::string connection{request[http::field::connection]};
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (connection.find("upgrade") == std::string::npos) {
        return HandshakeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
    }
    // Case is ignored but the whole value must match, so a list such as `websocket, other` is
    // refused.
    if (!boost::beast::iequals(request[http::field::upgrade], "websocket")) {
        return HandshakeRefusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
    }
    if (!boost::beast::iequals(request[http::field::sec_websocket_version], "13")) {
        return HandshakeRefusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
    }
    // Looks for the field itself rather than its value, so a key that is present but empty passes.
    if (request.find(http::field::sec_websocket_key) == request.end()) {
        return HandshakeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
    }
    // Only an HTTP/1.1 connection can switch protocols after the answer.
    if (request.version() != 11) {
        // Reached only when every header check has passed: a complete upgrade request over
        // HTTP/1.0 gets 426.
        return HandshakeRefusal{http::status::upgrade_required,
                                "WebSocket request couldn't be upgraded since no upgrade state was present"};
    }
    return std::nullopt;
}

// The key may have at most 24 characters, which Beast's helper asserts.
std::string websocket_accept(std::string_view key) {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    // The helper fills a local fixed-capacity buffer, so the token is copied out by its actual
    // size.
    return std::string{accept.data(), accept.size()};
}

}  // namespace tarnwheel
