// How operating-system errors are shown to operators.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace tarnwheel {

// "Connection refused (os error 111)" for system errors; the plain message for others.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace tarnwheel
