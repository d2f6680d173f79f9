/*
 * Moves an upgrade through its stages, from a request to the point where ready_ is called. The
 * checks run on a thread of their own and post their verdict to the loop, which then stops the
 * link and quiesces the shards. Callbacks hold weak pointers and do nothing once the sequence is
 * gone. stage_ decides which callbacks still count, and a refusal sets it back to idle.
 */
#include "server/upgrade/upgrade_sequence.hpp"

#include "core/limits.hpp"
#include "server/logging/logging.hpp"
#include "server/upgrade/handover_state.hpp"
#include "server/upgrade/upgrade_checks.hpp"

#include <boost/asio/post.hpp>

#include <cassert>
#include <chrono>

namespace tarnwheel {
namespace {

using logging::Field;
using logging::Level;

template <class Duration>
std::string seconds_text(Duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

UpgradeSequence::UpgradeSequence(Scope scope, std::function<void()> ready)
    : scope_(std::move(scope)), ready_(std::move(ready)), link_deadline_(scope_.loop) {}

UpgradeSequence::~UpgradeSequence() = default;

void UpgradeSequence::request() {
    if (stage_ != Stage::idle) {
        logging::emit(Level::info, logging::target_main, "SIGHUP received, a hand-over is already under way");
        return;
    }
    stage_ = Stage::checking;
    // The checks start a process and wait for it: off the loops, which go on serving meanwhile.
    checks_ = std::jthread([weak = weak_from_this(), &loop = scope_.loop, config = scope_.config_path,
                            executable = scope_.executable] {
        // Runs on the checking thread with copies of the paths. The weak pointer is locked only on
        // the loop: if this thread dropped the last reference, the destructor would have the
        // thread join itself.
        auto refusal = refuse_upgrade(config, executable);
        boost::asio::post(loop, [weak, refusal = std::move(refusal)]() mutable {
            if (const auto alive = weak.lock()) alive->checked(std::move(refusal));
        });
    });
}

void UpgradeSequence::checked(std::optional<std::string> refusal) {
    assert(stage_ == Stage::checking);
    if (refusal) return refuse(*refusal);
    logging::emit(Level::info, logging::target_main, "hand-over begun",
                  {Field::display("executable", scope_.executable)});
    stage_ = Stage::stopping_link;
    scope_.link->stop([weak = weak_from_this()] {
        if (const auto alive = weak.lock()) alive->link_stopped();
    });
    // link_stopped() may already have run inside stop(), its cancel() included, so a timer armed
    // now would be left running.
    if (stage_ != Stage::stopping_link) return;  // it stopped at once
    // A translator stuck inside a frame must not hold the stream: the upgrade is given up.
    link_deadline_.expires_after(limits::upgrade_link_stop_timeout);
    link_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        const auto alive = weak.lock();
        // Cancelling does not recall a handler that is already queued, and that one arrives
        // without an error. The stage test catches it.
        if (error || !alive || alive->stage_ != Stage::stopping_link) return;
        alive->scope_.link->withdraw();
        alive->refuse("the translator link did not reach an event boundary within " +
                      seconds_text(limits::upgrade_link_stop_timeout));
    });
}

void UpgradeSequence::link_stopped() {
    assert(stage_ == Stage::stopping_link);
    link_deadline_.cancel();
    stopped_ns_ = monotonic_now_ns();
    stage_ = Stage::quiescing;
    // Set before any shard is asked, since each answer counts it down.
    shards_left_ = scope_.shards.size();
    for (const auto& shard : scope_.shards) {
        FanoutShard::quiesce(shard, [weak = weak_from_this(), &loop = scope_.loop] {
            boost::asio::post(loop, [weak] {
                if (const auto alive = weak.lock()) alive->shard_quiet();
            });
        });
    }
}

void UpgradeSequence::shard_quiet() {
    assert(stage_ == Stage::quiescing && shards_left_ > 0);
    // With 3 shards the count goes 2, 1, 0, and the last answer alone calls ready_.
    if (--shards_left_ != 0) return;
    stage_ = Stage::ready;
    ready_();
}

void UpgradeSequence::refuse(const std::string& why) {
    logging::emit(Level::error, logging::target_main, "hand-over refused", {Field::display("err", why)});
    // Back to idle, so a later SIGHUP can try again. The ready stage has no such way back.
    stage_ = Stage::idle;
}

}  // namespace tarnwheel
