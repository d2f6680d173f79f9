// A blocking WebSocket client for loopback tests: raw frames in and out, so a test sees every
// byte the server sends and can send what no library would (unmasked frames, reserved bits).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwheel::test {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Frame {
    bool fin;
    bool masked;
    int opcode;
    std::string payload;
};

// A blocking loopback client on a plain socket, every read bounded by a receive timeout and every
// wait for a given amount of bytes by `read_bound` in all.
class Client {
public:
    static constexpr std::chrono::seconds read_bound{60};

    explicit Client(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receive_buffer) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            // Segments far smaller than the window. Left to loopback's, the server's segment is
            // half the largest window this buffer ever offered, and this end rounds its window
            // down to whole segments of the size it last received: once that is a little smaller,
            // the window stays below one server segment for good and the data comes only with the
            // server's window probes, a couple of KB every probe interval.
            const int segment = receive_buffer / 8;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    Client(const Client&) = delete;
    ~Client() { close(); }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // The port of the client's own end, as the server sees it.
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    HttpResponse request(const std::string& head, bool head_only = false) {
        send(head);
        const auto end = read_until("\r\n\r\n");
        const std::string text = take(end + 4);
        HttpResponse response;
        response.status = std::stoi(text.substr(9, 3));
        for (std::size_t line = text.find("\r\n") + 2; line < end;) {
            const auto next = text.find("\r\n", line);
            const auto colon = text.find(':', line);
            std::string name = text.substr(line, colon - line);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            response.headers[name] = text.substr(colon + 2, next - colon - 2);
            line = next + 2;
        }
        if (!head_only && response.headers.contains("content-length")) {
            const auto length = std::stoul(response.headers["content-length"]);
            fill(length);
            response.body = take(length);
        }
        return response;
    }

    // The opening handshake with the RFC 6455 sample key, offering a subprotocol and an
    // extension that must not be taken up.
    HttpResponse handshake(const std::string& query = "") {
        return request("GET /subscribe" + query +
                       " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
    }


    // Payload length of the next frame, once its header has arrived; nothing is consumed.
    std::uint64_t next_payload_length() {
        fill(2);
        const std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
        if (length < 126) return length;
        const std::size_t bytes = length == 126 ? 2 : 8;
        fill(2 + bytes);
        std::uint64_t extended = 0;
        for (std::size_t i = 0; i < bytes; ++i) extended = extended << 8 | static_cast<unsigned char>(buffer_[2 + i]);
        return extended;
    }

    Frame read_frame() {
        const std::uint64_t length = next_payload_length();
        const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
        const std::size_t header = 2 + ((b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0);
        fill(header + length);
        take(header);
        return {(b0 & 0x80) != 0, (b1 & 0x80) != 0, b0 & 0x0F, take(length)};
    }

    // The next `size` bytes of the stream, as they came.
    std::string read_bytes(std::size_t size) {
        fill(size);
        return take(size);
    }

    // Sends a masked Ping.
    void ping(std::string_view payload = {});

    // Closes with a reset instead of a FIN.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    // True when the server has closed the connection and nothing is left to read.
    bool at_end() {
        if (!buffer_.empty()) return false;
        char byte;
        const auto n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    void fill(std::size_t size) {
        char chunk[65536];
        const auto deadline = std::chrono::steady_clock::now() + read_bound;
        while (buffer_.size() < size) {
            // A trickle never trips the receive timeout: the whole wait has its own bound.
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("only " + std::to_string(buffer_.size()) + " of " + std::to_string(size) +
                                         " bytes arrived within " + std::to_string(read_bound.count()) + " s");
            }
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("connection closed or timed out while reading");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::size_t read_until(std::string_view mark) {
        for (;;) {
            if (const auto at = buffer_.find(mark); at != std::string::npos) return at;
            fill(buffer_.size() + 1);
        }
    }
    std::string take(std::size_t size) {
        std::string taken = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return taken;
    }

    int fd_;
    std::string buffer_;
};

// A frame as a client sends it: masked (unless told otherwise) with a fixed key.
inline std::string client_frame(int opcode, std::string_view payload, bool fin = true, bool masked = true, int rsv = 0) {
    std::string bytes(1, static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
    const char mask_bit = masked ? '\x80' : 0;
    if (payload.size() < 126) {
        bytes += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        bytes += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>(payload.size() >> shift);
    } else {
        bytes += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(payload.size() >> shift);
    }
    const char key[4] = {'\x5a', '\x0f', '\xc3', '\x71'};
    if (masked) bytes.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
    return bytes;
}

inline void Client::ping(std::string_view payload) { send(client_frame(0x9, payload)); }

// A Close payload: the status code, big-endian, and a reason.
inline std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + std::string{reason};
}

}  // namespace tarnwheel::test
