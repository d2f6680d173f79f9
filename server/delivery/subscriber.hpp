// One subscriber as its delivery loop owns it: the connection's descriptor, what it asked for,
// its place in the capacity count, where it is in the stream, what the client sends, and how
// its stream ended. Only its loop's thread touches it.
#pragma once

#include "server/delivery/session_end.hpp"
#include "server/subscribe/admission.hpp"
#include "server/subscribe/subscribe_options.hpp"
#include "server/websocket/client_frames.hpp"
#include "server/websocket/published_event.hpp"
#include "server/websocket/server_frames.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwheel {

// An open descriptor, closed when its owner lets it go.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() { close(); }

    int get() const noexcept { return fd_; }
    // Lets the descriptor go open: its next owner closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    void close() noexcept;
    // A reset instead of an orderly close: whatever the kernel still queues for the peer is
    // dropped with the connection.
    void abort() noexcept;

private:
    int fd_;
};

// What the listener hands a delivery loop once the 101 is written; the loop owns it from then on.
struct Handover {
    Descriptor socket;
    std::string peer;  // the address as the listener saw it (behind a balancer, the balancer's), for the log
    SubscriptionFilter filter;
    bool compress;
    std::optional<std::int64_t> cursor;  // the `time_us` of the last event it received, when it resumes
    SubscriberSlot slot;
    std::string received;  // client bytes that came with the upgrade request
    // Set for a subscriber kept across an upgrade in place: the position it goes on from, the
    // client's stream as far as the process before read it, and the Pong it still owed.
    std::optional<std::uint64_t> position{};
    ClientFrameReader client{};
    std::optional<ControlFrame> pong{};
};

// A subscriber at a frame boundary, as an upgrade in place hands it to the next process: its
// open descriptor, what it asked for, its position in the stream and its client's.
struct SubscriberRecord {
    int fd;
    std::string peer;
    bool compress;
    SubscriptionFilter filter;
    std::uint64_t next;  // position of the next event it takes
    std::string client;  // ClientFrameReader::save(), or empty for a reader between frames
    std::optional<ControlFrame> pong;  // owed, not yet begun
};

// The Pong a subscriber owes its client: made for a Ping and dropped once written, so that
// subscribers whose clients do not ping carry none of it.
struct PongReply {
    ControlFrame frame;                       // the Pong being written; size 0 when none
    std::uint8_t sent = 0;                    // bytes of it written: once begun, it goes out whole
    std::optional<ControlFrame> latest_due;   // the Pong for a Ping that came while one was half written
};

// Where a subscriber ending its stream is: the rest of a cut frame, then the Close, then waiting
// for the kernel to hand it all to the client, within the close budget.
struct Closing {
    StreamEnd end;
    ControlFrame close;
    std::uint8_t close_sent = 0;
    std::chrono::steady_clock::time_point deadline;
};

class Subscriber {
public:
    // Starts at `start`: the live end, or where its cursor resumes it.
    Subscriber(Handover handover, std::uint64_t start);
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    int fd() const noexcept { return fd_; }
    bool closing() const noexcept { return closing_ != nullptr; }
    // The peer address, for the log.
    const std::string& peer() const noexcept { return peer_; }

private:
    friend class FanoutShard;
    static constexpr std::size_t nowhere = static_cast<std::size_t>(-1);

    // The frame of the event cut short; only while there is one.
    const WireFrame& cut_frame() const noexcept;
    // The rest of a frame cut short by the last write (an event's or a Pong): it must precede
    // anything else sent.
    std::string_view unsent() const noexcept;
    // Closing: the rest of a cut frame and the Close are written, all it is owed before it goes.
    bool all_written() const noexcept;

    // What the loop reads for every event comes first, together, and a caught-up subscriber
    // needs nothing beyond it (the pointers here are only tested): with many subscribers each
    // one's state is out of cache by the next event, and this way it costs the loop one fetch.
    const int fd_;
    const bool compress_;
    const bool selects_all_;           // the filter selects every event
    bool blocked_ = false;             // the socket took less than offered: waiting for room
    bool progressed_ = false;          // a frame was completed since the last stall check
    bool read_later_ = false;          // in the loop's list of sockets with input left to read
    std::size_t index_ = nowhere;      // in the loop's list of members, or of closing subscribers
    std::uint64_t next_;               // position of the next event to take
    SharedEvent cut_;                  // the event whose frame was cut short, kept past the hub's View
    std::size_t cut_sent_ = 0;         // bytes of that frame already written
    std::unique_ptr<PongReply> pong_;
    std::unique_ptr<Closing> closing_;  // set once the stream has ended

    std::chrono::steady_clock::time_point stall_deadline_{};
    ClientFrameReader client_;
    Descriptor socket_;
    const std::string peer_;
    const SubscriptionFilter filter_;
    SubscriberSlot slot_;
};

}  // namespace tarnwheel
