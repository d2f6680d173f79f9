// The writer's side of the translator framing: a 4-byte little-endian payload length,
// then the payload (one event's JSON document).
#pragma once

#include "core/event.hpp"

#include <string>
#include <string_view>

namespace tarnwheel::sim {

// Appends the frame of `payload` to `out`.
void append_frame(std::string_view payload, std::string& out);

// Appends the frame of `event`'s JSON form to `out`, encoding it in place.
void append_event_frame(const Event& event, std::string& out);

}  // namespace tarnwheel::sim
