// The frames a subscriber's client sends, read as a byte stream (RFC 6455 §5.2).
//
// The server acts only on control frames: it answers a Ping with a Pong and a Close with a
// Close. Data frames carry nothing the server uses, so they are skipped as their bytes stream
// in, whatever their length: a client's frames cost a few dozen bytes of state per session,
// plus one small buffer once the session has seen a control frame split across reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwheel {

// What a client frame asks of the server.
struct ClientControl {
    enum class Kind : std::uint8_t { ping, close, violation };

    Kind kind;
    // ping: its payload (at most 125 bytes, unmasked); valid until the reader is next used.
    std::span<const unsigned char> payload{};
    // close: the status code, if the client gave one.
    std::optional<std::uint16_t> code{};
    // violation: what was wrong, for the log.
    std::string_view violation{};
};

class ClientFrameReader {
public:
    // Consumes bytes from the front of `input` up to and including the next frame the server
    // acts on (a Ping or a Close) or the first violation of the protocol, and tells which; nothing
    // once `input` is used up. Bytes it cannot use yet are kept. After a Close or a violation the
    // stream is over: callers stop feeding it.
    std::optional<ClientControl> next(std::span<unsigned char>& input);

    // The reader's whole state as bytes, for an upgrade in place: the next process goes on
    // reading the client's stream where this one stopped, even inside a frame.
    std::string save() const;
    // A reader in the state save() gave; nothing when `saved` is not such a state.
    static std::optional<ClientFrameReader> restore(std::string_view saved);
    // Between two frames with nothing of the next read: in the state of a new reader.
    bool between_frames() const noexcept { return header_size_ == 0 && !in_payload_; }

private:
    std::optional<ClientControl> begin_frame();
    std::optional<ClientControl> end_control_frame(std::span<unsigned char> payload);

    // Header of the frame being read: 2 to 14 bytes, then the payload's `remaining_` bytes.
    std::array<unsigned char, 14> header_{};
    std::uint8_t header_size_ = 0;
    bool in_payload_ = false;
    std::uint8_t opcode_ = 0;
    std::uint8_t control_size_ = 0;  // bytes of a control payload kept in control_ so far
    std::uint64_t remaining_ = 0;
    std::array<unsigned char, 4> mask_{};
    // A control frame's payload split across reads is gathered here; made on first need.
    std::unique_ptr<std::array<unsigned char, 125>> control_;
};

}  // namespace tarnwheel
