// Why a subscriber session ended; the label text is both the `reason` label of the
// dropout counter and the `reason` field of "subscriber disconnected".
#pragma once

#include <string_view>

namespace tarnwheel {

enum class SessionEndReason { lagged, send_error, upstream_closed };

constexpr std::string_view label(SessionEndReason reason) noexcept {
    switch (reason) {
        case SessionEndReason::lagged: return "lagged";
        case SessionEndReason::send_error: return "send_error";
        case SessionEndReason::upstream_closed: return "upstream_closed";
    }
    return "send_error";
}

}  // namespace tarnwheel
