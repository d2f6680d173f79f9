// What a long-running task hands back to the supervisor, and how errors become text.
#pragma once

#include "core/os_error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <exception>
#include <string>

namespace tarnwheel {

// The error a task ended with; `message` is its top-level text, the one the supervisor logs.
struct TaskError {
    std::string message;
};

// A task returns only when it cannot do its work; success means it returned normally.
using TaskResult = boost::system::result<void, TaskError>;

// True for errors that only concern one peer or connection (reset, aborted, refused,
// broken pipe, end of stream, cancellation) and are handled by ending that connection.
bool is_benign(const boost::system::error_code& ec);

// What an exception that ended a task or a session says, for the log.
std::string fault_text(std::exception_ptr fault);

}  // namespace tarnwheel
