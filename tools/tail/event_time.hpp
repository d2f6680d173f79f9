// The time stamp of an event as the subscriber received it: the cursor that resumes the
// stream after that event.
#pragma once

#include "core/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tarnwheel::tail {

// The top-level `time_us` of an event's JSON text. Nothing when the text is not an object or
// has no whole-number `time_us` that fits a signed 64-bit integer, the server's cursor type.
// Reading stops at that member, the second of every event the server sends.
inline std::optional<std::int64_t> event_time_us(std::string_view json) {
    thread_local json::ReaderBuffers buffers;
    json::Reader reader(json, buffers);
    if (reader.peek() != '{') return std::nullopt;
    reader.consume();
    for (bool first = true;; first = false) {
        if (reader.next_in_object(first) != json::Reader::Next::item) return std::nullopt;
        std::string_view key;
        if (!reader.read_string(key) || !reader.read_colon()) return std::nullopt;
        if (key != "time_us") {
            if (!reader.skip_value()) return std::nullopt;
            continue;
        }
        const int c = reader.peek();
        if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
        json::Reader::Number number;
        if (!reader.read_number(number) || !number.integral || !number.magnitude_fits) return std::nullopt;
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (number.negative) {
            if (number.magnitude > largest + 1) return std::nullopt;
            return static_cast<std::int64_t>(0 - number.magnitude);
        }
        if (number.magnitude > largest) return std::nullopt;
        return static_cast<std::int64_t>(number.magnitude);
    }
}

}  // namespace tarnwheel::tail
