// The worker threads and their event loops: one io_context per thread, run by that thread
// alone, so what a loop owns (a fan-out shard, its subscribers) is touched by one thread and
// needs no strand. Work moves between loops only as posted messages.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwheel {

class EventLoops {
public:
    // `count` loops (at least one), not yet running.
    explicit EventLoops(std::size_t count);
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;
    // Stops and joins the threads; handlers still queued are destroyed with their loops.
    ~EventLoops();

    std::size_t size() const noexcept { return loops_.size(); }
    boost::asio::io_context& operator[](std::size_t index) noexcept { return *loops_[index]; }

    // One thread per loop; each runs until stop(), idle or not.
    void start();
    // Stops every loop and joins its thread; idempotent.
    void stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> keep_running_;
    std::vector<std::jthread> threads_;
};

// Worker threads the service runs: one per processor it may run on.
std::size_t available_processors();

}  // namespace tarnwheel
