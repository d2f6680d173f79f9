// The simulator's translator side: listen on a Unix-domain socket and write framed events
// to whichever server connects, one connection at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tarnwheel::sim {

struct ServeOptions {
    std::string socket;   // file-system path, or '@' and an abstract-namespace name
    double rate = 100;    // events per second; 0: as fast as the connection takes them
    std::uint64_t count = std::numeric_limits<std::uint64_t>::max();  // events before a clean exit
    std::uint64_t seed = 1;
    std::string replay;   // JSON-lines file whose lines are sent instead of generated events
};

// Runs until `count` events were written (then closes the connection and returns 0) or
// SIGINT/SIGTERM arrives (returns 0). Start-up failures throw.
int serve(const ServeOptions& options);

}  // namespace tarnwheel::sim
