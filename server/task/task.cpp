/*
 * Sorts error codes into those that concern a single connection and the rest, and turns a captured
 * exception into text.
 */
#include "server/task/task.hpp"

#include <boost/asio/error.hpp>

namespace tarnwheel {

bool is_benign(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::connection_reset || ec == error::connection_aborted ||
           ec == error::connection_refused || ec == error::broken_pipe || ec == error::eof ||
           ec == error::operation_aborted || ec == error::not_connected || ec == error::timed_out;
}

// Rethrowing is the way to reach the captured object, so `fault` must not be null. Exceptions not
// derived from std::exception get the fixed text.
std::string fault_text(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown fault";
}

}  // namespace tarnwheel
