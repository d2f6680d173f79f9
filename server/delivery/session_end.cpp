/*
 * Turns the cause of a stream's end into a metrics reason, a Close frame and a log line.
 * FanoutShard::finish logs the end first, then takes the frame if writes_close() allows one, and
 * keeps the StreamEnd with the subscriber. FanoutShard::release later reads the reason from it, so
 * cause, code and failure must stay as they were set.
 */
#include "server/delivery/session_end.hpp"

#include "server/logging/logging.hpp"

namespace tarnwheel {

using logging::Field;
using logging::Level;

// Eight causes fold into three reasons, so the count is coarser than the log: even a client's own
// Close counts as send_error.
SessionEndReason StreamEnd::reason() const noexcept {
    switch (cause) {
        case EndCause::lagged_slow_client:
        case EndCause::lagged_server_behind: return SessionEndReason::lagged;
        case EndCause::hub_closed: return SessionEndReason::upstream_closed;
        case EndCause::socket_failed:
        case EndCause::stalled:
        case EndCause::client_closed:
        case EndCause::protocol_violation:
        case EndCause::compression_failed: return SessionEndReason::send_error;
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // when a new cause is not handled above.
    return SessionEndReason::send_error;
}

ControlFrame StreamEnd::close_frame() const noexcept {
    // The namespace must be spelled out: inside this member, plain close_frame finds the member
    // and hides the free functions.
    if (cause == EndCause::protocol_violation) return tarnwheel::close_frame(close_protocol_error);
    if (cause == EndCause::client_closed) return tarnwheel::close_frame(code);
    return tarnwheel::close_frame();
}

bool StreamEnd::writes_close() const noexcept { return cause != EndCause::socket_failed && cause != EndCause::stalled; }

void StreamEnd::log(std::string_view peer) const {
    const auto target = logging::target_ws_server;
    switch (cause) {
        case EndCause::lagged_slow_client:
            return logging::emit(Level::warn, target, "subscriber lagged — slow client",
                                 {Field::unsigned_integer("lag", lag), Field::display("peer", peer)});
        case EndCause::lagged_server_behind:
            return logging::emit(Level::warn, target, "subscriber lagged — server fell behind",
                                 {Field::unsigned_integer("lag", lag), Field::display("peer", peer)});
        // No line of its own; the release still logs the disconnect with its reason.
        case EndCause::hub_closed:
            return;
        case EndCause::socket_failed:
        case EndCause::stalled:
            return logging::emit(Level::debug, target, "subscriber send failed, closing",
                                 {Field::display("err", failure), Field::display("peer", peer)});
        case EndCause::client_closed:
            // A status code means the client sent one in its Close; without it, the failure text
            // tells how its side ended.
            if (code) {
                return logging::emit(Level::debug, target, "subscriber closed the connection",
                                     {Field::unsigned_integer("code", *code), Field::display("peer", peer)});
            }
            return logging::emit(Level::debug, target, "subscriber closed the connection",
                                 {Field::display("err", failure), Field::display("peer", peer)});
        case EndCause::protocol_violation:
            return logging::emit(Level::debug, target, "subscriber violated the protocol, closing",
                                 {Field::display("err", failure), Field::display("peer", peer)});
        case EndCause::compression_failed:
            return logging::emit(Level::error, target, "event compression failed, closing subscriber",
                                 {Field::display("err", failure), Field::display("peer", peer)});
    }
}

}  // namespace tarnwheel
