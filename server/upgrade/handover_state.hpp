// What an upgrade in place hands from one process to the next, and its form in between: one
// versioned, checksummed block in an anonymous file whose descriptor the next process inherits.
//
// The next process reads the whole state and checks it, descriptors included, before it applies
// any of it: a state that is missing, truncated, damaged or of another format is refused whole.
#pragma once

#include "server/delivery/subscriber.hpp"
#include "server/http/http_server.hpp"
#include "server/link/ipc_client.hpp"
#include "server/websocket/published_event.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel {

struct HandoverState {
    // CLOCK_MONOTONIC (the same clock in both processes) when the stream stopped: the pause's start.
    std::int64_t stopped_ns = 0;
    std::vector<http::ListenerPlace> listeners;  // the subscriber listener, the metrics endpoint
    std::string translator_path;                 // the socket path the link was connected to
    std::optional<TranslatorConnection> translator;
    // The events a subscriber still needs, and the history; oldest first.
    std::vector<SharedEvent> events;
    // Each at a frame boundary; `next` is an index into `events` (events.size(): the live end).
    std::vector<SubscriberRecord> subscribers;
};

// CLOCK_MONOTONIC now, in nanoseconds: the clock of `stopped_ns`, which both processes read.
std::int64_t monotonic_now_ns();

// The environment variable naming the state's descriptor in the next process.
inline constexpr const char* handover_fd_variable = "TARNWHEEL_HANDOVER_FD";

// The state as bytes, with its format's version and a checksum.
std::string encode_state(const HandoverState& state);
// The state those bytes hold, or why they are not one; the descriptors are not checked here.
boost::system::result<HandoverState, std::string> decode_state(std::string_view bytes);

// Writes `bytes` into an anonymous file the next process inherits; its descriptor, or the error.
boost::system::result<int, std::string> write_state_file(std::string_view bytes);

// The state the process before handed over, named by `fd_text` (the variable's value): read,
// decoded, and its descriptors checked (open, sockets of the right kind, each named once).
// The state file is closed either way.
boost::system::result<HandoverState, std::string> read_handover(std::string_view fd_text);

}  // namespace tarnwheel
