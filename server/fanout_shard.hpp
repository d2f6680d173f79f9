// One shard of the subscriber fan-out: a set of sessions served by one loop on one strand.
//
// Why a shard and not a coroutine per session: a session that is caught up and whose socket has
// room should cost a filter test and one non-blocking write per published event, with no
// coroutine resume, strand hop or allocation. So the shard takes each published event from the
// hub once, keeps it in a window of the hub's capacity, and writes it to all its sessions in a
// tight loop. Sessions are spread over as many shards as there are worker threads, and each
// shard's state is touched only on its strand: the loops run in parallel without locks.
//
// Per session (a Subscriber):
// - Fast path: the loop gathers the frames of every event the session has not taken yet and its
//   filter selects, and writes them with one non-blocking sendmsg (bounded in frames and bytes).
//   A frame is counted once all its bytes were accepted; a frame cut short keeps its rest, which
//   goes first in the next write, alone.
// - Slow path: a session whose socket could not take everything waits for room (the shard's epoll
//   reports EPOLLOUT), then rejoins the loop. If a write makes no progress for the send timeout,
//   the session ends.
// - Events are taken in order, each once. A session whose next event has left the window (the hub
//   ran more than its capacity ahead) has lagged; this is noticed when it takes its next event.
// - A peer that closed (EPOLLRDHUP), reset or vanished (EPOLLERR: keepalive) ends the session even
//   when nothing is being written to it; nothing the client sends is read.
#pragma once

#include "server/published_event.hpp"
#include "server/session_end_reason.hpp"
#include "server/subscribe_options.hpp"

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
#include <optional>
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

    static StreamEnd lagged(std::uint64_t lag) { return {SessionEndReason::lagged, lag}; }
    static StreamEnd closed() { return {SessionEndReason::upstream_closed}; }
    static StreamEnd failed(std::string failure, bool socket_failed) {
        return {SessionEndReason::send_error, 0, std::move(failure), socket_failed};
    }
};

// One session's delivery state. Owned by the session; used only on its shard's strand.
class Subscriber {
public:
    Subscriber(SubscriberSocket& socket, const SubscriptionFilter& filter, bool compress)
        : socket_(socket), filter_(filter), compress_(compress) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber();

    // Set once the stream has ended.
    const std::optional<StreamEnd>& end() const noexcept { return end_; }
    // The rest of a frame cut short by the last write: it must precede anything else sent.
    std::string_view unsent() const noexcept;

private:
    friend class FanoutShard;
    static constexpr std::size_t not_member = static_cast<std::size_t>(-1);

    // The frame of the event cut short; only while there is one.
    const WireFrame& cut_frame() const noexcept;

    SubscriberSocket& socket_;
    const SubscriptionFilter& filter_;
    const bool compress_;

    FanoutShard* shard_ = nullptr;
    std::size_t member_ = not_member;  // index in the shard's member list while it serves us
    std::uint64_t next_ = 0;           // position of the next event to take
    SharedEvent cut_;                  // the event whose frame was cut short
    std::size_t cut_sent_ = 0;         // bytes of that frame already written
    bool blocked_ = false;             // the socket took less than offered: waiting for room
    bool progressed_ = false;          // a frame was completed since the last check
    std::chrono::steady_clock::time_point stall_deadline_{};
    std::optional<StreamEnd> end_;
};

class FanoutShard {
public:
    FanoutShard(boost::asio::io_context& context, const EventSender& hub,
                std::chrono::steady_clock::duration send_timeout);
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

    void receive_next();
    void on_published(Received<SharedEvent> outcome);
    void take(Received<SharedEvent> outcome);
    void fan_out();

    void join(Subscriber& subscriber);
    void serve(Subscriber& subscriber);
    Progress write_pending(Subscriber& subscriber);
    Progress write_rest_of_cut(Subscriber& subscriber);
    void tally(Subscriber& subscriber, const WireFrame& frame);
    void flush_counts();
    void finish(Subscriber& subscriber, StreamEnd end);
    void fail_socket(Subscriber& subscriber, int error);

    void watch_sockets();
    void on_socket_events();
    void arm_stall_check();
    void check_stalls();

    ShardExecutor strand_;
    EventReceiver receiver_;
    const std::chrono::steady_clock::duration send_timeout_;

    // The published events this shard took, by position: [begin_, end_) is valid.
    std::vector<SharedEvent> window_;
    const std::uint64_t window_mask_;
    std::uint64_t begin_;
    std::uint64_t end_;
    bool closed_ = false;  // the hub closed and every event was taken

    std::vector<Subscriber*> members_;
    std::array<Delivered, 2> delivered_{};  // by compressed flag, added to the metrics per round

    const EventSender hub_;  // where a joining session starts: the live end

    // Departures and room in blocked sockets, edge-triggered: one epoll set for all members,
    // itself watched for readiness by the runtime.
    boost::asio::posix::basic_stream_descriptor<ShardExecutor> socket_events_;
    int epoll_fd() noexcept { return socket_events_.native_handle(); }
    ShardTimer stall_timer_;
    bool stall_check_armed_ = false;
};

}  // namespace tarnwheel
