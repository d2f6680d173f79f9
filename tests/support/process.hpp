// Runs a program as a child process with its output captured, for tests of built binaries.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts a program with posix_spawn, its standard output and standard error tied to two pipes, and
// gathers what it writes into two strings. Nothing is read in the background: output moves from
// the pipes into the strings while wait_for_output() or wait() runs, both through pump(), so out()
// and err() show what had arrived by the last such call. wait() reaps the child and stores its
// status; the destructor kills and reaps a child that has not been reaped yet.
extern char** environ;

namespace tarnwheel::test {

class Process {
public:
    // Starts `argv` with the current environment changed by `env`: "NAME=value" sets a
    // variable, a bare "NAME" removes it.
    Process(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int out[2], err[2];
        // Close-on-exec keeps these descriptors out of the started program; dup2 leaves the flag
        // off the copies at 1 and 2.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool changed = false;
            // The added "=" makes the whole name match: a bare "LOG" drops "LOG=x" but leaves
            // "LOGGER=x".
            for (const auto& change : env) changed |= entry.starts_with(change.substr(0, change.find('=')) + "=");
            if (!changed) environment.push_back(entry);
        }
        for (const auto& change : env) {
            if (change.find('=') != std::string::npos) environment.push_back(change);
        }
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Pointers are taken once `environment` is complete, as a later push_back could move the
        // strings.
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            throw std::runtime_error("spawn " + argv[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write ends must go, or its reads would not see end of file when the child
        // exits.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ~Process() {
        // Once reaped, the pid may belong to another process, so it must not be killed then.
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }

    // Reads output until `text` has appeared on standard output, or the timeout passes.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return stdout_.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the exit status (or -signal), collecting all output; nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                // Exit code 3 gives 3; death by SIGKILL (9) gives -9.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            // Reading while waiting keeps the child from blocking on a full pipe.
            pump(20);
        }
        // One pump() takes at most 4096 bytes per stream, so what the child left in the pipes is
        // fetched call by call until one brings nothing.
        while (pump(0)) {
        }
        return status_;
    }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    // Moves available output into the buffers; false once nothing more can come.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) return false;
        bool more = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            // A hang-up sets revents too; read then returns 0, which counts as nothing new.
            auto n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
                more = true;
            }
        }
        return more;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::string stdout_;
    std::string stderr_;
};

}  // namespace tarnwheel::test
