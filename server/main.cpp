// tarnwheel-server: reads its configuration, starts the translator link, the subscriber
// service and the metrics endpoint, and stops at SIGINT or SIGTERM or when any of them ends.
// SIGHUP upgrades it in place: the process re-executes its binary and takes over where it was.
#include "core/limits.hpp"
#include "server/config/command_line.hpp"
#include "server/config/config.hpp"
#include "server/compression/dictionary.hpp"
#include "server/hub/event_hub.hpp"
#include "server/link/ipc_client.hpp"
#include "server/logging/logging.hpp"
#include "server/exposition/metrics_endpoint.hpp"
#include "server/websocket/published_event.hpp"
#include "server/listener/ws_server.hpp"
#include "server/runtime/event_loops.hpp"
#include "server/upgrade/handover.hpp"
#include "server/upgrade/upgrade_sequence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

namespace asio = boost::asio;
using namespace tarnwheel;
using logging::Field;
using logging::Level;

namespace {

// Exit statuses once the service has started: stopped by a signal or by a task that returned
// normally, or stopped because a task failed (an error or a fault).
constexpr int exit_stopped = 0;
constexpr int exit_task_failed = 1;
// Before the service starts: the configuration does not load or cannot be served; or
// --check-config found that the file would start the service.
constexpr int exit_config_error = 1;
constexpr int exit_config_good = 0;
// Not an exit: the outcome that hands the process on to its next image (SIGHUP).
constexpr int outcome_upgrade = -1;

// Decides the one outcome that stops the service: the first of SIGINT, SIGTERM, a task's end or
// an upgrade in place ready to hand the process on.
class Supervisor {
public:
    // If this is the first outcome, logs it (`log_outcome` returns the exit status it
    // stands for) and releases the waiting thread.
    template <class LogOutcome>
    void decide(LogOutcome log_outcome) {
        if (decided_.exchange(true)) return;
        stopped_.set_value(log_outcome());
    }

    // The exit status of the outcome.
    int wait() { return stopped_.get_future().get(); }

private:
    std::atomic<bool> decided_{false};
    std::promise<int> stopped_;
};

// Completion of one long-running task: how it ended becomes the supervisor's outcome.
auto task_end(std::shared_ptr<Supervisor> supervisor, std::string_view task) {
    return [supervisor, task](std::exception_ptr fault, TaskResult result) {
        supervisor->decide([&] {
            if (fault) {
                logging::emit(Level::error, logging::target_main, "task panicked or was cancelled",
                              {Field::string("task", task), Field::display("err", fault_text(fault))});
                return exit_task_failed;
            }
            if (result.has_error()) {
                logging::emit(Level::error, logging::target_main, "task exited with error",
                              {Field::string("task", task), Field::display("err", result.error().message)});
                return exit_task_failed;
            }
            logging::emit(Level::info, logging::target_main, "task returned Ok", {Field::string("task", task)});
            return exit_stopped;
        });
    };
}

// A supervisor's stop (SIGTERM) is a request to stop, handled as SIGINT is, under its own name.
int log_signal(int signal) {
    logging::emit(Level::info, logging::target_main,
                  signal == SIGTERM ? "SIGTERM received, shutting down" : "SIGINT received, shutting down");
    return exit_stopped;
}

// How the process was started: what an upgrade in place needs to start it again, and what the
// process before handed over, when an upgrade started it.
struct Startup {
    std::string config_path;
    std::string executable;
    char** argv;
    std::optional<HandoverState> handover;
};

// The signals a handler of this process watches: blocked across an exec, so one that comes before
// the next image watches them waits for it instead of killing the process.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

// Takes over what the process before handed on: the listeners whose address is unchanged, the
// translator connection if its path is, every subscriber and the events. What the new
// configuration no longer names is closed.
void take_over(HandoverState& handover, const Config& config, http::ListenerPlace& ws, http::ListenerPlace& metrics,
               LinkHandover& link, const EventSender& hub, WsServerState& server) {
    for (const auto& listener : handover.listeners) {
        http::ListenerPlace* place = listener.bind == ws.bind ? &ws : listener.bind == metrics.bind ? &metrics : nullptr;
        if (place && place->fd < 0) {
            place->fd = listener.fd;
        } else {
            ::close(listener.fd);
        }
    }
    if (handover.translator && handover.translator_path == config.server.ipc_socket_path) {
        link.connection() = std::move(handover.translator);
    } else if (handover.translator) {
        ::close(handover.translator->fd);
    }
    const std::size_t kept = resume_handover(handover, hub, server);
    logging::emit(Level::info, logging::target_main, "hand-over done",
                  {Field::unsigned_integer("subscribers", kept),
                   Field::unsigned_integer("pause_ms",
                                           static_cast<std::uint64_t>(monotonic_now_ns() - handover.stopped_ns) / 1'000'000)});
}

// SIGHUP, for as long as the process runs.
void watch_reloads(asio::signal_set& reloads, const std::shared_ptr<UpgradeSequence>& upgrade) {
    reloads.async_wait([&reloads, upgrade](boost::system::error_code error, int) {
        if (error) return;
        upgrade->request();
        watch_reloads(reloads, upgrade);
    });
}

// Starts the three tasks, waits for the first outcome, logs it and returns its exit status; or,
// for an upgrade in place, hands the process on and returns only if that failed. The tasks still
// running are left to the loops' shutdown. The three tasks run on the first loop; the subscriber
// service spreads its subscribers over all of them.
int run_service(EventLoops& loops, Config config, EventSender hub, Startup startup) {
    auto supervisor = std::make_shared<Supervisor>();
    asio::io_context& first = loops[0];

    // The signals are watched before the tasks start, which run on the workers at once: one that
    // comes while they start up stops the service as it would later, instead of killing the
    // process. The watch stays installed after the outcome, so a second signal no longer ends it.
    asio::signal_set signals{first};
    asio::signal_set reloads{first};
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (!ec) reloads.add(SIGHUP, ec);
    if (ec) {
        supervisor->decide([] { return log_signal(SIGINT); });
    } else {
        signals.async_wait([supervisor](boost::system::error_code e, int signal) {
            if (!e) supervisor->decide([signal] { return log_signal(signal); });
        });
    }

    http::ListenerPlace ws_place{config.server.ws_bind};
    http::ListenerPlace metrics_place{config.server.metrics.bind};
    auto link = std::make_shared<LinkHandover>();
    auto server = std::make_shared<WsServerState>(hub, config.server.max_subscribers, limits::subscriber_send_timeout,
                                                  config.server.history_events, loops);
    if (startup.handover) take_over(*startup.handover, config, ws_place, metrics_place, *link, hub, *server);

    auto upgrade = std::make_shared<UpgradeSequence>(
        UpgradeSequence::Scope{first, startup.config_path, startup.executable, link, server->shards},
        [supervisor] { supervisor->decide([] { return outcome_upgrade; }); });
    watch_reloads(reloads, upgrade);
    const sigset_t watched = watched_signals();
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);

    asio::co_spawn(first, run_ipc_client(config.server.ipc_socket_path, hub, link), task_end(supervisor, "ipc_client"));
    asio::co_spawn(first, run_ws_server(ws_place, server), task_end(supervisor, "ws_server"));
    asio::co_spawn(first, run_metrics(metrics_place), task_end(supervisor, "metrics"));

    const int status = supervisor->wait();
    loops.stop();
    if (status != outcome_upgrade) return status;

    // Nothing runs any more: what the loops owned is this thread's to hand on.
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    const HandoverState state =
        collect_handover(upgrade->stopped_ns(), {ws_place, metrics_place}, config.server.ipc_socket_path, *link,
                         server->shards, hub, config.server.history_events);
    const std::string failure = exec_in_place(state, startup.executable, startup.argv);
    logging::emit(Level::error, logging::target_main, "hand-over failed", {Field::display("err", failure)});
    return exit_task_failed;
}

// The path this process's binary was started from, as an upgrade in place runs it again; read
// now, since once a package replaces the file the link names it as deleted.
std::string self_executable() {
    std::string path(PATH_MAX, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return path;
}

// Each subscriber holds a socket: allow as many as the hard limit permits.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The event hub with all of its slots allocated, or none after a report on `err`.
std::optional<EventSender> create_hub(const Server& server, std::ostream& err) {
    try {
        return EventHub<PublishedEvent>::create(
            EventHub<PublishedEvent>::capacity_for(server.per_subscriber_buffer, server.history_events));
    } catch (const std::exception& e) {
        err << "Error: cannot allocate the event hub for per_subscriber_buffer = " << server.per_subscriber_buffer
            << " and history_events = " << server.history_events << ": " << e.what() << '\n';
        return std::nullopt;
    }
}

// --check-config: the checks a start makes before it serves, with the same reports on standard
// error, and the keys the file gives that a start ignores; nothing is bound or started.
int check_config_file(const std::string& path) {
    auto checked = check_config(path);
    if (!checked) {
        std::cerr << checked.error().report();
        return exit_config_error;
    }
    for (const UnknownKey& key : checked->unknown_keys) std::cerr << key.warning(path) << '\n';
    const Config& config = checked->config;
    // Invalid `level` directives are reported as installing logging reports them.
    static_cast<void>(logging::choose_settings(config.logging.level, config.logging.format,
                                               {.log = std::getenv("TARNWHEEL_LOG")}, std::cerr));
    if (!create_hub(config.server, std::cerr)) return exit_config_error;
    return exit_config_good;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<EventLoops> loops;
    try {
        loops = std::make_unique<EventLoops>(available_processors());
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << '\n';
        return 1;
    }

    auto args = parse_command_line(argc, argv, std::cout, std::cerr);
    if (auto* status = std::get_if<int>(&args)) return *status;
    const Invocation& invocation = std::get<Invocation>(args);
    if (invocation.mode == Invocation::Mode::check_config) return check_config_file(invocation.config_path);

    // Started by an upgrade in place: the state is read and checked whole before anything is
    // applied, and refused whole.
    Startup startup{invocation.config_path, self_executable(), argv, std::nullopt};
    if (const char* handover_fd = std::getenv(handover_fd_variable)) {
        auto handover = read_handover(handover_fd);
        ::unsetenv(handover_fd_variable);
        if (!handover) {
            std::cerr << "Error: hand-over refused: " << handover.error() << '\n';
            return 1;
        }
        startup.handover = std::move(*handover);
    }

    auto config = load_config(invocation.config_path);
    if (!config) {
        std::cerr << config.error().report();
        return exit_config_error;
    }

    try {
        logging::install(config->logging.level, config->logging.format);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }

    logging::emit(Level::info, logging::target_main, "tarnwheel-server starting",
                  {Field::display("ipc", config->server.ipc_socket_path),
                   Field::display("ws_bind", config->server.ws_bind),
                   Field::boolean("dict_available", dictionary_available())});
    raise_open_file_limit();

    std::optional<EventSender> hub = create_hub(config->server, std::cerr);
    if (!hub) return exit_config_error;

    loops->start();
    const int status = run_service(*loops, std::move(*config), std::move(*hub), std::move(startup));
    hub.reset();
    loops.reset();  // closes every socket and destroys every remaining task, silently
    return status;
}
