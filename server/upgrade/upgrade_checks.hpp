// The checks an upgrade in place passes before it stops anything: a start of the new process
// that would fail then loses every session, so it is tried out first.
#pragma once

#include <optional>
#include <string>

namespace tarnwheel {

// Why the upgrade must not go ahead, or nothing: the configuration at `config_path` must load as
// `--check-config` loads it, and the binary at `executable` must answer `-V` (exit status 0)
// within limits::upgrade_check_timeout. Blocks for as long as that takes: run it off the loops.
std::optional<std::string> refuse_upgrade(const std::string& config_path, const std::string& executable);

}  // namespace tarnwheel
