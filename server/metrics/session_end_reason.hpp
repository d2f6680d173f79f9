// Why a subscriber session ended; the label text is both the `reason` label of the
// dropout counter and the `reason` field of "subscriber disconnected".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwheel {

enum class SessionEndReason { lagged, send_error, upstream_closed };

// Every reason, in the order of their values: metrics keep one counter per reason, indexed by it.
inline constexpr std::array session_end_reasons{SessionEndReason::lagged, SessionEndReason::send_error,
                                                SessionEndReason::upstream_closed};
static_assert([] {
    for (std::size_t i = 0; i < session_end_reasons.size(); ++i) {
        if (static_cast<std::size_t>(session_end_reasons[i]) != i) return false;
    }
    return true;
}());

constexpr std::string_view label(SessionEndReason reason) noexcept {
    switch (reason) {
        case SessionEndReason::lagged: return "lagged";
        case SessionEndReason::send_error: return "send_error";
        case SessionEndReason::upstream_closed: return "upstream_closed";
    }
    return "send_error";
}

}  // namespace tarnwheel
