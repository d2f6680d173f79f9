// The server side of the WebSocket opening handshake: which requests may be upgraded,
// and the accept token of the 101 answer.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwheel {

// Why a request cannot become a WebSocket connection: the status and body of the answer.
struct HandshakeRefusal {
    boost::beast::http::status status;
    std::string_view body;

    bool operator==(const HandshakeRefusal&) const = default;
};

// Checks, in order: GET, `Connection` mentions "upgrade", `Upgrade` is "websocket",
// `Sec-WebSocket-Version` is "13", `Sec-WebSocket-Key` is present, and the connection
// can be taken over (HTTP/1.1). Empty when the request may be upgraded.
std::optional<HandshakeRefusal> check_websocket_request(const boost::beast::http::request_header<>& request);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + the protocol's GUID)).
std::string websocket_accept(std::string_view key);

}  // namespace tarnwheel
