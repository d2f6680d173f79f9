/*
 * Builds frames at the end of the caller's string: four bytes are reserved there and later
 * overwritten with the payload's length.
 */
#include "tools/translator_sim/frame_writer.hpp"

#include "core/event_json.hpp"
#include "core/limits.hpp"

#include <cstdint>
#include <stdexcept>

namespace tarnwheel::sim {

namespace {

void put_length(std::size_t length, char* at) {
    if (length > limits::MAX_FRAME_BYTES) throw std::length_error("event larger than MAX_FRAME_BYTES");
    const auto n = static_cast<std::uint32_t>(length);
    // A length of 300 gives the bytes 44, 1, 0, 0.
    at[0] = static_cast<char>(n);
    at[1] = static_cast<char>(n >> 8);
    at[2] = static_cast<char>(n >> 16);
    at[3] = static_cast<char>(n >> 24);
}

}  // namespace

// The payload must not be a view into out, whose bytes may move on resize.
void append_frame(std::string_view payload, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    put_length(payload.size(), out.data() + at);
    out += payload;
}

void append_event_frame(const Event& event, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    encode_event(event, out);
    // The length is known only after encoding, which may have moved the buffer, so data() is read
    // afresh.
    put_length(out.size() - at - 4, out.data() + at);
}

}  // namespace tarnwheel::sim
