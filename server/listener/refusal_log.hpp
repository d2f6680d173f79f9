// The DEBUG lines of refused subscribe requests: who was refused and why, bounded so that a flood
// of refusals cannot flood the log.
#pragma once

#include "server/http/http_server.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tarnwheel {

class RefusalLog {
public:
    // Logs "subscriber refused" with the reason and the peer, while fewer than
    // limits::refusal_log_lines_per_second lines were logged this second; the rest are counted,
    // and the first line of a later second says how many were left out.
    void refused(std::string_view reason, const http::Peer& peer);

private:
    std::atomic<std::int64_t> second_{0};
    std::atomic<std::uint32_t> logged_{0};
    std::atomic<std::uint64_t> left_out_{0};
};

}  // namespace tarnwheel
