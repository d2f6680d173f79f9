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
inline constexpr std::uint32_t frame_read_budget = 64;  // socket reads read_frame finishes without waiting before it yields once

// Event hub.
inline constexpr std::uint64_t hub_min_capacity = 1024;
inline constexpr std::uint32_t hub_receive_budget = 32;  // published events a coroutine takes before it yields once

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

// Logging: the longest field value from a peer (a translator's bytes quoted in an error)
// written whole; a longer one keeps its two ends and loses its middle.
inline constexpr std::size_t log_untrusted_value_bytes = 1024;

// Subscriber sessions.
inline constexpr auto subscriber_send_timeout = 30s;  // a send still pending after this ends the session

}  // namespace tarnwheel::limits
