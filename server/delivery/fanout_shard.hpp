// One shard of the subscriber fan-out: the subscribers one event loop serves, owned by the shard
// and touched only by that loop's thread.
//
// Why a shard and not a task per subscriber: a subscriber that is caught up and whose socket has
// room should cost a filter test and one non-blocking write per published event, with no resume,
// queue hop or allocation. So the shard is the hub's reader: woken once for whatever was published
// since its last pass, it reads the events in the hub's own ring (a View keeps them valid for the
// turn) and writes them to all its subscribers in a tight loop. There is one shard per worker
// thread, each on that thread's loop: the loops run in parallel without locks.
//
// A pass over the subscribers goes in turns of a few of them, each with everything published so
// far; between turns the thread runs whatever else waits, the translator's reader above all. With
// a full core a pass takes long, and an event read meanwhile reaches the rest of the pass instead
// of waiting for the next one: a subscriber waits at most one pass for an event, not two.
//
// The shard owns each subscriber from hand-over to release: its descriptor is in the shard's
// epoll set and nowhere else, and the shard's timers bound its writes and its close. A subscriber
// is a member (served by passes, `members_`) until its stream ends; then it is closing
// (`closing_`: the rest of a cut frame, the Close, the kernel's queue drained) until it is
// released: descriptor closed, slot given back, end counted and logged. Subscribers released while
// a handler runs are destroyed when it returns, so an epoll report later in the same batch never
// finds one gone.
//
// Per subscriber:
// - Fast path (write_path.cpp): the frames of every event it has not taken and its filter
//   selects go out in one non-blocking write (bounded in frames and bytes); subscribers that take
//   every event write one stretch of the turn's FrameRun. A frame is counted once all its bytes
//   were accepted; a frame cut short keeps its rest, which goes first in the next write, alone.
// - Slow path: a subscriber whose socket could not take everything waits for room (EPOLLOUT),
//   then rejoins the loop. If a write makes no progress for the send timeout, the stream ends.
// - Events are taken in order, each once. A subscriber whose next event the hub no longer retains
//   has lagged, by the hub's count; this is noticed when it takes its next event.
// - What the client sends (client_input.cpp) is read as it arrives, at most a budget per
//   subscriber and turn. A Ping is answered with a Pong at the next frame boundary; a Close ends
//   the stream and is echoed; a protocol violation ends it with Close 1002. Data frames are
//   skipped: what a subscriber receives never depends on what its client sends.
// - A peer that closed, reset or vanished (EPOLLERR: keepalive) ends the stream even when
//   nothing is being written to it.
#pragma once

#include "core/limits.hpp"
#include "server/delivery/frame_run.hpp"
#include "server/delivery/session_end.hpp"
#include "server/delivery/subscriber.hpp"
#include "server/websocket/published_event.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwheel {

class FanoutShard : public std::enable_shared_from_this<FanoutShard> {
public:
    // A shard reading `hub` on `loop`; `send_timeout` is the longest a write may make no progress,
    // `history` how many of the newest events a subscriber with a cursor may resume from.
    static std::shared_ptr<FanoutShard> create(boost::asio::io_context& loop, const EventSender& hub,
                                               std::chrono::steady_clock::duration send_timeout,
                                               std::uint64_t history);
    FanoutShard(boost::asio::io_context& loop, std::chrono::steady_clock::duration send_timeout,
                std::uint64_t history);
    FanoutShard(const FanoutShard&) = delete;
    FanoutShard& operator=(const FanoutShard&) = delete;
    // Drops every connection it still owns without a word (the process is stopping).
    ~FanoutShard();

    // Gives the shard a subscriber, from any thread: a message to its loop, after which the shard
    // owns it. Should the shard be gone by then, the connection goes with the message.
    static void hand_over(const std::shared_ptr<FanoutShard>& shard, Handover handover);

    // The upgrade in place, from any thread (hand_on.cpp): the shard stops starting frames and
    // reading clients, brings every member to a frame boundary within the close timeout (ending,
    // as a failed send would, each it cannot), lets its closing subscribers go, and then runs
    // `quiet` on its loop. It stays so until the process goes.
    static void quiesce(const std::shared_ptr<FanoutShard>& shard, std::function<void()> quiet);
    // Once its loop has stopped, after `quiet`: every member, each at a frame boundary, as the
    // next process takes it over. Their descriptors stay open; the shard no longer owns them.
    std::vector<SubscriberRecord> hand_on();

private:
    enum class Progress { caught_up, blocked, ended };
    using Owned = std::unique_ptr<Subscriber>;

    struct Delivered {
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };

    // Runs a step of the shard on its loop, unless the shard is gone by then.
    template <void (FanoutShard::*Step)()>
    void post_step();
    void end_of_step();

    // Membership (fanout_shard.cpp).
    void adopt(Handover handover);
    std::uint64_t start_of(std::optional<std::int64_t> cursor);
    Subscriber& member(std::size_t index) const noexcept { return *members_[index]; }
    Owned leave(Subscriber& subscriber) noexcept;

    // Passes and turns (fanout_shard.cpp).
    void on_published();
    void take_turn();
    void serve_turn(const EventView& view);
    EventView open_view();
    void plan_run(const Subscriber& member, const EventView& view);

    // Writes (write_path.cpp).
    void serve(Subscriber& subscriber, const EventView& view);
    Progress write_pending(Subscriber& subscriber, const EventView& view);
    Progress write_rest_of_cut(Subscriber& subscriber);
    Progress write_pong(Subscriber& subscriber);
    std::optional<std::size_t> write_alone(Subscriber& subscriber, std::string_view bytes);
    void tally(Subscriber& subscriber, const WireFrame& frame);
    void flush_counts();

    // What clients send (client_input.cpp).
    void read_client(Subscriber& subscriber, const EventView& view);
    void answer_ping(Subscriber& subscriber, std::span<const unsigned char> payload);
    void send_pong_owed(Subscriber& subscriber, const EventView& view);
    bool act_on(Subscriber& subscriber, std::span<unsigned char> input);
    void read_later(Subscriber& subscriber);
    void read_postponed();
    void drain_input(Subscriber& subscriber);

    // The upgrade in place (hand_on.cpp).
    void begin_quiesce(std::function<void()> quiet);
    Progress finish_frame(Subscriber& subscriber);
    void check_quiet();

    // The end of a stream (stream_end.cpp).
    void finish(Subscriber& subscriber, StreamEnd end);
    void finish_lagged(Subscriber& subscriber, std::uint64_t lost);
    void fail_socket(Subscriber& subscriber, int error);
    void continue_close(Subscriber& subscriber);
    void release(Subscriber& subscriber, Release how);
    void arm_close_check();
    void check_closing();

    // Socket events and the send timeout (fanout_shard.cpp).
    void watch_sockets();
    void on_socket_events();
    void arm_stall_check();
    void check_stalls();
    // Runs `Check` once `period` has passed, unless it is already due.
    template <void (FanoutShard::*Check)()>
    void arm(boost::asio::steady_timer& timer, bool& armed, std::chrono::steady_clock::duration period);

    boost::asio::io_context& loop_;
    std::optional<EventReader> hub_;  // set by create(), which needs the shard shared first
    const std::chrono::steady_clock::duration send_timeout_;
    const std::uint64_t history_;
    bool closed_ = false;  // the hub closed: a subscriber caught up with its last event ends

    // Members before `served_` had their turn in the pass under way; the pass ends when it reaches
    // the end. While a pass runs, the hub's wake-ups only say that another is due.
    std::vector<Owned> members_;
    std::size_t served_ = 0;
    bool passing_ = false;
    std::uint64_t pass_from_ = 0;           // the hub's end when the pass began
    std::uint64_t previous_pass_from_ = 0;  // and when the one before it began
    bool pass_due_ = false;  // something was published or the hub closed since the pass began
    std::array<Delivered, 2> delivered_{};  // by compressed flag, added to the metrics per step
    std::uint64_t turn_ = 0;                // counts the Views opened: each is a turn
    std::array<FrameRun, 2> runs_{FrameRun{false}, FrameRun{true}};  // by compressed flag

    bool catch_up_posted_ = false;  // a pass is due for subscribers that start behind the live end

    std::vector<Owned> closing_;  // streams ended, connections not yet released
    std::vector<Owned> released_;  // destroyed at the end of the step that released them

    // Client input, departures and room in blocked sockets, edge-triggered: one epoll set for all
    // subscribers, itself watched for readiness by the loop.
    boost::asio::posix::stream_descriptor socket_events_;
    int epoll_fd() noexcept { return socket_events_.native_handle(); }
    boost::asio::steady_timer stall_timer_;
    bool stall_check_armed_ = false;
    boost::asio::steady_timer close_timer_;
    bool close_check_armed_ = false;

    // Set by quiesce(): no frame is begun and no client read from then on; `quiet_` runs once
    // every member is at a frame boundary and no subscriber is closing.
    bool quiescing_ = false;
    std::function<void()> quiet_;
    std::chrono::steady_clock::time_point quiesce_deadline_{};
    boost::asio::steady_timer quiesce_timer_;
    bool quiesce_check_armed_ = false;

    // What clients send is read into one buffer for the whole shard, a budget at a time; sockets
    // with more to read wait in `postponed_reads_` (ended ones nulled) for a turn of their own.
    std::array<unsigned char, limits::client_read_budget> read_buffer_;
    std::vector<Subscriber*> postponed_reads_;
    bool reads_posted_ = false;
};

template <void (FanoutShard::*Check)()>
void FanoutShard::arm(boost::asio::steady_timer& timer, bool& armed, std::chrono::steady_clock::duration period) {
    if (std::exchange(armed, true)) return;
    timer.expires_after(period);
    timer.async_wait([weak = weak_from_this(), &armed](boost::system::error_code error) {
        const auto alive = weak.lock();
        if (error || !alive) return;  // shutting down
        armed = false;
        ((*alive).*Check)();
        alive->end_of_step();
    });
}

template <void (FanoutShard::*Step)()>
void FanoutShard::post_step() {
    boost::asio::post(loop_, [weak = weak_from_this()] {
        if (const auto alive = weak.lock()) {
            ((*alive).*Step)();
            alive->end_of_step();
        }
    });
}

}  // namespace tarnwheel
