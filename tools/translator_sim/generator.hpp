// Synthetic translator events that look like a live network's stream: mostly commits
// (likes, posts, follows, reposts, ...) from a skewed population of accounts, with some
// identity and account changes. The same seed always gives the same sequence.
#pragma once

#include "core/event.hpp"

#include <cstdint>
#include <string>

namespace tarnwheel::sim {

// xoshiro256**, seeded through splitmix64: fast, and the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed);

    std::uint64_t next();
    std::uint64_t below(std::uint64_t n);  // uniform in [0, n)
    double unit();                          // uniform in [0, 1)
    bool chance(double p) { return unit() < p; }

private:
    std::uint64_t s_[4];
};

class EventGenerator {
public:
    explicit EventGenerator(std::uint64_t seed);

    // The next event of the sequence, stamped `time_us` (microseconds since the epoch);
    // the record's own times lie shortly before it.
    Event next(std::int64_t time_us);

private:
    Event commit(std::int64_t time_us);
    Event identity(std::int64_t time_us);
    Event account(std::int64_t time_us);

    Random random_;
    std::int64_t seq_;
};

}  // namespace tarnwheel::sim
