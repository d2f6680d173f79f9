/*
 * Carries a running server's state across an exec of its own process. collect_handover() gathers
 * the listeners, the translator connection, the subscribers and the events they still need;
 * exec_in_place() writes that to a state file and keeps just the descriptors it names open through
 * the exec, with the file's number in an environment variable. resume_handover() feeds the events
 * into the new hub and gives the subscribers to its shards. Subscriber positions travel relative
 * to the first event carried, since the two hubs number events independently.
 */
#include "server/upgrade/handover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tarnwheel {
namespace {

// Marks every open descriptor above the standard three close-on-exec, one at a time: for a kernel
// or a sandbox without close_range.
std::string mark_each_close_on_exec() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return std::string{"/proc/self/fd: "} + std::strerror(errno);
    while (const dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        // The directory's own descriptor is listed and marked as well, which does no harm because
        // it is closed below.
        if (fd > STDERR_FILENO) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // "." and ".." read as 0
    }
    ::closedir(directory);
    return {};
}

// Every descriptor of the process but the standard three and `kept` closes at exec: one call
// marks them all, then the kept ones are unmarked.
std::string close_all_but(const std::vector<int>& kept) {
    // The flag marks the descriptors instead of closing them, so they all stay usable if a later
    // step or the exec itself fails.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (auto failed = mark_each_close_on_exec(); !failed.empty()) return failed;
    }
    // Must follow the marking, which covers these descriptors too. Setting the flags to 0 clears
    // close-on-exec.
    for (const int fd : kept) {
        if (::fcntl(fd, F_SETFD, 0) != 0) return "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    }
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
        if (subscribers.empty()) {
            subscribers = std::move(records);
        } else {
            subscribers.insert(subscribers.end(), std::make_move_iterator(records.begin()),
                               std::make_move_iterator(records.end()));
        }
    }
    // From the oldest event a subscriber still needs, or the history's oldest, to the live end.
    const std::uint64_t end = hub.live_end();
    // The inner min keeps the unsigned subtraction from wrapping: with an end of 5 and a history
    // of 100, `first` is 0.
    std::uint64_t first = end - std::min(end, history);
    for (const auto& subscriber : subscribers) first = std::min(first, subscriber.next);
    for (auto& event : hub.retained(first)) state.events.push_back(std::move(event));
    // Counted back from the end by the events actually returned, so it matches the list even if
    // the hub holds fewer than asked for. With an end of 1000, a history of 100 and a subscriber
    // at 850, 150 events are carried and the base is 850; that subscriber's position becomes 0,
    // and one at the live end gets 150.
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
    // The state file's own descriptor has to survive too, or the new image could not read it.
    std::vector<int> kept{*file};
    kept.reserve(1 + state.listeners.size() + 1 + state.subscribers.size());
    for (const auto& listener : state.listeners) kept.push_back(listener.fd);
    if (state.translator) kept.push_back(state.translator->fd);
    for (const auto& subscriber : state.subscribers) kept.push_back(subscriber.fd);
    if (auto failed = close_all_but(kept); !failed.empty()) return failed;
    if (::setenv(handover_fd_variable, std::to_string(*file).c_str(), 1) != 0) return std::strerror(errno);
    ::execv(executable.c_str(), argv);
    // execv returns only on failure, so reaching this line means the old image is still running.
    return "exec " + executable + ": " + std::strerror(errno);
}

std::size_t resume_handover(HandoverState& state, const EventSender& hub, WsServerState& server) {
    // Read before the carried events are sent, so it is the position the first of them takes. A
    // record with `next` 150 resumes at base + 150, and its events are already in the hub when the
    // shard receives it.
    const std::uint64_t base = hub.live_end();
    for (auto& event : state.events) hub.send(std::move(event));
    for (auto& record : state.subscribers) {
        // An empty record means there is no reader state to restore, so a fresh reader starts.
        auto client = record.client.empty() ? ClientFrameReader{} : ClientFrameReader::restore(record.client);
        assert(client);  // read_handover checked it
        FanoutShard::hand_over(server.next_shard(),
                               {Descriptor{record.fd}, std::move(record.peer), std::move(record.filter), record.compress,
                                std::nullopt, SubscriberSlot::keep(server.capacity), {}, base + record.next,
                                std::move(*client), record.pong});
    }
    // Moving out of the records leaves the vector's length unchanged, so this still counts them.
    return state.subscribers.size();
}

}  // namespace tarnwheel
