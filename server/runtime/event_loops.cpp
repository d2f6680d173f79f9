/*
 * Builds the io_contexts, gives each its own thread on start(), and halts and joins them on stop()
 * or destruction.
 */
#include "server/runtime/event_loops.hpp"

#include <sched.h>

#include <algorithm>

namespace tarnwheel {

EventLoops::EventLoops(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        // One thread runs each loop, and the hint tells Asio so.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        // Without the guard, run() would return as soon as its loop had no work.
        keep_running_.push_back(boost::asio::make_work_guard(*loops_.back()));
    }
}

EventLoops::~EventLoops() { stop(); }

void EventLoops::start() {
    for (auto& loop : loops_) threads_.emplace_back([&context = *loop] { context.run(); });
}

void EventLoops::stop() {
    // All loops are told to stop before the first join, so they wind down together.
    for (auto& loop : loops_) loop->stop();
    threads_.clear();  // joins
}

std::size_t available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarnwheel
