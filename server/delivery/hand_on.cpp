// The shard's part in an upgrade in place: every member brought to a frame boundary, then handed
// on as a record the next process adopts.
//
// A member is at a frame boundary when nothing of a frame cut short (an event's or a Pong's) is
// left to write. Quiescing writes only such rests, and begins nothing: what the member has not
// taken yet stays in the hub, which the next process gets too, and a Pong not yet begun is handed
// on with the member. What the clients send stays in the kernel, read by the next process.
#include "server/delivery/fanout_shard.hpp"

#include "core/os_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cassert>

namespace tarnwheel {

void FanoutShard::quiesce(const std::shared_ptr<FanoutShard>& shard, std::function<void()> quiet) {
    boost::asio::post(shard->loop_, [weak = std::weak_ptr<FanoutShard>(shard), quiet = std::move(quiet)]() mutable {
        if (const auto alive = weak.lock()) {
            alive->begin_quiesce(std::move(quiet));
            alive->end_of_step();
        }
    });
}

void FanoutShard::begin_quiesce(std::function<void()> quiet) {
    assert(!quiescing_);
    quiescing_ = true;
    quiet_ = std::move(quiet);
    quiesce_deadline_ = std::chrono::steady_clock::now() + limits::subscriber_close_timeout;
    // Nothing is published any more: a member whose next event is gone has lagged, now as it
    // would at its next write, and is not handed on.
    const EventView view = open_view();
    for (std::size_t i = 0; i < members_.size();) {
        Subscriber& subscriber = member(i);
        if (const std::uint64_t lost = view.lost(subscriber.next_)) {
            finish_lagged(subscriber, lost);
            continue;  // it left: another took its place
        }
        ++i;
    }
    arm<&FanoutShard::check_quiet>(quiesce_timer_, quiesce_check_armed_, limits::subscriber_close_timeout);
}

// Quiescing's one write: the rest of a frame cut short, if any.
FanoutShard::Progress FanoutShard::finish_frame(Subscriber& subscriber) {
    if (subscriber.cut_) return write_rest_of_cut(subscriber);
    if (subscriber.pong_ && subscriber.pong_->sent != 0) {
        // Once whole it is dropped, and the Pong for a Ping that came meanwhile is handed on.
        std::optional<ControlFrame> next = std::exchange(subscriber.pong_->latest_due, std::nullopt);
        const Progress progress = write_pong(subscriber);
        if (progress != Progress::caught_up) {
            if (subscriber.pong_) subscriber.pong_->latest_due = next;
            return progress;
        }
        if (next) subscriber.pong_ = std::make_unique<PongReply>(PongReply{*next, 0, std::nullopt});
    }
    return Progress::caught_up;
}

// After every step while quiescing, and once at the deadline: ends the members still short of a
// boundary once the time is up, and tells `quiet_` once all are there and none is closing.
void FanoutShard::check_quiet() {
    if (!quiet_) return;  // told already
    const bool late = std::chrono::steady_clock::now() >= quiesce_deadline_;
    bool short_of_boundary = false;
    for (std::size_t i = 0; i < members_.size();) {
        Subscriber& subscriber = member(i);
        if (!subscriber.unsent().empty() && late) {
            finish(subscriber, {EndCause::stalled, 0, os_error_text(boost::asio::error::timed_out)});
            continue;  // it left: another took its place
        }
        short_of_boundary = short_of_boundary || !subscriber.unsent().empty();
        ++i;
    }
    if (short_of_boundary || !closing_.empty()) return;
    std::exchange(quiet_, nullptr)();
}

std::vector<SubscriberRecord> FanoutShard::hand_on() {
    assert(quiescing_);
    std::vector<SubscriberRecord> records;
    records.reserve(members_.size());
    for (const Owned& owned : members_) {
        Subscriber& subscriber = *owned;
        // Quiescing begins no frame: a member that reached its boundary stays there.
        assert(subscriber.unsent().empty());
        std::optional<ControlFrame> pong;
        if (subscriber.pong_) pong = subscriber.pong_->frame;
        // Most clients send nothing, or whole frames: their reader is as new, and costs no state.
        std::string client = subscriber.client_.between_frames() ? std::string{} : subscriber.client_.save();
        records.push_back({subscriber.socket_.release(), subscriber.peer_, subscriber.compress_, subscriber.filter_,
                           subscriber.next_, std::move(client), pong});
    }
    return records;
}

}  // namespace tarnwheel
