/*
 * Slices host and port out of the caller's text without copying, so the returned host is valid
 * only while that text lives.
 */
#include "server/http/socket_address.hpp"

#include <charconv>

namespace tarnwheel::http {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit: "80x" yields 80 without an error, and only the end
    // check refuses it.
    if (error != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    // Stripped before the emptiness test, so "[]:80" is refused just as ":80" is.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return SocketAddress{host, port};
}

}  // namespace tarnwheel::http
