// The JSON forms of an Event: the document the translator sends in each frame
// (decode_event) and the compact text every subscriber receives (encode_event).
#pragma once

#include "core/event.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace tarnwheel {

// What was wrong with a payload, ending in " at line L column C" of the point
// where reading stopped (see event_json.cpp for how that point is chosen).
struct DecodeError {
    std::string message;
};

// Strict JSON (RFC 8259) read straight into an Event: object or array form,
// unknown members skipped, `null` optionals absent, nesting at most
// limits::json_max_depth deep. Never returns a partial Event.
boost::system::result<Event, DecodeError> decode_event(std::string_view payload);

// Compact JSON: keys in declaration order, absent optionals omitted, `record`
// normalised (sorted keys, shortest round-trip doubles).
std::string encode_event(const Event& event);
void encode_event(const Event& event, std::string& out);  // appends to out

// Appends `text` as a JSON string with the same escapes as encode_event.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwheel
