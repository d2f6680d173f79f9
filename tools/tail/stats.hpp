// The live statistics line of --stats: events and bytes per second over the last interval,
// and how much compression saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwheel::tail {

class Stats {
public:
    // One message: its payload as received and the JSON text it carried.
    void add(std::size_t wire_bytes, std::size_t json_bytes) {
        ++window_events_;
        window_wire_bytes_ += wire_bytes;
        total_wire_bytes_ += wire_bytes;
        total_json_bytes_ += json_bytes;
        ++total_events_;
    }

    // The line for the interval that ended now, `elapsed` long, and a new interval begins:
    // "events 1200 | 400.0 ev/s | 52.3 KiB/s | ratio 0.318". The ratio is received bytes over
    // JSON bytes since the start (1.000 for text).
    std::string take_line(std::chrono::duration<double> elapsed);

private:
    std::uint64_t window_events_ = 0;
    std::uint64_t window_wire_bytes_ = 0;
    std::uint64_t total_events_ = 0;
    std::uint64_t total_wire_bytes_ = 0;
    std::uint64_t total_json_bytes_ = 0;
};

}  // namespace tarnwheel::tail
