// One shard of the subscriber fan-out: a set of sessions served by one loop on one strand.
//
// Why a shard and not a coroutine per session: a session that is caught up and whose socket has
// room should cost a filter test and one non-blocking write per published event, with no
// coroutine resume, strand hop or allocation. So the shard is the hub's reader: woken once for
// whatever was published since its last pass, it reads the events in the hub's own ring (a View
// keeps them valid for the turn) and writes them to all its sessions in a tight loop. Sessions
// are spread over as many shards as there are worker threads, and each shard's state is touched
// only on its strand: the loops run in parallel without locks.
//
// A pass over the sessions goes in turns of a few of them, each with everything published so
// far; between turns the thread runs whatever else waits, the translator's reader above all. With
// a full core a pass takes long, and an event read meanwhile reaches the rest of the pass instead
// of waiting for the next one: a session waits at most one pass for an event, not two.
//
// Per session (a Subscriber):
// - Fast path: the loop gathers the frames of every event the session has not taken yet and its
//   filter selects, and writes them with one non-blocking write (bounded in frames and bytes).
//   Sessions that take every event share one copy of the turn's frames laid end to end (a
//   FrameRun), so each of them costs the kernel one contiguous copy instead of a gather of
//   scattered frames.
//   A frame is counted once all its bytes were accepted; a frame cut short keeps its rest, which
//   goes first in the next write, alone.
// - Slow path: a session whose socket could not take everything waits for room (the shard's epoll
//   reports EPOLLOUT), then rejoins the loop. If a write makes no progress for the send timeout,
//   the session ends.
// - Events are taken in order, each once. A session whose next event the hub no longer retains
//   (the hub ran more than its capacity ahead) has lagged, by the hub's count; this is noticed
//   when it takes its next event.
// - What the client sends is read as it arrives, at most a budget per session and turn so that a
//   client flooding frames cannot starve the others. A Ping is answered with a Pong at the next
//   frame boundary, ahead of further events; a Close ends the stream and is echoed; a protocol
//   violation ends it with Close 1002. Data frames are skipped: what a session delivers never
//   depends on what its client sends.
// - A peer that closed (end of stream), reset or vanished (EPOLLERR: keepalive) ends the session
//   even when nothing is being written to it.
//
// Who owns what, and why the shard's raw pointers are safe:
// - A Subscriber lives in its session's coroutine frame; the shard only points to it. It is a
//   member (in `members_`, registered in the epoll set, perhaps in `postponed_reads_`) from
//   join() until leave(), and touched only on the shard's strand.
// - A member never has `end_` set: finish() sets it and calls leave() at once, and nothing is
//   done for a subscriber with `end_` set. An epoll report for a subscriber that left earlier in
//   the same batch is skipped for that reason.
// - The session resumes only after its stream has ended (finish() cancels its wait), so it never
//   destroys a member; should it be destroyed anyway, ~Subscriber() calls leave() first.
// These are asserted where they matter; assertions are on in the sanitizer builds.
#pragma once

#include "core/limits.hpp"
#include "server/delivery/client_frames.hpp"
#include "server/hub/published_event.hpp"
#include "server/metrics/session_end_reason.hpp"
#include "server/subscribe/subscribe_options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel {

using ShardExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using SubscriberSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ShardExecutor>;
using ShardTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                     boost::asio::wait_traits<std::chrono::steady_clock>, ShardExecutor>;

class FanoutShard;

// How a session's stream ended.
struct StreamEnd {
    SessionEndReason reason;
    std::uint64_t lag = 0;        // lagged: events overwritten before the session took them
    std::string failure{};        // send_error: display text of what failed
    bool socket_failed = false;   // the socket itself failed: nothing more is written to it
    // The Close frame the session ends with: empty, unless it answers the client (its status
    // code echoed) or a protocol violation (1002).
    std::array<unsigned char, 4> close{0x88, 0x00, 0x00, 0x00};

    std::span<const unsigned char> close_frame() const noexcept { return {close.data(), 2u + close[1]}; }

    static StreamEnd lagged(std::uint64_t lag) { return {SessionEndReason::lagged, lag}; }
    static StreamEnd closed() { return {SessionEndReason::upstream_closed}; }
    static StreamEnd failed(std::string failure, bool socket_failed) {
        return {SessionEndReason::send_error, 0, std::move(failure), socket_failed};
    }
    static StreamEnd client_closed(std::optional<std::uint16_t> code);
    static StreamEnd protocol_error(std::string_view violation);
};

// The Pong a session owes its client. Made on the first Ping, so that sessions whose clients
// never ping carry none of it.
struct PongReply {
    std::array<unsigned char, 2 + 125> frame;  // the Pong being written; size 0 when none
    std::uint8_t size = 0;
    std::uint8_t sent = 0;                     // bytes of it written: once begun, it goes out whole
    std::array<unsigned char, 125> latest;     // the latest Ping, when one came while a Pong was half written
    std::uint8_t latest_size = 0;
    bool latest_due = false;
};

// One session's delivery state (ownership: see the top of this file).
class Subscriber {
public:
    Subscriber(SubscriberSocket& socket, const SubscriptionFilter& filter, bool compress)
        : fd_(socket.native_handle()),
          compress_(compress),
          selects_all_(filter.selects_all()),
          socket_(socket),
          filter_(filter) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber();

    // Set once the stream has ended.
    const std::optional<StreamEnd>& end() const noexcept { return end_; }
    // The rest of a frame cut short by the last write (an event's or a Pong): it must precede
    // anything else sent.
    std::string_view unsent() const noexcept;

private:
    friend class FanoutShard;
    static constexpr std::size_t not_member = static_cast<std::size_t>(-1);

    // The frame of the event cut short; only while there is one.
    const WireFrame& cut_frame() const noexcept;

    // What the shard's loop reads for every event comes first, together, and a caught-up session
    // needs nothing beyond it (the pointers here are only tested): with many sessions each one's
    // state is out of cache by the next event, and this way it costs the loop one fetch.
    const int fd_;  // the socket's descriptor, used only while a member (the socket is closed after)
    const bool compress_;
    const bool selects_all_;           // the filter selects every event
    bool blocked_ = false;             // the socket took less than offered: waiting for room
    bool progressed_ = false;          // a frame was completed since the last check
    bool read_later_ = false;          // in the shard's list of sockets with input left to read
    std::size_t member_ = not_member;  // index in the shard's member list while it serves us
    std::uint64_t next_ = 0;           // position of the next event to take
    SharedEvent cut_;                  // the event whose frame was cut short, kept past the hub's View
    std::unique_ptr<PongReply> pong_;
    std::size_t cut_sent_ = 0;         // bytes of that frame already written

    SubscriberSocket& socket_;
    const SubscriptionFilter& filter_;
    FanoutShard* shard_ = nullptr;
    ClientFrameReader client_;         // what the client sends
    std::chrono::steady_clock::time_point stall_deadline_{};
    std::optional<StreamEnd> end_;
};

class FanoutShard : public std::enable_shared_from_this<FanoutShard> {
public:
    // Shared, so that a wake-up the hub posted is dropped once the shard is gone.
    static std::shared_ptr<FanoutShard> create(boost::asio::io_context& context, const EventSender& hub,
                                               std::chrono::steady_clock::duration send_timeout);
    FanoutShard(boost::asio::io_context& context, std::chrono::steady_clock::duration send_timeout);
    FanoutShard(const FanoutShard&) = delete;
    FanoutShard& operator=(const FanoutShard&) = delete;
    ~FanoutShard();

    const ShardExecutor& executor() const noexcept { return strand_; }

    // Serves the subscriber from the live end until its stream ends (then subscriber.end() is
    // set and it has left the shard). Runs on this shard's strand.
    boost::asio::awaitable<void, ShardExecutor> stream(Subscriber& subscriber);

    // Takes the subscriber out of the loop and the socket watch; harmless when already out.
    void leave(Subscriber& subscriber) noexcept;

private:
    enum class Progress { caught_up, blocked, ended };

    struct Delivered {
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };

    // One frame of a write, and the event it belongs to.
    struct Part {
        std::uint64_t position;
        const PublishedEvent* event;
        const WireFrame* frame;
    };

    // The frames of the events from `from` on, end to end, made for the members that take every
    // event. Valid only during the View it was made or last extended in (`turn`): its parts point
    // into the hub's ring, and only a View keeps them there.
    struct FrameRun {
        std::uint64_t turn = 0;
        std::uint64_t from = 0;
        bool whole = false;  // it reached the end of that View
        std::uint64_t planned_turn = 0;  // the turn for which planned_from holds
        std::uint64_t planned_from = 0;  // where that turn's members need the run to begin
        std::vector<Part> parts;
        std::vector<std::size_t> offsets;  // where each part begins in `bytes`, and the end
        std::string bytes;
    };

    void on_published();
    void take_turn();
    void serve_turn(const EventView& view);

    void join(Subscriber& subscriber);
    void serve(Subscriber& subscriber, const EventView& view);
    Progress write_pending(Subscriber& subscriber, const EventView& view);
    const FrameRun* run_from(const Subscriber& subscriber, const EventView& view);
    void ready_run(FrameRun& run, std::uint64_t from, const EventView& view, bool compress);
    void plan_run(const Subscriber& member, const EventView& view);
    EventView open_view();
    Progress write_rest_of_cut(Subscriber& subscriber);
    Progress write_pong(Subscriber& subscriber);
    std::optional<std::size_t> write_alone(Subscriber& subscriber, std::string_view bytes);
    void tally(Subscriber& subscriber, const WireFrame& frame);
    void flush_counts();
    void finish(Subscriber& subscriber, StreamEnd end);
    void fail_socket(Subscriber& subscriber, int error);

    void read_client(Subscriber& subscriber, const EventView& view);
    void answer_ping(Subscriber& subscriber, std::span<const unsigned char> payload);
    void send_pong_owed(Subscriber& subscriber, const EventView& view);
    void read_later(Subscriber& subscriber);
    void read_postponed();
    void post_reads();
    template <void (FanoutShard::*Step)()>
    static void post_step(const ShardExecutor& strand, std::weak_ptr<FanoutShard> shard);

    void watch_sockets();
    void on_socket_events();
    void arm_stall_check();
    void check_stalls();

    ShardExecutor strand_;
    std::optional<EventReader> hub_;  // set by create(), which needs the shard shared first
    const std::chrono::steady_clock::duration send_timeout_;
    bool closed_ = false;  // the hub closed: a session caught up with its last event ends

    // Members before `served_` had their turn in the pass under way; the pass ends when it reaches
    // the end. While a pass runs, the hub's wake-ups only say that another is due.
    std::vector<Subscriber*> members_;
    std::size_t served_ = 0;
    bool passing_ = false;
    std::uint64_t pass_from_ = 0;           // the hub's end when the pass began
    std::uint64_t previous_pass_from_ = 0;  // and when the one before it began
    bool pass_due_ = false;  // something was published or the hub closed since the pass began
    std::array<Delivered, 2> delivered_{};  // by compressed flag, added to the metrics per round
    std::uint64_t turn_ = 0;                // counts the Views opened: each is a turn
    std::array<FrameRun, 2> runs_;          // by compressed flag

    // Client input, departures and room in blocked sockets, edge-triggered: one epoll set for all
    // members, itself watched for readiness by the runtime.
    boost::asio::posix::basic_stream_descriptor<ShardExecutor> socket_events_;
    int epoll_fd() noexcept { return socket_events_.native_handle(); }
    ShardTimer stall_timer_;
    bool stall_check_armed_ = false;

    // What clients send is read into one buffer for the whole shard, a budget at a time; sockets
    // with more to read wait in `postponed_reads_` (ended ones nulled) for a turn of their own.
    std::array<unsigned char, limits::client_read_budget> read_buffer_;
    std::vector<Subscriber*> postponed_reads_;
    bool reads_posted_ = false;
};

}  // namespace tarnwheel
