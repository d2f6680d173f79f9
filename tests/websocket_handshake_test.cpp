// The accept token of the 101 answer, for keys of every length a request head can carry.
#include "server/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

namespace {

using namespace tarnwheel;
namespace http = boost::beast::http;

// A key of `length` characters cycling through the hex digits.
std::string hex_cycle(std::size_t length) {
    std::string key(length, '0');
    for (std::size_t i = 0; i < length; ++i) key[i] = "0123456789abcdef"[i % 16];
    return key;
}

TEST(WebSocketAccept, IsBase64OfTheSha1OfKeyAndGuidForAnyKeyLength) {
    // Expected values from an independent SHA-1 and base64.
    const struct {
        std::string key;
        std::string accept;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // the sample handshake of RFC 6455
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {std::string(25, 'x'), "/pQK7c2nNBIb131KFi9ln1gGxKA="},  // one past a well-formed key's 24
        {hex_cycle(4000), "sjnGUDioCPrjb9I8WJIhfsPq6Fo="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websocket_accept(c.key), c.accept) << c.key.size() << " characters";
    }
}

TEST(WebSocketAccept, ALongKeyPassesTheHandshakeChecks) {
    http::request<http::empty_body> request{http::verb::get, "/subscribe", 11};
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, hex_cycle(4000));
    EXPECT_EQ(check_websocket_request(request), std::nullopt);
}

}  // namespace
