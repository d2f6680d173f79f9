/*
 * Writes TOML texts into a temporary directory and checks what load_config and check_config make
 * of them: values and defaults, unknown keys with their places, and the exact error reports with
 * their source excerpts. The ConfigFile fixture creates a directory in SetUp, hands out file paths
 * through write and removes everything in TearDown. Expected failures mostly pass through
 * report_for, which also checks the headline, and cause_for, which strips that headline so that a
 * table row holds only the cause.
 */
#include "server/config/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string,
        // and it holds the real name afterwards. The unique name keeps test processes running side
        // by side apart.
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwheel-config-XXXXXX").string();
        // A fatal failure here makes the framework skip the test body, so no test runs without its
        // directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    // Runs after a failed assertion as well, so the files of a failed test are removed too.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Writes `contents` to a file in the test's directory and returns its path.
    std::string write(std::string_view contents, const std::string& name = "server.toml") {
        const std::string path = (directory_ / name).string();
        // Binary mode keeps the bytes as given, which the invalid UTF-8 cases rely on. The
        // temporary stream is destroyed at the end of the statement, which flushes and closes the
        // file before anyone loads it. Writing the same name again replaces the content, so the
        // loops can reuse one path.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // The report for a file that must fail to load.
    std::string report_for(std::string_view contents) {
        const std::string path = write(contents);
        auto config = load_config(path);
        EXPECT_FALSE(config.has_value()) << contents;
        // EXPECT_FALSE does not stop the function, so this return keeps error() from being called
        // on a config that did load.
        if (config) return {};
        // The headline is checked here for each failing text, which lets the callers compare the
        // cause alone.
        EXPECT_EQ(config.error().message(), "load config from " + path);
        return config.error().report();
    }

    // The cause, as it appears in the report (indented), for a file that must fail to load.
    std::string cause_for(std::string_view contents) {
        const std::string report = report_for(contents);
        const std::string head = "\n\nCaused by:\n";
        const auto at = report.find(head);
        EXPECT_NE(at, std::string::npos) << report;
        // Without the heading the whole report is returned, so the caller's comparison fails and
        // shows it.
        return at == std::string::npos ? report : report.substr(at + head.size());
    }

    // Empty until SetUp has created the directory. The framework builds a new fixture object for
    // each test, so tests do not share it.
    std::filesystem::path directory_;
};

constexpr std::string_view minimal = "[server]\nipc_socket_path = \"/run/t.sock\"\nws_bind = \"0.0.0.0:6008\"\n";

TEST_F(ConfigFile, MinimalFileTakesEveryDefault) {
    // The logging and metrics tables are absent altogether, so defaults have to be filled in for
    // missing tables and not just for missing keys.
    auto config = load_config(write(minimal));
    ASSERT_TRUE(config.has_value()) << config.error().report();
    EXPECT_EQ(config->logging.level, "info");
    EXPECT_EQ(config->logging.format, "pretty");
    EXPECT_EQ(config->server.ipc_socket_path, "/run/t.sock");
    EXPECT_EQ(config->server.ws_bind, "0.0.0.0:6008");
    EXPECT_EQ(config->server.max_subscribers, 100u);
    EXPECT_EQ(config->server.per_subscriber_buffer, 1000u);
    EXPECT_EQ(config->server.history_events, 0u);
    EXPECT_EQ(config->server.metrics.bind, "127.0.0.1:9002");
}

TEST_F(ConfigFile, EveryKeyAndEveryWayToWriteTheMetricsTable) {
    const std::string full = std::string(R"(
unknown_root = 1
[logging]
level = "debug,tarnwheel_server::ws_server=trace"
format = "JSON"
colour = false
[server]
ipc_socket_path = "\u0000abstract"
ws_bind = "[::1]:6008"
max_subscribers = 0
per_subscriber_buffer = 9223372036854775807
history_events = 100000
max_subscriber = 7
)");
    // The first three rows give the same key through a table header, an inline table and a dotted
    // key, each with its own port so that a mix-up would show. The last two give an empty table,
    // which must yield the default address.
    const struct {
        std::string text;
        std::string bind;
    } cases[] = {
        {full + "[server.metrics]\nbind = \"127.0.0.1:1\"\nextra = true\n", "127.0.0.1:1"},
        {full + "metrics = { bind = \"127.0.0.1:2\" }\n", "127.0.0.1:2"},
        {full + "metrics.bind = \"127.0.0.1:3\"\n", "127.0.0.1:3"},
        {full + "[server.metrics]\n", "127.0.0.1:9002"},
        {full + "metrics = {}\n", "127.0.0.1:9002"},
    };
    for (const auto& c : cases) {
        auto config = load_config(write(c.text));
        ASSERT_TRUE(config.has_value()) << c.text << config.error().report();
        EXPECT_EQ(config->logging.level, "debug,tarnwheel_server::ws_server=trace");
        EXPECT_EQ(config->logging.format, "JSON");  // kept verbatim; only "json" selects JSON lines
        // The length is needed because the constructor that takes only a pointer would stop at the
        // leading NUL. It is 1 + 8 = 9 bytes.
        EXPECT_EQ(config->server.ipc_socket_path, std::string("\0abstract", 9));  // NUL kept
        EXPECT_EQ(config->server.ws_bind, "[::1]:6008");
        EXPECT_EQ(config->server.max_subscribers, 0u);
        // This is 2^63 - 1, the largest signed 64-bit integer, and it must arrive unchanged in the
        // unsigned field.
        EXPECT_EQ(config->server.per_subscriber_buffer, 9223372036854775807u);
        EXPECT_EQ(config->server.history_events, 100000u);
        EXPECT_EQ(config->server.metrics.bind, c.bind);
    }
}

// A check loads exactly as a start does and names each key that the start ignores, where the
// file gives it; inside an unknown table only the table is named.
TEST_F(ConfigFile, CheckNamesEachUnknownKeyWithItsPlace) {
    // Sets the known keys outside the metrics table and ends inside `[server]`. A key that the
    // loader reads but the check does not know would appear in the first three rows, where the
    // list must be empty.
    const std::string every_key =
        "[logging]\nlevel = \"debug\"\nformat = \"json\"\n[server]\nipc_socket_path = \"/s\"\nws_bind = \"a:1\"\n"
        "max_subscribers = 1\nper_subscriber_buffer = 2\nhistory_events = 3\n";
    // Places count from 1 and point at the last part of the name. In `metrics = { bind = "b:2",
    // bnd = 1 }` the text before `bnd` is 12 + 14 = 26 characters long, hence 4:27; in
    // `[server.metrics.tls]` the part `tls` starts at column 17. Names are case-sensitive, so
    // `Ws_bind` is unknown. The expected lists follow the order of the file.
    const struct {
        std::string text;
        std::vector<std::string> unknown;  // "name line:column"
    } cases[] = {
        {every_key + "[server.metrics]\nbind = \"b:2\"\n", {}},
        {every_key + "metrics = { bind = \"b:2\" }\n", {}},
        {every_key + "metrics.bind = \"b:2\"\n", {}},
        {std::string(minimal), {}},
        {"[logging]\nlevle = \"debug\"\n" + std::string(minimal), {"logging.levle 2:1"}},
        {std::string(minimal) + "max_subscriber = 5\n", {"server.max_subscriber 4:1"}},
        {"top = 1\n[sever]\nws_bind = 1\nx.y = 2\n" + std::string(minimal) + "  Ws_bind = 3\n",
         {"top 1:1", "sever 2:2", "server.Ws_bind 8:3"}},
        {std::string(minimal) + "metrics = { bind = \"b:2\", bnd = 1 }\nmetrics_bind = 2\n",
         {"server.metrics.bnd 4:27", "server.metrics_bind 5:1"}},
        {std::string(minimal) + "[server.metrics]\nport = 1\n[server.metrics.tls]\ncert = \"c\"\n",
         {"server.metrics.port 5:1", "server.metrics.tls 6:17"}},
        // A key that is not bare is quoted, and what must not reach a terminal is escaped.
        {std::string(minimal) + "\"a b\" = 1\n'c.d' = 2\n\"e\\u001bf\\u202eg\" = 3\n\"\" = 4\n",
         {"server.\"a b\" 4:1", "server.\"c.d\" 5:1", "server.\"e\\u{1b}f\\u{202e}g\" 6:1", "server.\"\" 7:1"}},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        auto checked = check_config(path);
        ASSERT_TRUE(checked.has_value()) << c.text << checked.error().report();
        std::vector<std::string> unknown;
        for (const UnknownKey& key : checked->unknown_keys) {
            unknown.push_back(key.name + " " + std::to_string(key.line) + ":" + std::to_string(key.column));
        }
        EXPECT_EQ(unknown, c.unknown) << c.text;

        auto loaded = load_config(path);
        ASSERT_TRUE(loaded.has_value());
        // One field from each of the three tables is compared, so a check that filled a table
        // differently from a start would be noticed.
        EXPECT_EQ(loaded->server.ipc_socket_path, checked->config.server.ipc_socket_path);
        EXPECT_EQ(loaded->server.metrics.bind, checked->config.server.metrics.bind);
        EXPECT_EQ(loaded->logging.level, checked->config.logging.level);
    }
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces. The path is passed in because the key itself holds only name, line and
    // column.
    EXPECT_EQ((UnknownKey{"server.max_subscriber", 4, 1}.warning("/etc/t.toml")),
              "/etc/t.toml:4:1: warning: unknown key `server.max_subscriber` is ignored");

    // A file that does not load fails the check with the same report, and names no key.
    const std::string bad = std::string(minimal) + "max_subscribers = -1\ntypo = 1\n";
    auto checked = check_config(write(bad));
    ASSERT_FALSE(checked.has_value());
    // report_for writes the same text to the same default path, so the two reports can be equal
    // even though they contain the file name.
    EXPECT_EQ(checked.error().report(), report_for(bad));
}

TEST_F(ConfigFile, ParseErrorReportsShowThePlaceAndName) {
    // Called for the path only: report_for("") writes to the same default name, so its report must
    // mention this path.
    const std::string path = write("");
    EXPECT_EQ(report_for(""),  // the report as a whole, once
              "Error: load config from " + path +
                  "\n\nCaused by:\n"
                  "    TOML parse error at line 1, column 1\n"
                  "      |\n"
                  "    1 |\n"
                  "      | ^\n"
                  "    missing field `server`\n");

    const struct {
        std::string text;
        // Everything after the heading, with its four-space indent and the final newline, since
        // the comparison is exact.
        std::string cause;
    } cases[] = {
        {"[server]\nipc_socket_path = \"/s\"\n",
         "    TOML parse error at line 1, column 1\n      |\n    1 | [server]\n      | ^^^^^^^^\n"
         "    missing field `ws_bind`\n"},
        {"[logging]\nlevel = \"info\"\n",
         "    TOML parse error at line 1, column 1\n      |\n    1 | [logging]\n      | ^^^^^^^^^\n"
         "    missing field `server`\n"},
        {"server = { ws_bind = \"a:1\" }\n",
         "    TOML parse error at line 1, column 10\n      |\n    1 | server = { ws_bind = \"a:1\" }\n"
         "      |          ^^^^^^^^^^^^^^^^^^^\n    missing field `ipc_socket_path`\n"},
        {std::string(minimal) + "max_subscribers = -1\n",
         "    TOML parse error at line 4, column 19\n      |\n    4 | max_subscribers = -1\n"
         "      |                   ^^\n    invalid value: integer `-1`, expected u64\n"},
        {std::string(minimal) + "per_subscriber_buffer = 1.5\n",
         "    TOML parse error at line 4, column 25\n      |\n    4 | per_subscriber_buffer = 1.5\n"
         "      |                         ^^^\n    invalid type: floating point `1.5`, expected u64\n"},
        {std::string(minimal) + "max_subscribers = \"x\"\n",
         "    TOML parse error at line 4, column 19\n      |\n    4 | max_subscribers = \"x\"\n"
         "      |                   ^^^\n    invalid type: string \"x\", expected u64\n"},
        {"[server]\nipc_socket_path = 5\nws_bind = \"a:1\"\n",
         "    TOML parse error at line 2, column 19\n      |\n    2 | ipc_socket_path = 5\n"
         "      |                   ^\n    invalid type: integer `5`, expected a string\n"},
        {"logging = \"quiet\"\n" + std::string(minimal),
         "    TOML parse error at line 1, column 11\n      |\n    1 | logging = \"quiet\"\n"
         "      |           ^^^^^^^\n    invalid type: string \"quiet\", expected a table\n"},
        {std::string(minimal) + "metrics = { bind = 9002 }\n",
         "    TOML parse error at line 4, column 20\n      |\n    4 | metrics = { bind = 9002 }\n"
         "      |                    ^^^^\n    invalid type: integer `9002`, expected a string\n"},
        // An address a listener cannot read is named with its key; the value is escaped.
        {"[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:99999\"\n",
         "    TOML parse error at line 3, column 11\n      |\n    3 | ws_bind = \"127.0.0.1:99999\"\n"
         "      |           ^^^^^^^^^^^^^^^^^\n    server.ws_bind: invalid socket address \"127.0.0.1:99999\"\n"},
        {std::string(minimal) + "metrics = { bind = \"\\u001b[2J\" }\n",
         "    TOML parse error at line 4, column 20\n      |\n    4 | metrics = { bind = \"\\u001b[2J\" }\n"
         "      |                    ^^^^^^^^^^^\n    server.metrics.bind: invalid socket address \"\\u{1b}[2J\"\n"},
        // A repeated key is named as written, quoted or dotted.
        {std::string(minimal) + "ws_bind = \"b:2\"\n",
         "    TOML parse error at line 4, column 1\n      |\n    4 | ws_bind = \"b:2\"\n"
         "      | ^^^^^^^\n    duplicate key `ws_bind`\n"},
        {std::string(minimal) + "\"ws_bind\" = \"b:2\"\n",
         "    TOML parse error at line 4, column 1\n      |\n    4 | \"ws_bind\" = \"b:2\"\n"
         "      | ^^^^^^^^^\n    duplicate key `\"ws_bind\"`\n"},
        {std::string(minimal) + "metrics = \"x\"\nmetrics.bind = \"y\"\n",
         "    TOML parse error at line 5, column 1\n      |\n    5 | metrics.bind = \"y\"\n"
         "      | ^^^^^^^^^^^^\n    duplicate key `metrics.bind`\n"},
        {std::string(minimal) + "[server]\n",
         "    TOML parse error at line 4, column 2\n      |\n    4 | [server]\n"
         "      |  ^^^^^^\n    duplicate key `server`\n"},
        // Syntax errors carry the reader's own message.
        {"[server]\nws_bind = = 1\n",
         "    TOML parse error at line 2, column 11\n      |\n    2 | ws_bind = = 1\n"
         "      |           ^\n    Error while parsing value: could not determine value type\n"},
    };
    // Neither this check nor those in cause_for are fatal, so one failing row does not hide the
    // rows after it.
    for (const auto& c : cases) EXPECT_EQ(cause_for(c.text), c.cause) << c.text;
}

// Only text that is not host:port fails here: a name that does not resolve or a port in use is
// for the listener to find when it starts.
TEST_F(ConfigFile, AddressesLoadOnlyAsHostAndPort) {
    // Ports 0 and 65535 are the ends of the range. The last name uses the reserved `.invalid`
    // domain, which does not resolve, so the row would fail if loading looked names up.
    const std::string good[] = {"127.0.0.1:0", "0.0.0.0:65535", "[::1]:9002", "localhost:7410",
                                "no-such-host.invalid:1"};
    // Covers a port above 65535, a missing colon, a missing or empty port, an empty host, a
    // bracketed address without a port, a negative port, surrounding spaces, which must not be
    // trimmed away, and an empty text.
    const std::string bad[] = {"127.0.0.1:99999", "localhost7410", "127.0.0.1", "127.0.0.1:", ":9002",
                               "[::1]", "127.0.0.1:-1", " 127.0.0.1:80 ", ""};
    // Takes both addresses separately, so a bad one can be tried under one key while the other key
    // stays valid and the error can be tied to its key.
    const auto file = [](const std::string& ws_bind, const std::string& metrics_bind) {
        return "[server]\nipc_socket_path = \"/s\"\nws_bind = \"" + ws_bind + "\"\n[server.metrics]\nbind = \"" +
               metrics_bind + "\"\n";
    };
    for (const auto& address : good) {
        auto config = load_config(write(file(address, address)));
        ASSERT_TRUE(config.has_value()) << address << config.error().report();
        EXPECT_EQ(config->server.ws_bind, address);
        EXPECT_EQ(config->server.metrics.bind, address);
    }
    for (const auto& address : bad) {
        SCOPED_TRACE(address);
        const auto expected = [&](const char* key) {
            // The address is inserted as it stands, which works because none of the bad ones
            // contains a character that the report would escape.
            return std::string("    ") + key + ": invalid socket address \"" + address + "\"\n";
        };
        // Just the last line is compared, because the excerpt and carets above it change with the
        // length of the address.
        EXPECT_TRUE(cause_for(file(address, "127.0.0.1:0")).ends_with(expected("server.ws_bind")));
        EXPECT_TRUE(cause_for(file("127.0.0.1:0", address)).ends_with(expected("server.metrics.bind")));
    }
}

TEST_F(ConfigFile, ReadErrorsCarryTheOperatingSystemText) {
    // The fixture's directory exists but this name is never written, so opening it fails with
    // ENOENT, which is 2.
    auto missing = load_config((directory_ / "absent.toml").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().report(), "Error: load config from " + (directory_ / "absent.toml").string() +
                                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");

    // A directory can be opened for reading on Linux and fails only when it is read, with EISDIR,
    // which is 21. Errors from reading therefore have to be reported as well as errors from
    // opening.
    auto directory = load_config(directory_.string());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().cause, "Is a directory (os error 21)");

    // The rows are a byte that UTF-8 never uses, an overlong form, an encoded surrogate and a
    // sequence cut short by the closing quote. The first three would also be broken TOML, so this
    // cause appears only if the encoding is checked before the text is parsed.
    for (const std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ok = \"\xe2\x82\""}) {
        auto config = load_config(write(std::string(minimal) + std::string(bad)));
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().cause, "stream did not contain valid UTF-8");
    }
}

}  // namespace
}  // namespace tarnwheel
