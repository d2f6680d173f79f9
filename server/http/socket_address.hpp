// The listening addresses of the configuration, "host:port": one reading for the configuration
// check and for binding, so that what loads is what a listener accepts. Plain text only; no
// lookup and no socket, so the configuration can use it without the HTTP server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwheel::http {

struct SocketAddress {
    std::string_view host;  // an IP literal or a host name, without the brackets of an IPv6 literal
    std::uint16_t port;
};

// "host:port", split at the last colon: the port is a decimal number from 0 to 65535 and the
// host is not empty; an IPv6 literal is written in brackets ("[::1]:9002"). Whether the host
// resolves is left to binding. Empty for any other text.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace tarnwheel::http
