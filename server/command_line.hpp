// The command line: the path of the configuration file, and the help and version flags.
#pragma once

#include <iosfwd>
#include <string>
#include <variant>

namespace tarnwheel {

// Exit status of a command-line usage error.
inline constexpr int usage_error_status = 2;

// Parses the arguments, with TARNWHEEL_CONFIG as the fallback for --config. Returns the
// configuration path (used unchanged), or the status to exit with at once: 0 after help or
// version (printed to `out`), usage_error_status after a usage error (message and usage
// line on `err`).
std::variant<std::string, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                  std::ostream& err);

}  // namespace tarnwheel
