// What clients send: read as it arrives, at most a budget per subscriber and turn, so a client
// flooding frames waits for the others' turn instead of starving them.
#include "server/delivery/fanout_shard.hpp"

#include "core/os_error.hpp"
#include "server/delivery/socket_io.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace tarnwheel {

// Reads what the client sent, at most one budget per turn, and acts on its control frames. It
// reads until the socket has nothing more (edge-triggered: the next arrival is reported anew),
// so the end of the stream is seen even when it came with the last bytes.
void FanoutShard::read_client(Subscriber& subscriber, const EventView& view) {
    assert(!subscriber.closing() && !subscriber.read_later_);
    for (std::size_t budget = limits::client_read_budget; budget != 0;) {
        const ssize_t got = receive(subscriber.fd_, read_buffer_.data(), std::min(budget, read_buffer_.size()));
        if (got < 0) {
            if (!would_block(errno)) return fail_socket(subscriber, errno);
            return send_pong_owed(subscriber, view);
        }
        if (got == 0) {
            // The client closed its side without a Close: it has gone. A Close may still reach it.
            return finish(subscriber, {EndCause::client_closed, 0, os_error_text(boost::asio::error::eof)});
        }
        budget -= static_cast<std::size_t>(got);
        if (!act_on(subscriber, {read_buffer_.data(), static_cast<std::size_t>(got)})) return;
    }
    // The budget is spent and more may wait.
    send_pong_owed(subscriber, view);
    if (!subscriber.closing()) read_later(subscriber);
}

// Feeds client bytes to the subscriber's frame reader and acts on its control frames; false once
// they ended the stream.
bool FanoutShard::act_on(Subscriber& subscriber, std::span<unsigned char> input) {
    while (const auto control = subscriber.client_.next(input)) {
        switch (control->kind) {
            case ClientControl::Kind::ping:
                answer_ping(subscriber, control->payload);
                break;
            case ClientControl::Kind::close:
                finish(subscriber, {EndCause::client_closed, 0, "Close without a status code", control->code});
                return false;
            case ClientControl::Kind::violation:
                finish(subscriber, {EndCause::protocol_violation, 0, std::string{control->violation}});
                return false;
        }
    }
    return true;
}

// A Pong owed goes out now, unless the socket is full: then it goes first once there is room.
void FanoutShard::send_pong_owed(Subscriber& subscriber, const EventView& view) {
    if (subscriber.pong_ && !subscriber.blocked_) serve(subscriber, view);
}

// Owes the client a Pong with this payload. Only the latest Ping is answered: a Pong not yet
// begun is replaced, and one half written is finished first.
void FanoutShard::answer_ping(Subscriber& subscriber, std::span<const unsigned char> payload) {
    if (!subscriber.pong_) {
        subscriber.pong_ = std::make_unique<PongReply>(PongReply{pong_frame(payload), 0, std::nullopt});
    } else if (subscriber.pong_->sent == 0) {
        subscriber.pong_->frame = pong_frame(payload);
    } else {
        subscriber.pong_->latest_due = pong_frame(payload);
    }
}

// The socket may hold more than one budget: it is read again after everything already waiting
// on the loop has run.
void FanoutShard::read_later(Subscriber& subscriber) {
    subscriber.read_later_ = true;
    postponed_reads_.push_back(&subscriber);
    if (!std::exchange(reads_posted_, true)) post_step<&FanoutShard::read_postponed>();
}

void FanoutShard::read_postponed() {
    reads_posted_ = false;
    if (quiescing_) return;  // the input waits in the kernel for the next process
    const EventView view = open_view();
    const std::size_t turn = postponed_reads_.size();  // those added meanwhile wait for the next turn
    for (std::size_t i = 0; i < turn; ++i) {
        Subscriber* subscriber = std::exchange(postponed_reads_[i], nullptr);
        if (!subscriber) continue;  // ended meanwhile
        subscriber->read_later_ = false;
        read_client(*subscriber, view);
    }
    postponed_reads_.erase(postponed_reads_.begin(), postponed_reads_.begin() + static_cast<std::ptrdiff_t>(turn));
    if (!postponed_reads_.empty() && !std::exchange(reads_posted_, true)) post_step<&FanoutShard::read_postponed>();
}

// A closing subscriber's input is read and dropped, so that the close is orderly (a socket closed
// with unread input resets the connection); a flood is cut off at the budget.
void FanoutShard::drain_input(Subscriber& subscriber) {
    assert(subscriber.closing());
    for (std::size_t budget = limits::client_read_budget; budget != 0;) {
        const ssize_t got = receive(subscriber.fd_, read_buffer_.data(), std::min(budget, read_buffer_.size()));
        if (got <= 0) {
            if (got < 0 && !would_block(errno)) release(subscriber, Release::graceful);
            return;
        }
        budget -= static_cast<std::size_t>(got);
    }
}

}  // namespace tarnwheel
