// The built server binary: exit statuses, start-up line, supervision outcomes.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <fstream>

namespace {

using tarnwheel::test::Process;
namespace fs = std::filesystem;

fs::path write_config(const std::string& name, const std::string& text) {
    auto dir = fs::temp_directory_path() / ("tarnwheel-process-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto path = dir / name;
    std::ofstream(path) << text;
    return path;
}

std::string service_config(const std::string& ws_bind, const std::string& metrics_bind,
                           const std::string& extra = "") {
    return "[server]\nipc_socket_path = \"/nonexistent/tarnwheel-test.sock\"\nws_bind = \"" + ws_bind +
           "\"\n" + extra + "[server.metrics]\nbind = \"" + metrics_bind + "\"\n";
}

Process start_server(const fs::path& config, std::vector<std::string> env = {}) {
    env.push_back("NO_COLOR=1");
    env.push_back("TARNWHEEL_LOG");
    return Process({TARNWHEEL_SERVER_BIN, "--config", config.string()}, env);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ProcessTest, CommandLineAndConfigurationFailures) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        std::string err_contains;
    };
    const std::vector<Case> cases = {
        {{"--version"}, {}, 0, "tarnwheel-server 0.1.0\n", ""},
        {{"-V"}, {}, 0, "tarnwheel-server 0.1.0\n", ""},
        {{}, {"TARNWHEEL_CONFIG"}, 2, "", "--config"},
        {{"--config"}, {"TARNWHEEL_CONFIG"}, 2, "", "--config"},
        {{"--config="}, {"TARNWHEEL_CONFIG"}, 2, "", ""},
        {{}, {"TARNWHEEL_CONFIG="}, 2, "", ""},
        {{"--config", "a.toml", "--bogus"}, {}, 2, "", "--bogus"},
        {{"--config", "/nonexistent/x.toml"},
         {},
         1,
         "",
         "Error: load config from /nonexistent/x.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {{}, {"TARNWHEEL_CONFIG=/nonexistent/y.toml"}, 1, "", "Error: load config from /nonexistent/y.toml\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{TARNWHEEL_SERVER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process process(argv, c.env);
        auto status = process.wait();
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_EQ(status, c.status) << process.err();
        EXPECT_EQ(process.out(), c.out);
        EXPECT_NE(process.err().find(c.err_contains), std::string::npos) << process.err();
    }
}

// A supervisor's stop (SIGTERM) is a request to stop, as SIGINT is: one line naming the signal,
// exit status 0.
TEST(ProcessTest, StartsAllTasksAndStopsOnSigintOrSigtermWithOneLine) {
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        auto config = write_config("signal.toml", service_config("127.0.0.1:0", "127.0.0.1:0"));
        auto server = start_server(config);
        ASSERT_TRUE(server.wait_for_output("WS server listening")) << server.out();
        ASSERT_TRUE(server.wait_for_output("metrics endpoint listening")) << server.out();
        // The link's first failed attempt is logged too; a slow run may log it after the listeners.
        ASSERT_TRUE(server.wait_for_output("translator unreachable")) << server.out();
        EXPECT_NE(server.out().find(" INFO tarnwheel_server: tarnwheel-server starting "
                                    "ipc=/nonexistent/tarnwheel-test.sock ws_bind=127.0.0.1:0 dict_available="),
                  std::string::npos)
            << server.out();

        server.signal(signal);
        ASSERT_EQ(server.wait(), 0);
        const std::string line = std::string{name} + " received, shutting down";
        EXPECT_EQ(count(server.out(), line), 1u);
        EXPECT_EQ(count(server.out(), "received, shutting down"), 1u);
        auto last_line = server.out().substr(server.out().rfind('\n', server.out().size() - 2) + 1);
        EXPECT_NE(last_line.find(" INFO tarnwheel_server: " + line + "\n"), std::string::npos) << server.out();
    }
}

TEST(ProcessTest, JsonStartLine) {
    auto config = write_config("json.toml", "[logging]\nformat = \"json\"\n" +
                                                service_config("127.0.0.1:0", "127.0.0.1:0"));
    auto server = start_server(config);
    // SIGINT is watched only once the tasks are started.
    ASSERT_TRUE(server.wait_for_output("metrics endpoint listening")) << server.out();
    ASSERT_TRUE(server.wait_for_output("WS server listening")) << server.out();
    EXPECT_NE(server.out().find(",\"level\":\"INFO\",\"fields\":{\"message\":\"tarnwheel-server starting\","
                                "\"ipc\":\"/nonexistent/tarnwheel-test.sock\",\"ws_bind\":\"127.0.0.1:0\","
                                "\"dict_available\":"),
              std::string::npos)
        << server.out();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0);
}

TEST(ProcessTest, ListenerBindFailureEndsServiceWithStatusOne) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    struct Case {
        std::string ws_bind, metrics_bind, task;
    };
    for (const auto& c : {Case{busy, "127.0.0.1:0", "ws_server"}, Case{"127.0.0.1:0", busy, "metrics"}}) {
        auto config = write_config("busy-" + c.task + ".toml", service_config(c.ws_bind, c.metrics_bind));
        auto server = start_server(config);
        ASSERT_EQ(server.wait(), 1) << server.out();
        // The address comes first: the log names the setting that failed.
        EXPECT_NE(server.out().find("ERROR tarnwheel_server: task exited with error task=\"" + c.task + "\" err=" +
                                    busy + ": Address already in use (os error 98)\n"),
                  std::string::npos)
            << server.out();
        EXPECT_EQ(count(server.out(), "task exited with error"), 1u);
    }
}

// --check-config and a start agree on every address: text that is not host:port stops both,
// with the same report naming the key and the value; anything else passes the check and gets
// the start as far as its listeners, where a name that does not resolve ends the service.
TEST(ProcessTest, CheckAndStartAgreeOnAddresses) {
    struct Case {
        std::string ws_bind, metrics_bind;
        std::string refusal;      // the end of a refused file's report; empty: both accept
        std::string start_error = "";  // for an accepted file: how its start ends; empty: it serves
    };
    const Case cases[] = {
        {"127.0.0.1:99999", "127.0.0.1:0", "server.ws_bind: invalid socket address \"127.0.0.1:99999\"\n"},
        {"localhost7410", "127.0.0.1:0", "server.ws_bind: invalid socket address \"localhost7410\"\n"},
        {"127.0.0.1", "127.0.0.1:0", "server.ws_bind: invalid socket address \"127.0.0.1\"\n"},
        {"127.0.0.1:0", "127.0.0.1:65536", "server.metrics.bind: invalid socket address \"127.0.0.1:65536\"\n"},
        {"127.0.0.1:0", ":9002", "server.metrics.bind: invalid socket address \":9002\"\n"},
        {"127.0.0.1:0", "127.0.0.1:0", ""},
        {"localhost:0", "[::1]:0", ""},
        {"no-such-host.invalid:9002", "127.0.0.1:0", "",
         "task=\"ws_server\" err=no-such-host.invalid:9002: could not resolve to any address\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ws_bind + " " + c.metrics_bind);
        const auto config = write_config("address-" + std::to_string(n++) + ".toml",
                                         service_config(c.ws_bind, c.metrics_bind));
        Process check({TARNWHEEL_SERVER_BIN, "--check-config", config.string()}, {"TARNWHEEL_LOG", "NO_COLOR=1"});
        const auto check_status = check.wait();
        auto start = start_server(config);
        if (!c.refusal.empty()) {
            EXPECT_EQ(check_status, 1);
            EXPECT_EQ(start.wait(), 1);
            EXPECT_EQ(start.out(), "");  // refused before logging starts
            EXPECT_TRUE(start.err().ends_with(c.refusal)) << start.err();
            EXPECT_EQ(check.err(), start.err());
            continue;
        }
        EXPECT_EQ(check_status, 0) << check.err();
        EXPECT_EQ(check.err(), "");
        if (c.start_error.empty()) {
            ASSERT_TRUE(start.wait_for_output("WS server listening")) << start.out() << start.err();
            ASSERT_TRUE(start.wait_for_output("metrics endpoint listening")) << start.out() << start.err();
            start.signal(SIGINT);
            EXPECT_EQ(start.wait(), 0);
        } else {
            EXPECT_EQ(start.wait(), 1);
            EXPECT_NE(start.out().find("tarnwheel-server starting"), std::string::npos) << start.out();
            EXPECT_NE(start.out().find(c.start_error), std::string::npos) << start.out();
        }
    }
}

TEST(ProcessTest, HubThatCannotBeAllocatedStopsStartUp) {
    auto config = write_config("huge.toml", service_config("127.0.0.1:0", "127.0.0.1:0",
                                                           "per_subscriber_buffer = 9223372036854775807\n"));
    auto server = start_server(config);
    auto status = server.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(server.err().find("event hub"), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
}

// --check-config loads and validates as a start does, with the same report on failure, warns
// about the keys a start ignores, and binds, connects and logs nothing.
TEST(ProcessTest, CheckConfigExitsWithWhetherTheFileWouldStart) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    // A translator socket that nothing may connect to.
    const auto ipc_path = fs::temp_directory_path() / ("tarnwheel-check-" + std::to_string(getpid()) + ".sock");
    fs::remove(ipc_path);
    boost::asio::local::stream_protocol::acceptor translator(io, ipc_path.string());
    translator.non_blocking(true);
    // Both listeners on a port in use: a start would fail there, a check never gets that far.
    const std::string server = "[server]\nipc_socket_path = \"" + ipc_path.string() + "\"\nws_bind = \"" + busy + "\"\n";
    const std::string metrics = "[server.metrics]\nbind = \"" + busy + "\"\n";
    const std::string good = "[logging]\nlevel = \"info\"\n" + server + metrics;

    // Files a start would serve: no output but one warning per unknown key, with its line.
    struct Passing {
        std::string name;
        std::string text;
        std::vector<std::string> warnings;  // the lines on standard error, each after "PATH:"
        std::string also = "";              // then the lines a start writes there too
    };
    const Passing passing[] = {
        {"good", good, {}},
        {"max_subscriber", "[logging]\nlevel = \"info\"\n" + server + "max_subscriber = 5\n" + metrics,
         {"6:1: warning: unknown key `server.max_subscriber` is ignored"}},
        {"levle", "[logging]\nlevle = \"debug\"\n" + server + metrics,
         {"2:1: warning: unknown key `logging.levle` is ignored"}},
        {"several", "typo = 1\n" + good + "port = 1\n",
         {"1:1: warning: unknown key `typo` is ignored", "9:1: warning: unknown key `server.metrics.port` is ignored"}},
        {"level directive", "[logging]\nlevel = \"info,x=y\"\n" + server + metrics, {},
         "ignoring `x=y`: unknown level \"y\" (expected trace, debug, info, warn, error or off)\n"},
    };
    for (const auto& c : passing) {
        SCOPED_TRACE(c.name);
        const auto config = write_config("check-" + c.name + ".toml", c.text);
        Process check({TARNWHEEL_SERVER_BIN, "--check-config", config.string()}, {"TARNWHEEL_LOG", "NO_COLOR=1"});
        ASSERT_EQ(check.wait(), 0) << check.err();
        EXPECT_EQ(check.out(), "");
        std::string expected;
        for (const auto& warning : c.warnings) expected += config.string() + ":" + warning + "\n";
        EXPECT_EQ(check.err(), expected + c.also);
    }

    // What stops a start stops the check, with the same report: a value of the wrong type, a
    // syntax error, a missing file, a hub that cannot be allocated.
    const std::pair<std::string, std::string> failing[] = {
        {"invalid value", "[logging]\nlevel = \"info\"\n" + server + "max_subscribers = -1\n" + metrics},
        {"syntax", good + "bind = = 1\n"},
        {"hub", "[logging]\nlevel = \"info\"\n" + server + "per_subscriber_buffer = 9223372036854775807\n" + metrics},
    };
    std::vector<fs::path> files{"/nonexistent/tarnwheel-check.toml"};
    for (const auto& [name, text] : failing) files.push_back(write_config("check-" + name + ".toml", text));
    for (const auto& config : files) {
        SCOPED_TRACE(config.string());
        Process check({TARNWHEEL_SERVER_BIN, "--check-config", config.string()}, {"TARNWHEEL_LOG", "NO_COLOR=1"});
        ASSERT_EQ(check.wait(), 1);
        EXPECT_EQ(check.out(), "");
        auto start = start_server(config);
        ASSERT_EQ(start.wait(), 1);
        EXPECT_EQ(check.err(), start.err());
        EXPECT_TRUE(check.err().starts_with("Error: ")) << check.err();
    }

    boost::system::error_code ec;
    translator.accept(ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "a check connected to the translator";
    fs::remove(ipc_path);
}

}  // namespace
