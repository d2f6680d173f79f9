// The JSON forms of an Event: the document the translator sends in each frame
// (decode_event) and the compact text every subscriber receives (encode_event).
// Both follow the member lists of core/event_schema.hpp.
#pragma once

#include "core/event.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace tarnwheel {

// What was wrong with a payload, ending in " at line L column C" of the point
// where reading stopped: L counts from 1, C is the number of bytes of line L
// read so far (so column 1 is the first byte of a line, column 0 means nothing
// of that line was read). The last byte counted is:
//   - for a syntax error, the offending byte itself, or the last byte of the
//     payload when it ended too early (an empty payload gives line 1 column 0);
//   - for a token of the wrong type, out of range or not valid UTF-8, its last
//     byte (a string's closing quote, a number's last digit, the `e` of
//     `true`); an object or array of the wrong type stops at its opening
//     bracket;
//   - for "unknown variant", the closing quote of the variant name;
//   - for "duplicate field", the closing quote of the repeated key;
//   - for "missing field" and "invalid length", the closing `}` or `]` of the
//     record;
//   - for "recursion limit exceeded", the bracket one level too deep.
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

}  // namespace tarnwheel
