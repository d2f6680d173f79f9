// tarnwheel-server: reads its configuration, starts the translator link, the subscriber
// service and the metrics endpoint, and stops at SIGINT or SIGTERM or when any of them ends.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <atomic>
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

// Decides the one outcome that stops the service: the first of SIGINT, SIGTERM or a task's end.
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

// Starts the three tasks, waits for the first outcome, logs it and returns its exit status.
// The tasks still running are left to the loops' shutdown. The three tasks run on the first
// loop; the subscriber service spreads its subscribers over all of them.
int run_service(EventLoops& loops, Config config, EventSender hub) {
    auto supervisor = std::make_shared<Supervisor>();
    asio::io_context& first = loops[0];

    // The signals are watched before the tasks start, which run on the workers at once: one that
    // comes while they start up stops the service as it would later, instead of killing the
    // process. The watch stays installed after the outcome, so a second signal no longer ends it.
    asio::signal_set signals{first};
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) {
        supervisor->decide([] { return log_signal(SIGINT); });
    } else {
        signals.async_wait([supervisor](boost::system::error_code e, int signal) {
            if (!e) supervisor->decide([signal] { return log_signal(signal); });
        });
    }

    asio::co_spawn(first, run_ipc_client(config.server.ipc_socket_path, hub), task_end(supervisor, "ipc_client"));
    asio::co_spawn(first,
                   run_ws_server(config.server.ws_bind, hub, config.server.max_subscribers, config.server.history_events,
                                 loops),
                   task_end(supervisor, "ws_server"));
    asio::co_spawn(first, run_metrics(config.server.metrics.bind), task_end(supervisor, "metrics"));

    const int status = supervisor->wait();
    loops.stop();
    return status;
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
    const int status = run_service(*loops, std::move(*config), std::move(*hub));
    hub.reset();
    loops.reset();  // closes every socket and destroys every remaining task, silently
    return status;
}
