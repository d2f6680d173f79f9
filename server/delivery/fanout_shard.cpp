#include "server/delivery/fanout_shard.hpp"

#include "core/os_error.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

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

template <class Duration>
int seconds_of(Duration duration) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Every event is due at once (no Nagle delay); a bounded send buffer keeps a client that stops
// reading cheap and finds it stalled early; keepalive finds a peer whose host vanished.
void configure(int fd) {
    const int on = 1;
    const int send_buffer = limits::subscriber_send_buffer;
    const int idle = seconds_of(limits::subscriber_keepalive_idle);
    const int interval = seconds_of(limits::subscriber_keepalive_interval);
    const int probes = limits::subscriber_keepalive_probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// How often blocked subscribers are checked against the send timeout: often enough that a
// stream ends close to its bound.
steady_clock::duration stall_check_period(steady_clock::duration send_timeout) {
    return std::clamp<steady_clock::duration>(send_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

std::shared_ptr<FanoutShard> FanoutShard::create(asio::io_context& loop, const EventSender& hub,
                                                 steady_clock::duration send_timeout, std::uint64_t history) {
    auto shard = std::make_shared<FanoutShard>(loop, send_timeout, history);
    // The hub calls this under its lock: it only posts, and never holds the shard meanwhile.
    shard->hub_.emplace(hub.subscribe([&loop, weak = std::weak_ptr<FanoutShard>(shard)] {
        asio::post(loop, [weak] {
            if (const auto alive = weak.lock()) {
                alive->on_published();
                alive->end_of_step();
            }
        });
    }));
    // A new reader wakes only after its first turn, which starts here, once `hub_` is set.
    shard->post_step<&FanoutShard::on_published>();
    shard->watch_sockets();
    return shard;
}

FanoutShard::FanoutShard(asio::io_context& loop, steady_clock::duration send_timeout, std::uint64_t history)
    : loop_(loop),
      send_timeout_(send_timeout),
      history_(history),
      socket_events_(loop, new_epoll_set()),
      stall_timer_(loop),
      close_timer_(loop),
      quiesce_timer_(loop) {}

FanoutShard::~FanoutShard() = default;

void FanoutShard::hand_over(const std::shared_ptr<FanoutShard>& shard, Handover handover) {
    asio::post(shard->loop_, [weak = std::weak_ptr<FanoutShard>(shard), handover = std::move(handover)]() mutable {
        if (const auto alive = weak.lock()) {
            alive->adopt(std::move(handover));
            alive->end_of_step();
        }
    });
}

// Every step ends here: what it delivered reaches the shared counters once, and what it released
// is destroyed now that no epoll report of its batch can refer to it.
void FanoutShard::end_of_step() {
    if (quiescing_) check_quiet();
    flush_counts();
    released_.clear();
}

// --- Membership ----------------------------------------------------------------------------

void FanoutShard::adopt(Handover handover) {
    std::string received = std::move(handover.received);
    // One kept across an upgrade in place goes on where it was, as it was: configured, logged
    // and counted by the process before.
    const bool kept = handover.position.has_value();
    const std::uint64_t start = kept ? *handover.position : start_of(handover.cursor);
    auto owned = std::make_unique<Subscriber>(std::move(handover), start);
    Subscriber& subscriber = *owned;
    subscriber.slot_.connect();
    if (!kept) {
        metrics::subscribers_opened().inc();
        logging::emit(logging::Level::info, logging::target_ws_server, "subscriber connected",
                      {logging::Field::boolean("compress", subscriber.compress_),
                       logging::Field::display("peer", subscriber.peer())});
        configure(subscriber.fd_);
    }

    subscriber.index_ = members_.size();
    members_.push_back(std::move(owned));
    // Edge-triggered: reported when the client sends, when room comes back after a write that did
    // not fit, and when the peer closes, resets or vanishes. Input already waiting is reported at once.
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    watch.data.ptr = &subscriber;
    if (::epoll_ctl(epoll_fd(), EPOLL_CTL_ADD, subscriber.fd_, &watch) != 0) return fail_socket(subscriber, errno);
    if (closed_) return finish(subscriber, {EndCause::hub_closed});
    // What the client sent right behind its upgrade request is read as if it came now.
    if (!received.empty()) {
        std::span<unsigned char> input{reinterpret_cast<unsigned char*>(received.data()), received.size()};
        if (act_on(subscriber, input)) {
            const EventView view = open_view();
            send_pong_owed(subscriber, view);
        }
    }
    // One that starts behind the live end (it resumes) has its events now, not with the next one
    // published; one pass serves every such subscriber adopted meanwhile.
    if (!subscriber.closing() && subscriber.next_ < hub_->live_end() && !std::exchange(catch_up_posted_, true)) {
        post_step<&FanoutShard::on_published>();
    }
}

// Where a new subscriber starts: the live end; or, when the shard keeps a history and the
// subscriber resumes from a cursor, the first event of the history whose `time_us` is after it
// (the history's oldest event for a cursor older than that, the live end for one ahead of the
// newest). From there it takes every event in order, replayed and live alike: the seam has no gap
// and no repeat.
std::uint64_t FanoutShard::start_of(std::optional<std::int64_t> cursor) {
    if (!cursor || history_ == 0) return hub_->live_end();
    const EventView view = open_view();
    std::uint64_t low = view.end() - std::min(view.end(), history_);
    std::uint64_t high = view.end();
    // Events are in stream order, and their time stamps with them.
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        const PublishedEvent* event = view.at(middle);
        if (!event || event->event().time_us <= *cursor) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Takes a member out of the passes and the postponed reads (not out of the epoll set: a closing
// subscriber still writes) and hands back its ownership.
FanoutShard::Owned FanoutShard::leave(Subscriber& subscriber) noexcept {
    assert(!subscriber.closing() && subscriber.index_ < members_.size() && members_[subscriber.index_].get() == &subscriber);
    if (std::exchange(subscriber.read_later_, false)) {
        *std::find(postponed_reads_.begin(), postponed_reads_.end(), &subscriber) = nullptr;
    }
    Owned owned = std::move(members_[subscriber.index_]);
    // The hole is filled so that the members the pass under way has served stay before `served_`.
    const auto place = [this](Owned& member, std::size_t at) {
        member->index_ = at;
        members_[at] = std::move(member);
    };
    std::size_t hole = subscriber.index_;
    if (hole < served_) {
        --served_;
        if (served_ != hole) place(members_[served_], hole);
        hole = served_;
    }
    if (hole != members_.size() - 1) place(members_.back(), hole);
    members_.pop_back();
    subscriber.index_ = Subscriber::nowhere;
    return owned;
}

// --- Passes and turns ----------------------------------------------------------------------

// Woken by the hub: a pass over every member begins, with whatever was published since the last.
// What is published while it runs goes out to the members it has not reached yet, and starts
// another pass once this one ends.
void FanoutShard::on_published() {
    catch_up_posted_ = false;
    if (quiescing_) return;
    if (passing_) {
        pass_due_ = true;
        return;
    }
    hub_->rearm();
    passing_ = true;
    previous_pass_from_ = std::exchange(pass_from_, hub_->live_end());
    take_turn();
}

// The pass's next fanout_turn_members members, with everything published so far. The rest wait
// for a turn posted behind whatever else the thread has to do, while little was published since
// the previous pass began (see fanout_yield_span); else the pass ends in this step.
void FanoutShard::take_turn() {
    assert(passing_);
    if (quiescing_) {  // the pass under way ends here: members stay where they are
        served_ = 0;
        passing_ = false;
        pass_due_ = false;
        return;
    }
    const std::uint64_t span = std::min(limits::fanout_yield_span, hub_->capacity() - 2 * limits::frame_read_budget);
    for (;;) {
        const EventView view = open_view();
        closed_ = view.closed();
        serve_turn(view);
        if (served_ == members_.size()) break;
        if (view.end() - previous_pass_from_ < span) return post_step<&FanoutShard::take_turn>();
        flush_counts();
    }
    served_ = 0;
    passing_ = false;
    if (std::exchange(pass_due_, false)) post_step<&FanoutShard::on_published>();
}

void FanoutShard::serve_turn(const EventView& view) {
    const std::size_t last = std::min(members_.size(), served_ + limits::fanout_turn_members);
    for (std::size_t i = served_; i < last; ++i) {
        if (!member(i).blocked_) plan_run(member(i), view);
    }
    for (std::size_t turn = 0; turn < limits::fanout_turn_members && served_ < members_.size(); ++turn) {
        // The next member's state is fetched while this one's write runs in the kernel.
        if (served_ + 1 < members_.size()) __builtin_prefetch(members_[served_ + 1].get());
        Subscriber& subscriber = member(served_);
        assert(subscriber.index_ == served_ && !subscriber.closing());
        if (!subscriber.blocked_) serve(subscriber, view);
        if (!subscriber.closing()) ++served_;  // else it left: another took its place
    }
}

// Every View opened is a turn: a FrameRun lives no longer than the View its parts point into.
EventView FanoutShard::open_view() {
    ++turn_;
    return EventView{*hub_};
}

// Notes that this turn's run must cover the member's next event, when it takes runs.
void FanoutShard::plan_run(const Subscriber& member, const EventView& view) {
    if (!member.selects_all_ || member.next_ >= view.end() || view.lost(member.next_) != 0) return;
    runs_[member.compress_ ? 1 : 0].plan(turn_, member.next_);
}

// --- Socket events and the send timeout ----------------------------------------------------

void FanoutShard::watch_sockets() {
    socket_events_.async_wait(asio::posix::descriptor_base::wait_read,
                              [weak = weak_from_this()](boost::system::error_code error) {
                                  const auto alive = weak.lock();
                                  if (error || !alive) return;  // shutting down
                                  alive->on_socket_events();
                                  alive->end_of_step();
                                  alive->watch_sockets();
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
            if (!subscriber.closing() && (events[i].events & EPOLLOUT) && subscriber.blocked_) plan_run(subscriber, view);
        }
        for (int i = 0; i < ready; ++i) {
            auto& subscriber = *static_cast<Subscriber*>(events[i].data.ptr);
            const auto flags = events[i].events;
            if (subscriber.socket_.get() < 0) continue;  // released earlier in this batch
            if (flags & (EPOLLERR | EPOLLHUP)) {
                fail_socket(subscriber, flags & EPOLLERR ? pending_error(subscriber.fd_) : ECONNRESET);
                continue;
            }
            if (subscriber.closing()) {
                if (flags & (EPOLLIN | EPOLLRDHUP)) drain_input(subscriber);
                if (flags & EPOLLOUT) continue_close(subscriber);
                continue;
            }
            // Input, or the end of it; a socket waiting for its next turn is read then.
            // While quiescing, input waits in the kernel for the next process.
            if ((flags & (EPOLLIN | EPOLLRDHUP)) && !subscriber.read_later_ && !quiescing_) read_client(subscriber, view);
            if (!subscriber.closing() && (flags & EPOLLOUT) && subscriber.blocked_) serve(subscriber, view);
        }
    } while (ready == static_cast<int>(events.size()));
}

void FanoutShard::arm_stall_check() {
    arm<&FanoutShard::check_stalls>(stall_timer_, stall_check_armed_, stall_check_period(send_timeout_));
}

void FanoutShard::check_stalls() {
    const auto now = steady_clock::now();
    bool still_blocked = false;
    for (std::size_t i = 0; i < members_.size();) {
        Subscriber& subscriber = member(i);
        assert(subscriber.index_ == i && !subscriber.closing());
        if (subscriber.blocked_ && now >= subscriber.stall_deadline_) {
            finish(subscriber, {EndCause::stalled, 0, os_error_text(asio::error::timed_out)});
            continue;  // it left: another took its place
        }
        still_blocked = still_blocked || subscriber.blocked_;
        ++i;
    }
    if (still_blocked) arm_stall_check();
}

}  // namespace tarnwheel
