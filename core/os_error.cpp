/*
 * Formats error codes as text; only system-category ones gain their number, generic-category errno
 * values do not.
 */
#include "core/os_error.hpp"

namespace tarnwheel {

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

}  // namespace tarnwheel
