// The frames of a turn's events laid end to end, for the subscribers that take every event: each
// of them then costs the kernel one contiguous copy instead of a gather of scattered frames.
#pragma once

#include "server/websocket/published_event.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwheel {

class FrameRun {
public:
    // One frame of a write, and the event it belongs to.
    struct Part {
        std::uint64_t position;
        const PublishedEvent* event;
        const WireFrame* frame;
    };

    explicit FrameRun(bool compressed) : compressed_(compressed) {}

    // Notes that turn `turn`'s run must cover `position`: the run begins at the earliest position
    // among the turn's subscribers, not at the first one's. A subscriber cut short mid-run, or
    // served out of turn when its socket had room again, is ahead of the others, and a run begun
    // there would leave them to gather their frames one by one.
    void plan(std::uint64_t turn, std::uint64_t position) noexcept;

    // Whether the run covers `position` in this turn (`view` is the turn's), readying it on the
    // turn's first use. The run is valid only during that View: its parts point into the hub's
    // ring, and only a View keeps them there.
    bool covers(std::uint64_t turn, std::uint64_t position, const EventView& view);

    // From the part at `position` on: at most `max_parts` parts and, beyond the first,
    // `max_bytes` bytes. Call only when covers(position).
    struct Stretch {
        std::span<const Part> parts;
        std::string_view bytes;
    };
    Stretch stretch(std::uint64_t position, std::size_t max_parts, std::size_t max_bytes) const noexcept;

private:
    void ready(std::uint64_t turn, std::uint64_t from, const EventView& view);

    const bool compressed_;
    std::uint64_t turn_ = 0;          // the turn the run was made or last extended in
    std::uint64_t from_ = 0;          // position of its first part
    bool whole_ = false;              // it reached the end of that turn's View
    std::uint64_t planned_turn_ = 0;  // the turn for which planned_from_ holds
    std::uint64_t planned_from_ = 0;
    std::vector<Part> parts_;
    std::vector<std::size_t> offsets_;  // where each part begins in `bytes_`, and the end
    std::string bytes_;                 // capacity kept from turn to turn
};

}  // namespace tarnwheel
