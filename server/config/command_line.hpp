// The command line: the path of the configuration file, the check of a configuration file,
// and the help and version flags.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

namespace tarnwheel {

// Exit status of a command-line usage error.
inline constexpr int usage_error_status = 2;

// What the command line asks for: serve with the configuration file, or only check it.
struct Invocation {
    enum class Mode : std::uint8_t { serve, check_config };
    Mode mode;
    std::string config_path;  // used unchanged
};

// Parses the arguments: `--config FILE`, with TARNWHEEL_CONFIG as its fallback, or
// `--check-config FILE`, which never consults the variable. Returns the invocation, or the
// status to exit with at once: 0 after help or version (printed to `out`), usage_error_status
// after a usage error (message and usage line on `err`).
std::variant<Invocation, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                 std::ostream& err);

}  // namespace tarnwheel
