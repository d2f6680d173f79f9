// The frames the server writes (RFC 6455 §5.2): final, unmasked, never fragmented. Every byte
// of frame layout the server sends is decided here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwheel {

enum class Opcode : std::uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

inline constexpr std::size_t max_control_payload = 125;

// A complete frame, header and payload, ready to be written.
struct WireFrame {
    std::string bytes;
    std::size_t payload_size;  // what the sent-bytes counter counts; the header is not counted
};

// Room a payload writer leaves in front of the payload, before its length is known: the 16-bit
// length form, which fits most events, so the payload is moved only when shorter or longer.
inline constexpr std::size_t header_room = 4;

// Turns `bytes` = header_room spare bytes + payload into a complete frame of `opcode`.
WireFrame finish_frame(std::string bytes, Opcode opcode);

// A control frame (Close or Pong) held in place: small enough to live inside its owner.
struct ControlFrame {
    std::array<unsigned char, 2 + max_control_payload> bytes;
    std::uint8_t size = 0;

    std::span<const unsigned char> view() const noexcept { return {bytes.data(), size}; }
};

// A Close with no payload, or with the status code only.
ControlFrame close_frame(std::optional<std::uint16_t> code = std::nullopt);

// The Pong answering a Ping with this payload (at most max_control_payload bytes).
ControlFrame pong_frame(std::span<const unsigned char> payload);

// Status code of a Close that ends a session for a protocol violation.
inline constexpr std::uint16_t close_protocol_error = 1002;

}  // namespace tarnwheel
