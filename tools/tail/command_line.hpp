// tarnwheel-tail's command line: where to subscribe, what to ask for and how to print.
#pragma once

#include "tools/tail/tail_client.hpp"

#include <iosfwd>
#include <variant>

namespace tarnwheel::tail {

// Exit status of a command-line usage error.
inline constexpr int usage_error_status = 2;

// Parses the arguments into the options of a run, with compression asked for unless
// --no-compress is given or the build has no dictionary. Returns them, or the status to exit
// with at once: 0 after help or version (printed to `out`), usage_error_status after a usage
// error (its message on `err`).
std::variant<TailOptions, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                  std::ostream& err);

}  // namespace tarnwheel::tail
