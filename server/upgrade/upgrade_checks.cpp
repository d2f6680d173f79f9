/*
 * Tries out the configuration and the binary that an upgrade would start, and returns the first
 * reason to refuse or nothing. The configuration is loaded first, and the binary is run only if
 * that succeeds. The trial run is a child process polled against a deadline, so the calling thread
 * blocks until the child ends or is killed.
 */
#include "server/upgrade/upgrade_checks.hpp"

#include "core/limits.hpp"
#include "server/config/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tarnwheel {
namespace {

using namespace std::chrono_literals;

// The binary run with `-V`, its output discarded and none of this process's descriptors open.
std::optional<std::string> refuse_binary(const std::string& executable) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The actions run in the child in the order they were added: 0 to 2 become /dev/null, then
    // everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    char version_flag[] = "-V";
    std::string program = executable;
    char* const argv[] = {program.data(), version_flag, nullptr};
    // An empty environment, so the child sees none of this process's variables.
    char* const envp[] = {nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    const std::string name = "the binary at " + executable;
    // posix_spawn returns the error number itself and does not report through errno.
    if (spawned != 0) return name + " does not run: " + std::strerror(spawned);

    const auto deadline = std::chrono::steady_clock::now() + limits::upgrade_check_timeout;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which leaves room to test the deadline
        // between sleeps.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return name + ": waitpid: " + std::strerror(errno);
        // After the kill a blocking waitpid collects the child, so no zombie is left behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return name + " did not answer -V within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits::upgrade_check_timeout).count()) +
                   " s";
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    if (WIFEXITED(status)) return name + " exits with status " + std::to_string(WEXITSTATUS(status)) + " on -V";
    // Without WUNTRACED, waitpid reports only ended children, so one that did not exit was killed
    // by a signal.
    return name + " is killed by signal " + std::to_string(WTERMSIG(status)) + " on -V";
}

}  // namespace

std::optional<std::string> refuse_upgrade(const std::string& config_path, const std::string& executable) {
    // The log field keeps the cause's lines apart as the report on standard error does.
    if (auto checked = check_config(config_path); !checked) return checked.error().message() + ": " + checked.error().cause;
    return refuse_binary(executable);
}

}  // namespace tarnwheel
