/*
 * Lays out outgoing frames along two paths. Data frames are finished inside the string that
 * already holds their payload, while control frames are copied into a fixed array. Both put the
 * final bit and opcode in the first byte and leave the mask bit of the second clear.
 */
#include "server/websocket/server_frames.hpp"

#include <algorithm>
#include <cassert>

namespace tarnwheel {
namespace {

constexpr unsigned char fin = 0x80;

// Header length for a payload: 7-bit, 16-bit or 64-bit length form.
constexpr std::size_t header_size(std::size_t payload) {
    // 125 bytes take a 2-byte header, 126 and 65535 take 4, and 65536 takes 10.
    return payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10;
}

ControlFrame control_frame(Opcode opcode, std::span<const unsigned char> payload) {
    // Callers must keep to this bound: the array has no room beyond it, and the length byte
    // written below has no extended form.
    assert(payload.size() <= max_control_payload);
    ControlFrame frame;
    frame.bytes[0] = fin | static_cast<unsigned char>(opcode);
    frame.bytes[1] = static_cast<unsigned char>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.bytes.begin() + 2);
    frame.size = static_cast<std::uint8_t>(2 + payload.size());
    return frame;
}

}  // namespace

WireFrame finish_frame(std::string bytes, Opcode opcode) {
    assert(bytes.size() >= header_room);
    const std::size_t payload = bytes.size() - header_room;
    const std::size_t header = header_size(payload);
    // A 10-byte payload arrives as 14 bytes and loses 2 at the front; a 70000-byte one gains 6.
    if (header < header_room) {
        bytes.erase(0, header_room - header);
    } else if (header > header_room) {
        bytes.insert(0, header - header_room, '\0');
    }
    // Taken only after the resizing above, which may move the string's buffer.
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    out[0] = fin | static_cast<unsigned char>(opcode);
    if (header == 2) {
        out[1] = static_cast<unsigned char>(payload);
    } else {
        const std::size_t length_bytes = header - 2;
        out[1] = header == 4 ? 126 : 127;
        for (std::size_t i = 0; i < length_bytes; ++i) {
            // A payload of 300 (0x012C) is written as 0x01, then 0x2C.
            out[2 + i] = static_cast<unsigned char>(payload >> (8 * (length_bytes - 1 - i)));  // big-endian
        }
    }
    return WireFrame{std::move(bytes), payload};
}

ControlFrame close_frame(std::optional<std::uint16_t> code) {
    if (!code) return control_frame(Opcode::close, {});
    // High byte first: 1002 becomes 0x03, 0xEA.
    const std::array<unsigned char, 2> payload{static_cast<unsigned char>(*code >> 8),
                                               static_cast<unsigned char>(*code & 0xFF)};
    return control_frame(Opcode::close, payload);
}

ControlFrame pong_frame(std::span<const unsigned char> payload) { return control_frame(Opcode::pong, payload); }

}  // namespace tarnwheel
