// The subscriber: connects to the subscribe endpoint, prints every event it receives, and
// comes back after the server went away.
#pragma once

#include "tools/tail/endpoint.hpp"

#include <cstdint>
#include <optional>

namespace tarnwheel::tail {

struct TailOptions {
    Endpoint endpoint;   // its query already asks for compression when wanted
    bool pretty = false;
    bool stats = false;  // a live statistics line on standard error instead of the events
    std::optional<std::uint64_t> count;  // events to receive before closing
};

inline constexpr int exit_done = 0;     // --count reached, or stopped by SIGINT or SIGTERM
inline constexpr int exit_failure = 1;  // refused, unreachable, or a message that does not decode

// Runs until done or failed, and returns the exit status. Until the first subscription has
// succeeded every failure is final (a wrong address should not spin); after it, a lost
// connection, a failed attempt and a 5xx refusal are retried with a growing delay, while a
// 4xx refusal (options the server rejects) is final. Each reconnection asks for the events
// after the last one received (its time_us as the cursor), which a server keeping a history
// replays; before the first event it asks as the first connection did. Messages go to
// standard error.
int run_tail(const TailOptions& options);

}  // namespace tarnwheel::tail
