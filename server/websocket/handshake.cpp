/*
 * Vets a parsed request head for a WebSocket upgrade and computes the token that proves the server
 * read the client's key. The two functions share no state. The check looks only at whether a key
 * is present, and the token function hashes whatever characters it is given.
 */
#include "server/websocket/handshake.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

namespace tarnwheel {

namespace http = boost::beast::http;

// The first failed check decides the answer, so a POST over HTTP/1.0 gets 405, not 426. Refusal
// bodies are string literals and stay valid after the request is gone.
std::optional<HandshakeRefusal> check_websocket_request(const http::request_header<>& request) {
    if (request.method() != http::verb::get) {
        return HandshakeRefusal{http::status::method_not_allowed, "Request method must be `GET`"};
    }
    // An absent header reads as an empty string, so it is refused by the search below.
    std::string connection{request[http::field::connection]};
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A substring search, as the header may list several options: `keep-alive, Upgrade` passes.
    if (connection.find("upgrade") == std::string::npos) {
        return HandshakeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
    }
    if (!boost::beast::iequals(request[http::field::upgrade], "websocket")) {
        return HandshakeRefusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
    }
    if (!boost::beast::iequals(request[http::field::sec_websocket_version], "13")) {
        return HandshakeRefusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
    }
    if (request.find(http::field::sec_websocket_key) == request.end()) {
        return HandshakeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
    }
    // Only an HTTP/1.1 connection can switch protocols after the answer.
    if (request.version() != 11) {
        return HandshakeRefusal{http::status::upgrade_required,
                                "WebSocket request couldn't be upgraded since no upgrade state was present"};
    }
    return std::nullopt;
}

// Beast's own make_sec_ws_accept asserts a key of at most 24 characters; the key's value is
// not checked here, so any length a request head can carry is hashed.
std::string websocket_accept(std::string_view key) {
    constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    namespace detail = boost::beast::detail;
    detail::sha1_context context;
    detail::init(context);
    // Hashing key and GUID in two updates gives the digest of their concatenation without building
    // it.
    detail::update(context, key.data(), key.size());
    detail::update(context, guid.data(), guid.size());
    unsigned char digest[detail::sha1_context::digest_size];
    detail::finish(context, digest);
    // The 20-byte digest encodes to 28 characters, padding included; the resize keeps exactly what
    // encode wrote.
    std::string accept(detail::base64::encoded_size(sizeof digest), '\0');
    accept.resize(detail::base64::encode(accept.data(), digest, sizeof digest));
    return accept;
}

}  // namespace tarnwheel
