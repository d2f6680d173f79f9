/*
 * Formats the statistics line from the counters that add() fills, then starts a new interval.
 */
#include "tools/tail/stats.hpp"

#include <cstdio>

namespace tarnwheel::tail {

std::string Stats::take_line(std::chrono::duration<double> elapsed) {
    // A zero interval counts as one second, which avoids dividing by zero.
    const double seconds = elapsed.count() > 0 ? elapsed.count() : 1;
    const double ratio = total_json_bytes_ ? static_cast<double>(total_wire_bytes_) / static_cast<double>(total_json_bytes_) : 0;
    char line[160];
    std::snprintf(line, sizeof line, "events %llu | %.1f ev/s | %.1f KiB/s | ratio %.3f",
                  static_cast<unsigned long long>(total_events_), static_cast<double>(window_events_) / seconds,
                  static_cast<double>(window_wire_bytes_) / 1024.0 / seconds, ratio);
    // Only the window restarts; the event count and ratio cover the whole run.
    window_events_ = 0;
    window_wire_bytes_ = 0;
    return line;
}

}  // namespace tarnwheel::tail
