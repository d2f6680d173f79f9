/*
 * Limits refusal lines with three lock-free counters: the current second, the refusals seen in it
 * and those left out.
 */
#include "server/listener/refusal_log.hpp"

#include "core/limits.hpp"
#include "server/logging/logging.hpp"

#include <chrono>

namespace tarnwheel {

using logging::Field;
using logging::Level;

void RefusalLog::refused(std::string_view reason, const http::Peer& peer) {
    // With DEBUG off nothing is counted either, so a later total covers only refusals met while it
    // was on.
    if (!logging::enabled(Level::debug, logging::target_ws_server)) return;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t second = second_.load(std::memory_order_relaxed);
    // Of the threads that see a new second, the one whose swap succeeds resets the count and
    // reports.
    if (second != now && second_.compare_exchange_strong(second, now, std::memory_order_relaxed)) {
        logged_.store(0, std::memory_order_relaxed);
        if (const auto left_out = left_out_.exchange(0, std::memory_order_relaxed)) {
            logging::emit(Level::debug, logging::target_ws_server, "subscriber refusals left out of the log",
                          {Field::unsigned_integer("count", left_out)});
        }
    }
    // fetch_add returns the count before this call: with a limit of 10, counts 0 to 9 are logged.
    if (logged_.fetch_add(1, std::memory_order_relaxed) >= limits::refusal_log_lines_per_second) {
        left_out_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    logging::emit(Level::debug, logging::target_ws_server, "subscriber refused",
                  {Field::string("reason", reason), Field::display("peer", http::peer_text(peer))});
}

}  // namespace tarnwheel
