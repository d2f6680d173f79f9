#include "server/delivery/fanout_shard.hpp"

#include "core/limits.hpp"
#include "core/os_error.hpp"
#include "server/metrics/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// The frame a session sends for an event (built once per event, shared by all sessions), or
// why there is none.
boost::system::result<const WireFrame*, std::string> frame_for(const PublishedEvent& event, bool compress) {
    if (!compress) return &event.text_frame();
    const auto& compressed = event.compressed_frame();
    if (!compressed) return {boost::system::in_place_error, compressed.error()};
    return &*compressed;
}

std::string error_text(int error) { return os_error_text({error, boost::system::system_category()}); }

// Bytes a non-blocking write accepted, or -1 with errno set; never raises SIGPIPE. One part goes
// by send, which spares the kernel copying in a message header and an iovec array: with many
// sessions and few events, that is most writes.
ssize_t send_gathered(int fd, iovec* parts, std::size_t count) {
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len, flags) : ::sendmsg(fd, &message, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

int new_epoll_set() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    return fd;
}

// The error a socket reports; a connection that failed without one counts as reset.
int pending_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error ? error : ECONNRESET;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// How often blocked sessions are checked against the send timeout: often enough that a
// session ends close to its bound.
steady_clock::duration stall_check_period(steady_clock::duration send_timeout) {
    return std::clamp<steady_clock::duration>(send_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

StreamEnd StreamEnd::client_closed(std::optional<std::uint16_t> code) {
    StreamEnd end = failed("client closed the connection", false);
    if (code) {
        end.failure += " (" + std::to_string(*code) + ")";
        end.close = {0x88, 0x02, static_cast<unsigned char>(*code >> 8), static_cast<unsigned char>(*code & 0xFF)};
    }
    return end;
}

StreamEnd StreamEnd::protocol_error(std::string_view violation) {
    StreamEnd end = failed(std::string{violation}, false);
    end.close = {0x88, 0x02, 0x03, 0xEA};  // 1002: protocol error
    return end;
}

Subscriber::~Subscriber() {
    if (shard_) shard_->leave(*this);
}

// Its frame was written before, so it exists.
const WireFrame& Subscriber::cut_frame() const noexcept {
    const auto frame = frame_for(*cut_, compress_);
    assert(frame);
    return **frame;
}

std::string_view Subscriber::unsent() const noexcept {
    if (cut_) return std::string_view{cut_frame().bytes}.substr(cut_sent_);
    if (pong_ && pong_->sent != 0) {
        return std::string_view{reinterpret_cast<const char*>(pong_->frame.data()), pong_->size}.substr(pong_->sent);
    }
    return {};
}

// Runs `Step` on the shard's strand, unless the shard is gone by then.
template <void (FanoutShard::*Step)()>
void FanoutShard::post_step(const ShardExecutor& strand, std::weak_ptr<FanoutShard> shard) {
    asio::post(strand, [shard = std::move(shard)] {
        if (const auto alive = shard.lock()) ((*alive).*Step)();
    });
}

std::shared_ptr<FanoutShard> FanoutShard::create(asio::io_context& context, const EventSender& hub,
                                                 steady_clock::duration send_timeout) {
    auto shard = std::make_shared<FanoutShard>(context, send_timeout);
    // The hub calls this under its lock: it only posts, and never holds the shard meanwhile.
    shard->hub_.emplace(hub.subscribe([strand = shard->strand_, weak = std::weak_ptr<FanoutShard>(shard)] {
        post_step<&FanoutShard::on_published>(strand, weak);
    }));
    // A new reader wakes only after its first turn, which starts here, once `hub_` is set.
    post_step<&FanoutShard::on_published>(shard->strand_, shard);
    shard->watch_sockets();
    return shard;
}

FanoutShard::FanoutShard(asio::io_context& context, steady_clock::duration send_timeout)
    : strand_(asio::make_strand(context.get_executor())),
      send_timeout_(send_timeout),
      socket_events_(strand_, new_epoll_set()),
      stall_timer_(strand_) {}

FanoutShard::~FanoutShard() {
    for (Subscriber* member : members_) member->shard_ = nullptr;
}

// --- Published events ----------------------------------------------------------------------

// Woken by the hub: a pass over every session begins, with whatever was published since the
// last. What is published while it runs goes out to the sessions it has not reached yet, and
// starts another pass once this one ends.
void FanoutShard::on_published() {
    if (passing_) {
        pass_due_ = true;
        return;
    }
    hub_->rearm();
    passing_ = true;
    previous_pass_from_ = std::exchange(pass_from_, hub_->live_end());
    take_turn();
}

// The pass's next fanout_turn_members sessions, with everything published so far. The rest wait
// for a turn posted behind whatever else the thread has to do, while little was published since
// the previous pass began (see fanout_yield_span); else the pass ends in this handler.
void FanoutShard::take_turn() {
    assert(passing_);
    const std::uint64_t span = std::min(limits::fanout_yield_span, hub_->capacity() - 2 * limits::frame_read_budget);
    for (;;) {
        const EventView view = open_view();
        closed_ = view.closed();
        serve_turn(view);
        flush_counts();
        if (served_ == members_.size()) break;
        if (view.end() - previous_pass_from_ < span) {
            return post_step<&FanoutShard::take_turn>(strand_, weak_from_this());
        }
    }
    assert(served_ == members_.size());
    served_ = 0;
    passing_ = false;
    if (std::exchange(pass_due_, false)) post_step<&FanoutShard::on_published>(strand_, weak_from_this());
}

void FanoutShard::serve_turn(const EventView& view) {
    // The turn's runs begin at the earliest position among its members that take them, not at the
    // first one's: a session cut short mid-run, or served out of turn when its socket had room
    // again, is ahead of the others, and a run begun there would leave them to gather their frames
    // one by one.
    const std::size_t last = std::min(members_.size(), served_ + limits::fanout_turn_members);
    for (std::size_t i = served_; i < last; ++i) {
        if (!members_[i]->blocked_) plan_run(*members_[i], view);
    }
    for (std::size_t turn = 0; turn < limits::fanout_turn_members && served_ < members_.size(); ++turn) {
        // The next member's state is fetched while this one's write runs in the kernel.
        if (served_ + 1 < members_.size()) __builtin_prefetch(members_[served_ + 1]);
        Subscriber& member = *members_[served_];
        assert(member.member_ == served_ && !member.end_);
        if (!member.blocked_) serve(member, view);
        if (member.member_ != Subscriber::not_member) ++served_;  // else it left: another took its place
    }
}

// --- One session ---------------------------------------------------------------------------

asio::awaitable<void, ShardExecutor> FanoutShard::stream(Subscriber& subscriber) {
    join(subscriber);
    if (!subscriber.end_) {
        // The shard serves the session from here on; it cancels this wait when the stream ends.
        // The wait also completes on its own when the socket reports an error.
        co_await subscriber.socket_.async_wait(SubscriberSocket::wait_error,
                                               asio::as_tuple(asio::use_awaitable_t<ShardExecutor>{}));
        if (!subscriber.end_) {
            fail_socket(subscriber, pending_error(subscriber.fd_));
        }
    }
}

void FanoutShard::join(Subscriber& subscriber) {
    assert(subscriber.member_ == Subscriber::not_member && !subscriber.end_);
    subscriber.shard_ = this;
    subscriber.next_ = hub_->live_end();  // no replay: only what is published from now on
    subscriber.member_ = members_.size();
    members_.push_back(&subscriber);
    // Edge-triggered: reported when the client sends, when room comes back after a write that did
    // not fit, and when the peer closes, resets or vanishes. Input already waiting is reported at once.
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    watch.data.ptr = &subscriber;
    if (::epoll_ctl(epoll_fd(), EPOLL_CTL_ADD, subscriber.fd_, &watch) != 0) {
        finish(subscriber, StreamEnd::failed(error_text(errno), true));
    } else if (closed_) {
        finish(subscriber, StreamEnd::closed());
    }
}

void FanoutShard::leave(Subscriber& subscriber) noexcept {
    if (subscriber.member_ == Subscriber::not_member) return;
    assert(members_[subscriber.member_] == &subscriber);
    ::epoll_ctl(epoll_fd(), EPOLL_CTL_DEL, subscriber.fd_, nullptr);
    if (std::exchange(subscriber.read_later_, false)) {
        *std::find(postponed_reads_.begin(), postponed_reads_.end(), &subscriber) = nullptr;
    }
    // The hole is filled so that the members the pass under way has served stay before `served_`.
    const auto place = [this](Subscriber& member, std::size_t at) {
        members_[at] = &member;
        member.member_ = at;
    };
    std::size_t hole = subscriber.member_;
    if (hole < served_) {
        --served_;
        place(*members_[served_], hole);
        hole = served_;
    }
    if (hole != members_.size() - 1) place(*members_.back(), hole);
    members_.pop_back();
    subscriber.member_ = Subscriber::not_member;
    subscriber.shard_ = nullptr;
}

void FanoutShard::serve(Subscriber& subscriber, const EventView& view) {
    assert(subscriber.member_ != Subscriber::not_member && !subscriber.end_);
    switch (write_pending(subscriber, view)) {
        case Progress::caught_up:
            subscriber.blocked_ = false;
            if (view.closed()) finish(subscriber, StreamEnd::closed());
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

// Fast path: every event the session has not taken that its filter selects, in writes of at
// most gather_max_frames frames and, beyond the first, gather_max_bytes bytes, until it is caught
// up or the socket is full. A write is one stretch of the turn's FrameRun when the session takes
// every event, else the selected frames gathered one by one.
FanoutShard::Progress FanoutShard::write_pending(Subscriber& subscriber, const EventView& view) {
    std::array<iovec, limits::gather_max_frames> iov;
    std::array<Part, limits::gather_max_frames> gathered;
    const int fd = subscriber.fd_;

    for (;;) {
        if (subscriber.cut_) {
            if (const Progress progress = write_rest_of_cut(subscriber); progress != Progress::caught_up) return progress;
        }
        if (subscriber.pong_ && subscriber.pong_->size != 0) {
            if (const Progress progress = write_pong(subscriber); progress != Progress::caught_up) return progress;
        }
        if (const std::uint64_t lost = view.lost(subscriber.next_)) {
            finish(subscriber, StreamEnd::lagged(lost));
            return Progress::ended;
        }

        std::span<const Part> parts;  // the frames of this write, in order
        std::size_t iovecs = 0;
        std::uint64_t position = subscriber.next_;  // where the session goes on once every part is taken
        if (const FrameRun* run = run_from(subscriber, view)) {
            const std::size_t first = subscriber.next_ - run->from;
            std::size_t last = first;
            while (last < run->parts.size() && last - first < iov.size() &&
                   run->offsets[last] - run->offsets[first] < limits::gather_max_bytes) {
                ++last;
            }
            parts = {run->parts.data() + first, last - first};
            iov[0] = {const_cast<char*>(run->bytes.data()) + run->offsets[first], run->offsets[last] - run->offsets[first]};
            iovecs = 1;
            position += parts.size();
        } else {
            std::size_t count = 0;
            std::size_t bytes = 0;
            for (; position < view.end() && count < iov.size() && bytes < limits::gather_max_bytes; ++position) {
                const PublishedEvent* event = view.at(position);
                if (!event) break;  // overwritten meanwhile: the lag test ends the session
                if (!selects(subscriber.filter_, event->event())) continue;
                const auto frame = frame_for(*event, subscriber.compress_);
                if (!frame) {
                    if (count != 0) break;  // what precedes it goes first
                    finish(subscriber, StreamEnd::failed(frame.error(), false));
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

        const ssize_t sent = send_gathered(fd, iov.data(), iovecs);
        if (sent < 0 && !would_block(errno)) {
            fail_socket(subscriber, errno);
            return Progress::ended;
        }
        auto accepted = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
        for (const Part& part : parts) {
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

// The run a session that takes every event writes from, when it covers the session's next event.
// The first such session of a turn readies it, from the earliest position the turn's sessions need
// (or its own) to the end of the View: the frames are copied once, and every session that shares
// the run writes one contiguous stretch of it.
const FanoutShard::FrameRun* FanoutShard::run_from(const Subscriber& subscriber, const EventView& view) {
    if (!subscriber.selects_all_) return nullptr;
    if (subscriber.next_ >= view.end()) return nullptr;
    FrameRun& run = runs_[subscriber.compress_ ? 1 : 0];
    if (run.turn != turn_) {
        ready_run(run, run.planned_turn == turn_ ? std::min(run.planned_from, subscriber.next_) : subscriber.next_, view,
                  subscriber.compress_);
    }
    if (subscriber.next_ < run.from || subscriber.next_ - run.from >= run.parts.size()) return nullptr;
    return &run;
}

// Makes the run hold the frames from `from` to the end of the View (at most frame_run_max_bytes),
// stopping before an event that is lost or has no frame of this kind. The last turn's run is
// kept and only what was published since is appended, while it holds `from`, every event in it is
// still retained (so this View keeps its parts valid) and it is not yet half its bound: the turns
// of a pass then copy each event about once, not once per turn.
void FanoutShard::ready_run(FrameRun& run, std::uint64_t from, const EventView& view, bool compress) {
    const bool extend = run.whole && run.from <= from && from <= run.from + run.parts.size() && view.lost(run.from) == 0 &&
                        run.bytes.size() < limits::frame_run_max_bytes / 2;
    run.turn = turn_;
    run.whole = false;
    if (!extend) {
        run.from = from;
        run.parts.clear();
        run.bytes.clear();
        run.offsets.assign(1, 0);
    }
    for (std::uint64_t position = run.from + run.parts.size(); position < view.end(); ++position) {
        if (run.bytes.size() >= limits::frame_run_max_bytes) return;
        const PublishedEvent* event = view.at(position);
        if (!event) return;
        const auto frame = frame_for(*event, compress);
        if (!frame) return;
        run.parts.push_back({position, event, *frame});
        run.bytes += (*frame)->bytes;
        run.offsets.push_back(run.bytes.size());
    }
    run.whole = true;
}

// Notes that this turn's run must cover the member's next event, when it takes runs.
void FanoutShard::plan_run(const Subscriber& member, const EventView& view) {
    if (!member.selects_all_ || member.next_ >= view.end() || view.lost(member.next_) != 0) return;
    FrameRun& run = runs_[member.compress_ ? 1 : 0];
    if (run.planned_turn != turn_) {
        run.planned_turn = turn_;
        run.planned_from = member.next_;
    }
    run.planned_from = std::min(run.planned_from, member.next_);
}

// Every View opened is a turn: a FrameRun lives no longer than the View its parts point into.
EventView FanoutShard::open_view() {
    ++turn_;
    return EventView{*hub_};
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

// A Pong, alone, at a frame boundary; once begun it goes out whole, and a Ping that came
// meanwhile is answered right after it.
FanoutShard::Progress FanoutShard::write_pong(Subscriber& subscriber) {
    PongReply& pong = *subscriber.pong_;
    for (;;) {
        assert(pong.size != 0 && pong.sent < pong.size);
        const auto sent = write_alone(
            subscriber, {reinterpret_cast<const char*>(pong.frame.data()) + pong.sent, std::size_t{pong.size} - pong.sent});
        if (!sent) return Progress::ended;
        pong.sent = static_cast<std::uint8_t>(pong.sent + *sent);
        if (pong.sent < pong.size) return Progress::blocked;
        subscriber.progressed_ = true;
        pong.size = pong.sent = 0;
        if (!std::exchange(pong.latest_due, false)) return Progress::caught_up;
        answer_ping(subscriber, {pong.latest.data(), pong.latest_size});
    }
}

// Writes `bytes` alone, without waiting: how many the socket took, or nothing once it failed
// (the stream has then ended).
std::optional<std::size_t> FanoutShard::write_alone(Subscriber& subscriber, std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    const ssize_t sent = send_gathered(subscriber.fd_, &part, 1);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (would_block(errno)) return 0;
    fail_socket(subscriber, errno);
    return std::nullopt;
}

void FanoutShard::tally(Subscriber& subscriber, const WireFrame& frame) {
    Delivered& delivered = delivered_[subscriber.compress_ ? 1 : 0];
    ++delivered.events;
    delivered.bytes += frame.payload_size;
    subscriber.progressed_ = true;
}

// Counted frames reach the shared counters once per round, not once per frame.
void FanoutShard::flush_counts() {
    for (const bool compressed : {false, true}) {
        Delivered& delivered = delivered_[compressed ? 1 : 0];
        if (delivered.events == 0) continue;
        metrics::events_sent(compressed).add(delivered.events);
        metrics::bytes_sent(compressed).add(delivered.bytes);
        delivered = {};
    }
}

// Ends the stream: the session's coroutine wakes up and runs the end sequence.
void FanoutShard::finish(Subscriber& subscriber, StreamEnd end) {
    if (subscriber.end_) return;
    subscriber.end_ = std::move(end);
    leave(subscriber);
    assert(subscriber.member_ == Subscriber::not_member && !subscriber.read_later_);
    boost::system::error_code ignored;
    subscriber.socket_.cancel(ignored);
}

void FanoutShard::fail_socket(Subscriber& subscriber, int error) {
    finish(subscriber, StreamEnd::failed(error_text(error), true));
}

// --- Socket events and the send timeout ----------------------------------------------------

void FanoutShard::watch_sockets() {
    socket_events_.async_wait(asio::posix::descriptor_base::wait_read,
                              [this](boost::system::error_code error) {
                                  if (error) return;  // shutting down
                                  on_socket_events();
                                  watch_sockets();
                              });
}

void FanoutShard::on_socket_events() {
    const EventView view = open_view();
    std::array<epoll_event, 64> events;
    int ready;
    do {
        ready = ::epoll_wait(epoll_fd(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
            const auto& subscriber = *static_cast<const Subscriber*>(events[i].data.ptr);
            if (!subscriber.end_ && (events[i].events & EPOLLOUT) && subscriber.blocked_) plan_run(subscriber, view);
        }
        for (int i = 0; i < ready; ++i) {
            auto& subscriber = *static_cast<Subscriber*>(events[i].data.ptr);
            if (subscriber.end_) continue;  // ended earlier in this batch
            assert(subscriber.member_ != Subscriber::not_member);
            const auto flags = events[i].events;
            if (flags & EPOLLERR) {
                fail_socket(subscriber, pending_error(subscriber.fd_));
                continue;
            }
            if (flags & EPOLLHUP) {
                fail_socket(subscriber, ECONNRESET);
                continue;
            }
            // Input, or the end of it; a socket waiting for its next turn is read then.
            if ((flags & (EPOLLIN | EPOLLRDHUP)) && !subscriber.read_later_) read_client(subscriber, view);
            if (!subscriber.end_ && (flags & EPOLLOUT) && subscriber.blocked_) serve(subscriber, view);
        }
    } while (ready == static_cast<int>(events.size()));
    flush_counts();
}

// --- What clients send ---------------------------------------------------------------------

// Reads what the client sent, at most one budget per turn, and acts on its control frames. It
// reads until the socket has nothing more (edge-triggered: the next arrival is reported anew),
// so the end of the stream is seen even when it came with the last bytes.
void FanoutShard::read_client(Subscriber& subscriber, const EventView& view) {
    assert(subscriber.member_ != Subscriber::not_member && !subscriber.end_ && !subscriber.read_later_);
    const int fd = subscriber.fd_;
    for (std::size_t budget = limits::client_read_budget; budget != 0;) {
        ssize_t got;
        do {
            got = ::recv(fd, read_buffer_.data(), std::min(budget, read_buffer_.size()), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            if (!would_block(errno)) return fail_socket(subscriber, errno);
            return send_pong_owed(subscriber, view);
        }
        if (got == 0) {
            // The client closed its side without a Close: it has gone. A Close may still reach it.
            return finish(subscriber, StreamEnd::failed(os_error_text(asio::error::eof), false));
        }
        budget -= static_cast<std::size_t>(got);
        std::span<unsigned char> input{read_buffer_.data(), static_cast<std::size_t>(got)};
        while (const auto control = subscriber.client_.next(input)) {
            switch (control->kind) {
                case ClientControl::Kind::ping:
                    answer_ping(subscriber, control->payload);
                    break;
                case ClientControl::Kind::close:
                    return finish(subscriber, StreamEnd::client_closed(control->code));
                case ClientControl::Kind::violation:
                    return finish(subscriber, StreamEnd::protocol_error(control->violation));
            }
        }
    }
    // The budget is spent and more may wait.
    send_pong_owed(subscriber, view);
    if (!subscriber.end_) read_later(subscriber);
}

// A Pong owed goes out now, unless the socket is full: then it goes first once there is room.
void FanoutShard::send_pong_owed(Subscriber& subscriber, const EventView& view) {
    if (subscriber.pong_ && subscriber.pong_->size != 0 && !subscriber.blocked_) serve(subscriber, view);
}

// Owes the client a Pong with this payload. Only the latest Ping is answered: a Pong not yet
// begun is replaced, and one half written is finished first.
void FanoutShard::answer_ping(Subscriber& subscriber, std::span<const unsigned char> payload) {
    if (!subscriber.pong_) subscriber.pong_ = std::make_unique<PongReply>();
    PongReply& pong = *subscriber.pong_;
    assert(payload.size() <= pong.latest.size());
    if (pong.sent != 0) {
        std::copy(payload.begin(), payload.end(), pong.latest.begin());
        pong.latest_size = static_cast<std::uint8_t>(payload.size());
        pong.latest_due = true;
        return;
    }
    pong.frame[0] = 0x8A;  // FIN + Pong
    pong.frame[1] = static_cast<unsigned char>(payload.size());
    std::copy(payload.begin(), payload.end(), pong.frame.begin() + 2);
    pong.size = static_cast<std::uint8_t>(2 + payload.size());
}

// The socket may hold more than one budget: it is read again after everything already waiting
// on the strand has run.
void FanoutShard::read_later(Subscriber& subscriber) {
    subscriber.read_later_ = true;
    postponed_reads_.push_back(&subscriber);
    if (std::exchange(reads_posted_, true)) return;
    post_reads();
}

void FanoutShard::read_postponed() {
    reads_posted_ = false;
    const EventView view = open_view();
    const std::size_t turn = postponed_reads_.size();  // those added meanwhile wait for the next turn
    for (std::size_t i = 0; i < turn; ++i) {
        Subscriber* subscriber = std::exchange(postponed_reads_[i], nullptr);
        if (!subscriber) continue;  // ended meanwhile
        subscriber->read_later_ = false;
        read_client(*subscriber, view);
    }
    postponed_reads_.erase(postponed_reads_.begin(), postponed_reads_.begin() + static_cast<std::ptrdiff_t>(turn));
    flush_counts();
    if (!postponed_reads_.empty() && !std::exchange(reads_posted_, true)) post_reads();
}

void FanoutShard::post_reads() { post_step<&FanoutShard::read_postponed>(strand_, weak_from_this()); }

void FanoutShard::arm_stall_check() {
    if (stall_check_armed_) return;
    stall_check_armed_ = true;
    stall_timer_.expires_after(stall_check_period(send_timeout_));
    stall_timer_.async_wait([this](boost::system::error_code error) {
        if (error) return;  // shutting down: the shard goes with the context
        stall_check_armed_ = false;
        check_stalls();
    });
}

void FanoutShard::check_stalls() {
    const auto now = steady_clock::now();
    bool still_blocked = false;
    for (std::size_t i = 0; i < members_.size();) {
        Subscriber& member = *members_[i];
        assert(member.member_ == i && !member.end_);
        if (member.blocked_ && now >= member.stall_deadline_) {
            finish(member, StreamEnd::failed(os_error_text(asio::error::timed_out), false));
            continue;  // it left: another took its place
        }
        still_blocked = still_blocked || member.blocked_;
        ++i;
    }
    if (still_blocked) arm_stall_check();
}

}  // namespace tarnwheel
