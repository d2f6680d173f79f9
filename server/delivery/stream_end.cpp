// The end of a subscriber's stream: out of the passes, the cause logged, the rest of a cut frame
// and the Close written within the close budget, then the connection released.
#include "server/delivery/fanout_shard.hpp"

#include "core/os_error.hpp"
#include "server/delivery/socket_io.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>

namespace tarnwheel {
namespace {

using std::chrono::steady_clock;

// Bytes the kernel still holds for the peer: not yet sent, or sent and not yet acknowledged.
int queued_bytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}


}  // namespace

void FanoutShard::finish(Subscriber& subscriber, StreamEnd end) {
    Owned owned = leave(subscriber);
    end.log(subscriber.peer());
    const ControlFrame close = end.writes_close() ? end.close_frame() : ControlFrame{};
    subscriber.closing_ = std::make_unique<Closing>(
        Closing{std::move(end), close, 0, steady_clock::now() + limits::subscriber_close_timeout});
    subscriber.index_ = closing_.size();
    closing_.push_back(std::move(owned));
    if (!subscriber.closing_->end.writes_close()) {
        // A client that made no progress gets nothing more: what is queued for it is dropped.
        return release(subscriber, queued_bytes(subscriber.fd_) != 0 ? Release::abort : Release::graceful);
    }
    continue_close(subscriber);
}

// Its socket full, the client is the bound; else this loop fell behind the hub.
void FanoutShard::finish_lagged(Subscriber& subscriber, std::uint64_t lost) {
    finish(subscriber, {subscriber.blocked_ ? EndCause::lagged_slow_client : EndCause::lagged_server_behind, lost});
}

void FanoutShard::fail_socket(Subscriber& subscriber, int error) {
    if (subscriber.closing()) return release(subscriber, Release::graceful);
    finish(subscriber, {EndCause::socket_failed, 0, os_error_text({error, boost::system::system_category()})});
}

// Writes what is left of a cut frame, then the Close, as far as the socket takes them; once all is
// written, the connection is released as soon as the kernel has handed it to the client.
void FanoutShard::continue_close(Subscriber& subscriber) {
    Closing& closing = *subscriber.closing_;
    for (;;) {
        std::string_view rest = subscriber.unsent();
        if (rest.empty()) {
            const auto close = closing.close.view().subspan(closing.close_sent);
            rest = {reinterpret_cast<const char*>(close.data()), close.size()};
        }
        if (rest.empty()) break;
        const auto sent = send_some(subscriber.fd_, rest);
        if (!sent) return release(subscriber, Release::graceful);  // the socket failed: nothing to keep
        if (subscriber.cut_) {
            subscriber.cut_sent_ += *sent;
            if (subscriber.cut_sent_ == subscriber.cut_frame().bytes.size()) {
                subscriber.cut_.reset();
                subscriber.cut_sent_ = 0;
            }
        } else if (subscriber.pong_ && subscriber.pong_->sent != 0) {
            subscriber.pong_->sent = static_cast<std::uint8_t>(subscriber.pong_->sent + *sent);
            if (subscriber.pong_->sent == subscriber.pong_->frame.size) subscriber.pong_.reset();
        } else {
            closing.close_sent = static_cast<std::uint8_t>(closing.close_sent + *sent);
        }
        if (*sent < rest.size()) break;  // the socket is full: room is reported, or the deadline comes
    }
    if (subscriber.all_written() && queued_bytes(subscriber.fd_) == 0) {
        return release(subscriber, Release::graceful);
    }
    arm_close_check();
}

// The last step of every subscriber: the descriptor closed (reset while anything is still queued
// for the client, so no orphan keeps it), the slot given back, the end counted and logged.
void FanoutShard::release(Subscriber& subscriber, Release how) {
    assert(subscriber.closing() && closing_[subscriber.index_].get() == &subscriber);
    ::epoll_ctl(epoll_fd(), EPOLL_CTL_DEL, subscriber.fd_, nullptr);
    Owned owned = std::move(closing_[subscriber.index_]);
    if (subscriber.index_ != closing_.size() - 1) {
        closing_.back()->index_ = subscriber.index_;
        closing_[subscriber.index_] = std::move(closing_.back());
    }
    closing_.pop_back();
    subscriber.index_ = Subscriber::nowhere;

    if (how == Release::abort) {
        subscriber.socket_.abort();
    } else {
        subscriber.socket_.close();
    }
    const SessionEndReason reason = subscriber.closing_->end.reason();
    subscriber.slot_.release();
    metrics::subscriber_dropouts(reason).inc();
    logging::emit(logging::Level::info, logging::target_ws_server, "subscriber disconnected",
                  {logging::Field::string("reason", label(reason)), logging::Field::display("peer", subscriber.peer())});
    released_.push_back(std::move(owned));
}

void FanoutShard::arm_close_check() {
    arm<&FanoutShard::check_closing>(close_timer_, close_check_armed_, limits::subscriber_close_check_period);
}

// Releases each closing subscriber whose client has everything, or whose close budget ran out:
// then with a reset if anything is still queued.
void FanoutShard::check_closing() {
    const auto now = steady_clock::now();
    for (std::size_t i = 0; i < closing_.size();) {
        Subscriber& subscriber = *closing_[i];
        const Closing& closing = *subscriber.closing_;
        if (subscriber.all_written() && queued_bytes(subscriber.fd_) == 0) {
            release(subscriber, Release::graceful);
        } else if (now >= closing.deadline) {
            release(subscriber, Release::abort);
        } else {
            ++i;
            continue;
        }
        // Released: another took its place at i.
    }
    if (!closing_.empty()) arm_close_check();
}

}  // namespace tarnwheel
