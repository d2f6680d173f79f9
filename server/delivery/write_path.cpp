// The shard's writes: every selected event a member has not taken, in as few non-blocking writes
// as the socket takes, and what must precede them (the rest of a frame cut short, a Pong owed).
#include "server/delivery/fanout_shard.hpp"

#include "server/delivery/socket_io.hpp"
#include "server/metrics/metrics.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace tarnwheel {
namespace {

using std::chrono::steady_clock;

}  // namespace

void FanoutShard::serve(Subscriber& subscriber, const EventView& view) {
    assert(!subscriber.closing());
    switch (quiescing_ ? finish_frame(subscriber) : write_pending(subscriber, view)) {
        case Progress::caught_up:
            subscriber.blocked_ = false;
            if (view.closed()) finish(subscriber, {EndCause::hub_closed});
            break;
        case Progress::blocked:
            // The send timeout runs from the first write that did not fit, and again from each
            // completed frame: a client that keeps reading is never timed out, only lagged.
            if (!subscriber.blocked_ || std::exchange(subscriber.progressed_, false)) {
                subscriber.stall_deadline_ = steady_clock::now() + send_timeout_;
            }
            subscriber.blocked_ = true;
            arm_stall_check();
            break;
        case Progress::ended:
            break;
    }
}

// Fast path: every event the member has not taken that its filter selects, in writes of at most
// gather_max_frames frames and, beyond the first, gather_max_bytes bytes, until it is caught up
// or the socket is full. A write is one stretch of the turn's FrameRun when the member takes
// every event, else the selected frames gathered one by one.
FanoutShard::Progress FanoutShard::write_pending(Subscriber& subscriber, const EventView& view) {
    std::array<iovec, limits::gather_max_frames> iov;
    std::array<FrameRun::Part, limits::gather_max_frames> gathered;

    for (;;) {
        if (subscriber.cut_) {
            if (const Progress progress = write_rest_of_cut(subscriber); progress != Progress::caught_up) return progress;
        }
        if (subscriber.pong_) {
            if (const Progress progress = write_pong(subscriber); progress != Progress::caught_up) return progress;
        }
        if (const std::uint64_t lost = view.lost(subscriber.next_)) {
            finish_lagged(subscriber, lost);
            return Progress::ended;
        }

        std::span<const FrameRun::Part> parts;  // the frames of this write, in order
        std::size_t iovecs = 0;
        std::uint64_t position = subscriber.next_;  // where the member goes on once every part is taken
        FrameRun& run = runs_[subscriber.compress_ ? 1 : 0];
        if (subscriber.selects_all_ && run.covers(turn_, position, view)) {
            const auto stretch = run.stretch(position, iov.size(), limits::gather_max_bytes);
            parts = stretch.parts;
            iov[0] = {const_cast<char*>(stretch.bytes.data()), stretch.bytes.size()};
            iovecs = 1;
            position += parts.size();
        } else {
            std::size_t count = 0;
            std::size_t bytes = 0;
            for (; position < view.end() && count < iov.size() && bytes < limits::gather_max_bytes; ++position) {
                const PublishedEvent* event = view.at(position);
                if (!event) break;  // overwritten meanwhile: the lag test ends the stream
                if (!selects(subscriber.filter_, event->event())) continue;
                const auto frame = event->frame(subscriber.compress_);
                if (!frame) {
                    if (count != 0) break;  // what precedes it goes first
                    finish(subscriber, {EndCause::compression_failed, 0, frame.error()});
                    return Progress::ended;
                }
                iov[count] = {const_cast<char*>((*frame)->bytes.data()), (*frame)->bytes.size()};
                gathered[count] = {position, event, *frame};
                bytes += (*frame)->bytes.size();
                ++count;
            }
            if (count == 0) {
                subscriber.next_ = position;  // everything up to here was filtered out
                if (position < view.end()) continue;  // stopped at an overwritten event
                return Progress::caught_up;
            }
            parts = {gathered.data(), count};
            iovecs = count;
        }

        const ssize_t sent = send_gathered(subscriber.fd_, iov.data(), iovecs);
        if (sent < 0 && !would_block(errno)) {
            fail_socket(subscriber, errno);
            return Progress::ended;
        }
        auto accepted = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
        for (const FrameRun::Part& part : parts) {
            const std::size_t size = part.frame->bytes.size();
            if (accepted < size) {
                // Taken only if it was begun: its rest then goes before anything else.
                subscriber.next_ = part.position + (accepted != 0 ? 1 : 0);
                if (accepted != 0) {
                    subscriber.cut_ = part.event->shared_from_this();
                    subscriber.cut_sent_ = accepted;
                }
                return Progress::blocked;
            }
            accepted -= size;
            tally(subscriber, *part.frame);
        }
        subscriber.next_ = position;
    }
}

// Slow path's first step: the rest of a frame cut short, alone, before anything else.
FanoutShard::Progress FanoutShard::write_rest_of_cut(Subscriber& subscriber) {
    const WireFrame& frame = subscriber.cut_frame();
    const std::string_view rest = std::string_view{frame.bytes}.substr(subscriber.cut_sent_);
    const auto sent = write_alone(subscriber, rest);
    if (!sent) return Progress::ended;
    subscriber.cut_sent_ += *sent;
    if (*sent < rest.size()) return Progress::blocked;
    tally(subscriber, frame);
    subscriber.cut_.reset();
    subscriber.cut_sent_ = 0;
    return Progress::caught_up;
}

// A Pong, alone, at a frame boundary; once begun it goes out whole, and the Pong for a Ping that
// came meanwhile goes right after it.
FanoutShard::Progress FanoutShard::write_pong(Subscriber& subscriber) {
    for (;;) {
        PongReply& pong = *subscriber.pong_;
        const auto rest = pong.frame.view().subspan(pong.sent);
        assert(!rest.empty());
        const auto sent = write_alone(subscriber, {reinterpret_cast<const char*>(rest.data()), rest.size()});
        if (!sent) return Progress::ended;
        pong.sent = static_cast<std::uint8_t>(pong.sent + *sent);
        if (*sent < rest.size()) return Progress::blocked;
        subscriber.progressed_ = true;
        if (!pong.latest_due) {
            subscriber.pong_.reset();
            return Progress::caught_up;
        }
        pong.frame = *std::exchange(pong.latest_due, std::nullopt);
        pong.sent = 0;
    }
}

// Writes `bytes` alone, without waiting: how many the socket took, or nothing once it failed
// (the stream has then ended).
std::optional<std::size_t> FanoutShard::write_alone(Subscriber& subscriber, std::string_view bytes) {
    const auto sent = send_some(subscriber.fd_, bytes);
    if (!sent) fail_socket(subscriber, errno);
    return sent;
}

void FanoutShard::tally(Subscriber& subscriber, const WireFrame& frame) {
    Delivered& delivered = delivered_[subscriber.compress_ ? 1 : 0];
    ++delivered.events;
    delivered.bytes += frame.payload_size;
    subscriber.progressed_ = true;
}

// Counted frames reach the shared counters once per step, not once per frame.
void FanoutShard::flush_counts() {
    for (const bool compressed : {false, true}) {
        Delivered& delivered = delivered_[compressed ? 1 : 0];
        if (delivered.events == 0) continue;
        metrics::events_sent(compressed).add(delivered.events);
        metrics::bytes_sent(compressed).add(delivered.bytes);
        delivered = {};
    }
}

}  // namespace tarnwheel
