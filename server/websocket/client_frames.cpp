#include "server/websocket/client_frames.hpp"

#include "server/websocket/server_frames.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tarnwheel {
namespace {

// What the log's `err` says of each violation.
constexpr std::string_view unmasked = "protocol error: client frame not masked";
constexpr std::string_view reserved_bits = "protocol error: client frame with reserved bits set";
constexpr std::string_view unknown_opcode = "protocol error: client frame with an unknown opcode";
constexpr std::string_view fragmented_control = "protocol error: fragmented control frame";
constexpr std::string_view oversized_control = "protocol error: control frame over 125 bytes";
constexpr std::string_view oversized_length = "protocol error: frame length over 2^63 bytes";
constexpr std::string_view one_byte_close = "protocol error: Close frame with a 1-byte payload";
constexpr std::string_view forbidden_code = "protocol error: Close frame with a status code that may not be sent";

constexpr auto opcode_close = static_cast<std::uint8_t>(Opcode::close);
constexpr auto opcode_ping = static_cast<std::uint8_t>(Opcode::ping);
constexpr auto opcode_pong = static_cast<std::uint8_t>(Opcode::pong);

bool is_control(std::uint8_t opcode) { return opcode >= opcode_close; }
bool is_known(std::uint8_t opcode) { return opcode <= static_cast<std::uint8_t>(Opcode::binary) || (opcode >= opcode_close && opcode <= opcode_pong); }

// Status codes a Close may carry: the defined ones of the protocol's own range, and the
// ranges left to libraries and applications. 1004-1006 and 1015 are reserved or only
// describe a connection locally, and may never be sent.
bool may_be_sent(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

ClientControl violation(std::string_view what) { return {ClientControl::Kind::violation, {}, {}, what}; }

// Header size once its first two bytes are known: extended length and masking key included.
std::size_t header_size_of(const std::array<unsigned char, 14>& header) {
    const unsigned length = header[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
}

}  // namespace

std::optional<ClientControl> ClientFrameReader::next(std::span<unsigned char>& input) {
    while (!input.empty()) {
        if (!in_payload_) {
            const std::size_t wanted = header_size_ < 2 ? 2 : header_size_of(header_);
            const std::size_t taken = std::min(wanted - header_size_, input.size());
            std::memcpy(header_.data() + header_size_, input.data(), taken);
            header_size_ += static_cast<std::uint8_t>(taken);
            input = input.subspan(taken);
            if (header_size_ == 2) {
                // The first two bytes decide most violations: report them before waiting for more.
                if (auto refused = begin_frame()) return refused;
                continue;
            }
            if (header_size_ < wanted) continue;
            if (auto refused = begin_frame()) return refused;
            if (remaining_ == 0 && is_control(opcode_)) {
                if (auto control = end_control_frame({})) return control;
            }
            continue;
        }

        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        std::span<unsigned char> part = input.first(size);
        input = input.subspan(size);
        remaining_ -= size;
        if (!is_control(opcode_)) {
            in_payload_ = remaining_ != 0;  // data: skipped as it streams in
            continue;
        }
        for (std::size_t i = 0; i < part.size(); ++i) part[i] ^= mask_[(control_size_ + i) % 4];
        if (control_size_ == 0 && remaining_ == 0) {
            in_payload_ = false;
            if (auto control = end_control_frame(part)) return control;  // whole in this read: used in place
            continue;
        }
        if (!control_) control_ = std::make_unique<std::array<unsigned char, max_control_payload>>();
        assert(control_size_ + part.size() <= control_->size());
        std::memcpy(control_->data() + control_size_, part.data(), part.size());
        control_size_ += static_cast<std::uint8_t>(part.size());
        if (remaining_ == 0) {
            in_payload_ = false;
            if (auto control = end_control_frame({control_->data(), control_size_})) return control;
        }
    }
    return std::nullopt;
}

// Checks the header gathered so far: after two bytes what they tell, once whole the length;
// the payload follows once the header is whole.
std::optional<ClientControl> ClientFrameReader::begin_frame() {
    const bool fin = header_[0] & 0x80;
    const std::uint8_t opcode = header_[0] & 0x0F;
    const unsigned length = header_[1] & 0x7F;
    if (header_size_ == 2) {
        if (header_[0] & 0x70) return violation(reserved_bits);  // no extension was negotiated
        if (!is_known(opcode)) return violation(unknown_opcode);
        if (!(header_[1] & 0x80)) return violation(unmasked);
        if (is_control(opcode) && !fin) return violation(fragmented_control);
        if (is_control(opcode) && length > max_control_payload) return violation(oversized_control);
        return std::nullopt;
    }
    std::uint64_t payload = length;
    std::size_t at = 2;
    if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        payload = 0;
        for (std::size_t i = 0; i < bytes; ++i) payload = payload << 8 | header_[at + i];
        at += bytes;
        if (payload >> 63) return violation(oversized_length);
    }
    std::memcpy(mask_.data(), header_.data() + at, mask_.size());
    opcode_ = opcode;
    remaining_ = payload;
    control_size_ = 0;
    header_size_ = 0;
    in_payload_ = payload != 0;
    return std::nullopt;
}

std::optional<ClientControl> ClientFrameReader::end_control_frame(std::span<unsigned char> payload) {
    switch (opcode_) {
        case opcode_ping:
            return ClientControl{ClientControl::Kind::ping, payload};
        case opcode_close: {
            if (payload.empty()) return ClientControl{ClientControl::Kind::close};
            if (payload.size() == 1) return violation(one_byte_close);
            const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
            if (!may_be_sent(code)) return violation(forbidden_code);
            return ClientControl{ClientControl::Kind::close, {}, code};
        }
        default:
            return std::nullopt;  // a Pong: nothing to answer
    }
}


// Layout: the header (14 bytes) and its size, whether the payload is being read, the opcode,
// the control bytes kept and their count, the payload bytes remaining (8, little-endian) and
// the masking key (4).
namespace {
constexpr std::size_t saved_size = 14 + 1 + 1 + 1 + 1 + max_control_payload + 8 + 4;
}  // namespace

std::string ClientFrameReader::save() const {
    std::string saved;
    saved.reserve(saved_size);
    saved.append(reinterpret_cast<const char*>(header_.data()), header_.size());
    saved.push_back(static_cast<char>(header_size_));
    saved.push_back(static_cast<char>(in_payload_));
    saved.push_back(static_cast<char>(opcode_));
    saved.push_back(static_cast<char>(control_size_));
    if (control_) {
        saved.append(reinterpret_cast<const char*>(control_->data()), control_->size());
    } else {
        saved.append(max_control_payload, '\0');
    }
    for (int shift = 0; shift < 64; shift += 8) saved.push_back(static_cast<char>(remaining_ >> shift));
    saved.append(reinterpret_cast<const char*>(mask_.data()), mask_.size());
    assert(saved.size() == saved_size);
    return saved;
}

std::optional<ClientFrameReader> ClientFrameReader::restore(std::string_view saved) {
    if (saved.size() != saved_size) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(saved[at]); };
    ClientFrameReader reader;
    std::memcpy(reader.header_.data(), saved.data(), reader.header_.size());
    reader.header_size_ = byte(14);
    reader.in_payload_ = byte(15) != 0;
    reader.opcode_ = byte(16);
    reader.control_size_ = byte(17);
    if (reader.header_size_ > reader.header_.size() || byte(15) > 1 || reader.control_size_ > max_control_payload) {
        return std::nullopt;
    }
    if (reader.control_size_ != 0) {
        reader.control_ = std::make_unique<std::array<unsigned char, max_control_payload>>();
        std::memcpy(reader.control_->data(), saved.data() + 18, max_control_payload);
    }
    std::size_t at = 18 + max_control_payload;
    for (int shift = 0; shift < 64; shift += 8) reader.remaining_ |= std::uint64_t{byte(at++)} << shift;
    std::memcpy(reader.mask_.data(), saved.data() + at, reader.mask_.size());
    // Only a state some reader was in: reading on from another could overrun the header's array
    // or the control payload's buffer.
    if (reader.in_payload_) {
        if (reader.header_size_ != 0 || reader.remaining_ == 0 || !is_known(reader.opcode_)) return std::nullopt;
        if (is_control(reader.opcode_) && reader.remaining_ > max_control_payload - reader.control_size_) {
            return std::nullopt;
        }
    } else if (reader.header_size_ >= 2) {
        // A header part way read passed the checks of its first two bytes, and is not whole.
        if (reader.header_size_ >= header_size_of(reader.header_)) return std::nullopt;
        ClientFrameReader first_two;
        first_two.header_ = reader.header_;
        first_two.header_size_ = 2;
        if (first_two.begin_frame()) return std::nullopt;
    }
    return reader;
}

}  // namespace tarnwheel
