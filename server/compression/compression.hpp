// One event's JSON text as one standalone zstd frame, made with the built-in dictionary.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace tarnwheel {

// The frame: compression level 3 with the built-in dictionary, its ID in the header, no
// checksum and no content size. Each frame decompresses alone given the dictionary.
// The error is the compression library's description of the failure, or the
// unavailable-dictionary text.
boost::system::result<std::string, std::string> compress_json(std::string_view json);

// The same frame, appended to `out` (which is left as it was on failure).
boost::system::result<void, std::string> compress_json(std::string_view json, std::string& out);

}  // namespace tarnwheel
