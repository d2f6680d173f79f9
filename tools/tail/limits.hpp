// Every limit and timeout of the command-line subscriber, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarnwheel::tail::limits {

using namespace std::chrono_literals;

// Reconnection after an established stream was lost: the delay starts here, doubles after
// each failed attempt up to the maximum, and is drawn at random from its upper half so
// that subscribers dropped together do not come back together.
inline constexpr auto reconnect_delay_initial = 500ms;
inline constexpr auto reconnect_delay_max = 10s;

// Resolving, connecting and the TLS and WebSocket handshakes must finish within this.
inline constexpr auto connect_timeout = 10s;

// How long a closing client waits for the server's Close answer before it drops the
// connection: the server answers at once, but a proxy in between may not.
inline constexpr auto close_timeout = 1s;

// Dead peers on quiet streams: the stream itself may stay silent for hours (a narrow
// filter), so the kernel's keep-alive probes detect a vanished server instead.
inline constexpr auto keepalive_idle = 30s;
inline constexpr auto keepalive_interval = 10s;
inline constexpr int keepalive_probes = 3;

// Largest message accepted and largest event a compressed message may expand to; the
// server's events come from translator frames of at most 4 MiB.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_event_bytes = 16 * 1024 * 1024;

// The live statistics line is refreshed this often.
inline constexpr auto stats_interval = 1s;

}  // namespace tarnwheel::tail::limits
