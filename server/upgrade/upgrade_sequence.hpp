// An upgrade in place in the running process, from SIGHUP until it can be handed on: the checks
// (off the loops), then the translator link stopped at an event boundary, then every shard
// brought to a frame boundary. Every step runs on the link's loop; the process is handed on
// (handover.hpp) once its loops have stopped.
#pragma once

#include "server/delivery/fanout_shard.hpp"
#include "server/link/ipc_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel {

class UpgradeSequence : public std::enable_shared_from_this<UpgradeSequence> {
public:
    struct Scope {
        boost::asio::io_context& loop;  // the link's loop
        std::string config_path;
        std::string executable;  // the path the process was started from
        std::shared_ptr<LinkHandover> link;
        std::vector<std::shared_ptr<FanoutShard>> shards;
    };

    // `ready` runs on the loop once the stream has stopped and every subscriber is at a frame
    // boundary: nothing changes any more but subscribers ending.
    UpgradeSequence(Scope scope, std::function<void()> ready);
    UpgradeSequence(const UpgradeSequence&) = delete;
    UpgradeSequence& operator=(const UpgradeSequence&) = delete;
    // Waits for checks under way.
    ~UpgradeSequence();

    // SIGHUP, on the loop. One upgrade at a time; a refused one leaves everything as it was.
    void request();

    // CLOCK_MONOTONIC nanoseconds when the stream stopped, once ready.
    std::int64_t stopped_ns() const noexcept { return stopped_ns_; }

private:
    enum class Stage { idle, checking, stopping_link, quiescing, ready };

    void checked(std::optional<std::string> refusal);
    void link_stopped();
    void shard_quiet();
    void refuse(const std::string& why);

    Scope scope_;
    std::function<void()> ready_;
    Stage stage_ = Stage::idle;
    boost::asio::steady_timer link_deadline_;
    std::size_t shards_left_ = 0;
    std::int64_t stopped_ns_ = 0;
    std::jthread checks_;  // last: joined first
};

}  // namespace tarnwheel
