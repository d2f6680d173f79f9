#include "server/delivery/frame_run.hpp"

#include "core/limits.hpp"

#include <algorithm>
#include <cassert>

namespace tarnwheel {

void FrameRun::plan(std::uint64_t turn, std::uint64_t position) noexcept {
    if (planned_turn_ != turn) {
        planned_turn_ = turn;
        planned_from_ = position;
    }
    planned_from_ = std::min(planned_from_, position);
}

bool FrameRun::covers(std::uint64_t turn, std::uint64_t position, const EventView& view) {
    if (position >= view.end()) return false;
    if (turn_ != turn) ready(turn, planned_turn_ == turn ? std::min(planned_from_, position) : position, view);
    return position >= from_ && position - from_ < parts_.size();
}

FrameRun::Stretch FrameRun::stretch(std::uint64_t position, std::size_t max_parts, std::size_t max_bytes) const noexcept {
    assert(position >= from_ && position - from_ < parts_.size());
    const std::size_t first = position - from_;
    std::size_t last = first;
    while (last < parts_.size() && last - first < max_parts && offsets_[last] - offsets_[first] < max_bytes) ++last;
    return {{parts_.data() + first, last - first},
            std::string_view{bytes_}.substr(offsets_[first], offsets_[last] - offsets_[first])};
}

// Makes the run hold the frames from `from` to the end of the View (at most frame_run_max_bytes),
// stopping before an event that is lost or has no frame of this kind. The last turn's run is
// kept and only what was published since is appended, while it holds `from`, every event in it is
// still retained (so this View keeps its parts valid) and it is not yet half its bound: the turns
// of a pass then copy each event about once, not once per turn.
void FrameRun::ready(std::uint64_t turn, std::uint64_t from, const EventView& view) {
    const bool extend = whole_ && from_ <= from && from <= from_ + parts_.size() && view.lost(from_) == 0 &&
                        bytes_.size() < limits::frame_run_max_bytes / 2;
    turn_ = turn;
    whole_ = false;
    if (!extend) {
        from_ = from;
        parts_.clear();
        bytes_.clear();
        offsets_.assign(1, 0);
    }
    for (std::uint64_t position = from_ + parts_.size(); position < view.end(); ++position) {
        if (bytes_.size() >= limits::frame_run_max_bytes) return;
        const PublishedEvent* event = view.at(position);
        if (!event) return;
        const auto frame = event->frame(compressed_);
        if (!frame) return;
        parts_.push_back({position, event, *frame});
        bytes_ += (*frame)->bytes;
        offsets_.push_back(bytes_.size());
    }
    whole_ = true;
}

}  // namespace tarnwheel
