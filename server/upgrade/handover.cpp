#include "server/upgrade/handover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tarnwheel {
namespace {

// Every descriptor of the process but the standard three and `kept` closes at exec.
std::string close_all_but(const std::set<int>& kept) {
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return std::string{"/proc/self/fd: "} + std::strerror(errno);
    while (const dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= STDERR_FILENO) continue;  // also "." and ".."
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        ::fcntl(fd, F_SETFD, kept.contains(fd) ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
    }
    ::closedir(directory);
    return {};
}

}  // namespace

HandoverState collect_handover(std::int64_t stopped_ns, std::vector<http::ListenerPlace> listeners,
                               std::string translator_path, LinkHandover& link,
                               const std::vector<std::shared_ptr<FanoutShard>>& shards, const EventSender& hub,
                               std::uint64_t history) {
    HandoverState state;
    state.stopped_ns = stopped_ns;
    for (auto& listener : listeners) {
        if (listener.fd >= 0) state.listeners.push_back(std::move(listener));
    }
    state.translator_path = std::move(translator_path);
    state.translator = std::move(link.connection());

    std::vector<SubscriberRecord> subscribers;
    for (const auto& shard : shards) {
        auto records = shard->hand_on();
        std::move(records.begin(), records.end(), std::back_inserter(subscribers));
    }
    // From the oldest event a subscriber still needs, or the history's oldest, to the live end.
    const std::uint64_t end = hub.live_end();
    std::uint64_t first = end - std::min(end, history);
    for (const auto& subscriber : subscribers) first = std::min(first, subscriber.next);
    for (auto& event : hub.retained(first)) state.events.push_back(std::move(event));
    const std::uint64_t base = end - state.events.size();
    for (auto& subscriber : subscribers) {
        // Quiescing ended those that had lost their next event.
        assert(subscriber.next >= base && subscriber.next <= end);
        subscriber.next -= base;
    }
    state.subscribers = std::move(subscribers);
    return state;
}

std::string exec_in_place(const HandoverState& state, const std::string& executable, char** argv) {
    const auto file = write_state_file(encode_state(state));
    if (!file) return file.error();
    std::set<int> kept{*file};
    for (const auto& listener : state.listeners) kept.insert(listener.fd);
    if (state.translator) kept.insert(state.translator->fd);
    for (const auto& subscriber : state.subscribers) kept.insert(subscriber.fd);
    if (auto failed = close_all_but(kept); !failed.empty()) return failed;
    if (::setenv(handover_fd_variable, std::to_string(*file).c_str(), 1) != 0) return std::strerror(errno);
    ::execv(executable.c_str(), argv);
    return "exec " + executable + ": " + std::strerror(errno);
}

std::size_t resume_handover(HandoverState& state, const EventSender& hub, WsServerState& server) {
    const std::uint64_t base = hub.live_end();
    for (auto& event : state.events) hub.send(std::move(event));
    for (auto& record : state.subscribers) {
        auto client = ClientFrameReader::restore(record.client);
        assert(client);  // read_handover checked it
        FanoutShard::hand_over(server.next_shard(),
                               {Descriptor{record.fd}, std::move(record.peer), std::move(record.filter), record.compress,
                                std::nullopt, SubscriberSlot::keep(server.capacity), {}, base + record.next,
                                std::move(*client), record.pong});
    }
    return state.subscribers.size();
}

}  // namespace tarnwheel
