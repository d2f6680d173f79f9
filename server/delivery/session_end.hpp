// Why a subscriber's stream ended, how the end is logged, and how the connection is let go.
#pragma once

#include "server/metrics/session_end_reason.hpp"
#include "server/websocket/server_frames.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwheel {

// One cause per way a stream ends; each maps to one end reason and one log line.
enum class EndCause : std::uint8_t {
    lagged_slow_client,    // the ring overwrote its next event while its socket was full
    lagged_server_behind,  // the same while its socket had room: the loop fell behind, not the client
    hub_closed,            // no sender is left and the subscriber has everything
    socket_failed,         // reset, broken pipe, keepalive timed out: nothing more is written
    stalled,               // a write made no progress for the send timeout
    client_closed,         // the client sent a Close (echoed) or ended its side of the stream
    protocol_violation,    // the client broke the protocol (Close 1002)
    compression_failed,    // an event's frame could not be made: the server's fault
};

struct StreamEnd {
    EndCause cause;
    std::uint64_t lag = 0;                // the lagged causes: events overwritten before they were taken
    std::string failure{};                // what failed, for the log
    std::optional<std::uint16_t> code{};  // client_closed: the status code of its Close, if it gave one

    SessionEndReason reason() const noexcept;
    // The Close frame the stream ends with: empty, unless it answers the client (its status code
    // echoed) or a protocol violation (1002).
    ControlFrame close_frame() const noexcept;
    // Whether anything may still be written: not after the socket failed, and not to a client
    // that made no progress (its socket is full; what is queued is thrown away).
    bool writes_close() const noexcept;

    // The log line that says why, before the connection is let go.
    void log(std::string_view peer) const;
};

// How the connection is let go at the very end.
enum class Release : std::uint8_t {
    graceful,  // everything written reached the client: an orderly close
    abort,     // something is still queued: a reset, so no orphan keeps the kernel's memory
};

}  // namespace tarnwheel
