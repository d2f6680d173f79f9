// Every size limit and timeout of the system, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwheel::limits {

using namespace std::chrono_literals;

// Translator link.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4194304;  // largest frame payload the translator may send
inline constexpr auto reconnect_delay_initial = 500ms;
inline constexpr auto reconnect_delay_max = 10s;
// Socket reads read_frame finishes without waiting before it yields once (one per event when the
// translator is ahead: a payload is read with the next length prefix). The fan-out turn that
// follows then carries up to 256 events, so a busy server writes each subscriber fewer, larger
// batches instead of falling further behind.
inline constexpr std::uint32_t frame_read_budget = 256;

// Event hub.
inline constexpr std::uint64_t hub_min_capacity = 1024;

// JSON documents read from the translator: nesting depth, the Event object included.
inline constexpr std::size_t json_max_depth = 127;
// Working memory a decoding thread keeps between payloads, per buffer; more is released.
inline constexpr std::size_t json_reader_kept_buffer_bytes = 64 * 1024;

// HTTP listeners (subscriber service and metrics endpoint).
inline constexpr std::size_t http_header_limit = 8 * 1024;  // request line plus headers
inline constexpr std::size_t http_body_limit = 1024;        // no route takes a body
inline constexpr auto http_header_timeout = 30s;            // whole request head must arrive within this
inline constexpr auto http_idle_timeout = 60s;              // keep-alive connection with no new request
inline constexpr auto http_write_timeout = 30s;             // a response still unwritten after this closes the connection
inline constexpr auto accept_error_pause = 1s;
// DEBUG lines about refused subscribe requests, per second; beyond that they are only counted.
inline constexpr std::uint32_t refusal_log_lines_per_second = 20;

// Logging: the longest field value from a peer (a translator's bytes quoted in an error)
// written whole, counted after escaping; a longer one keeps its two ends and loses its middle.
// With the marker and the rest of the line, no such line reaches 2 KiB.
inline constexpr std::size_t log_untrusted_value_bytes = 1024;

// Subscriber sessions.
inline constexpr auto subscriber_send_timeout = 30s;  // a write that makes no progress for this long ends the session
// The close budget: the rest of a cut frame, the Close, and the kernel handing them to the client.
// A connection with anything still queued at its end is reset, so no orphan keeps kernel memory.
inline constexpr auto subscriber_close_timeout = 3s;
// How often a closing subscriber's kernel queue is checked for having drained.
inline constexpr auto subscriber_close_check_period = 10ms;
// Socket send buffer of a subscriber (the kernel doubles it): room for bursts, yet a client
// that stops reading costs bounded kernel memory and is found stalled early.
inline constexpr int subscriber_send_buffer = 128 * 1024;
// TCP keepalive: a subscriber whose host vanished is found after idle + interval * probes.
inline constexpr auto subscriber_keepalive_idle = 30s;
inline constexpr auto subscriber_keepalive_interval = 10s;
inline constexpr int subscriber_keepalive_probes = 3;
// One gathered write carries at most this many frames and, beyond its first frame, this many bytes
// (a quarter of IOV_MAX: a full turn's batch goes out in two writes).
inline constexpr std::size_t gather_max_frames = 256;
inline constexpr std::size_t gather_max_bytes = 256 * 1024;
// The turn's frames copied end to end once per shard and kind of frame, shared by every session
// that takes every event: at most this many bytes (a turn of 512 large events fits).
inline constexpr std::size_t frame_run_max_bytes = 1024 * 1024;
// Sessions one turn of a shard's pass writes to. With a full core a pass over many sessions takes
// tens of milliseconds; between its turns the thread runs what else waits (the translator's
// reader above all), so that events read meanwhile reach the rest of the pass instead of waiting
// for the next one.
inline constexpr std::size_t fanout_turn_members = 64;
// A pass lets the reader in between its turns only while fewer events than this were published
// since the previous pass began, and never more than the ring holds less two of the reader's
// budgets. A reader catching up then adds at most about 512 events per pass (larger batches
// cost more per message, in memory held by sockets, and a shard behind would fall further
// behind), and a session served every pass never lags because the reader, on its thread, ran
// ahead of its shard.
inline constexpr std::uint64_t fanout_yield_span = 768;
static_assert(2 * frame_read_budget < hub_min_capacity, "a pass must be able to let the reader in");
// Bytes read from one subscriber's client per turn: a client flooding frames waits for the
// others' turn instead of starving them.
inline constexpr std::size_t client_read_budget = 64 * 1024;

// The upgrade in place: the binary's `-V` must answer within this, or the upgrade is refused;
// the translator link must reach an event boundary within this, or the upgrade is given up.
// (Subscribers get the close budget to reach a frame boundary.)
inline constexpr auto upgrade_check_timeout = 5s;
inline constexpr auto upgrade_link_stop_timeout = 2s;

}  // namespace tarnwheel::limits
