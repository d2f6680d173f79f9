#include "server/logging.hpp"

#include "core/limits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel::logging {
namespace {

constexpr std::string_view noon = "2025-01-01T12:00:00.000000Z";

std::string strip_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            i = text.find('m', i);
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(LogLine, TextAndJsonForEveryFieldKind) {
    const struct {
        Level level;
        std::string_view target;
        std::string_view message;
        std::vector<Field> fields;
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {Level::info, target_main, "metrics endpoint listening", {Field::display("bind", "127.0.0.1:9002")},
         "2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: metrics endpoint listening bind=127.0.0.1:9002\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"INFO","fields":{"message":"metrics endpoint listening","bind":"127.0.0.1:9002"},"target":"tarnwheel_server"})"
         "\n"},
        {Level::info, target_ws_server, "subscriber disconnected", {Field::string("reason", "lagged")},
         "2025-01-01T12:00:00.000000Z  INFO tarnwheel_server::ws_server: subscriber disconnected reason=\"lagged\"\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"INFO","fields":{"message":"subscriber disconnected","reason":"lagged"},"target":"tarnwheel_server::ws_server"})"
         "\n"},
        {Level::warn, target_ws_server, "subscriber lagged — slow client", {Field::unsigned_integer("lag", 18446744073709551615u)},
         "2025-01-01T12:00:00.000000Z  WARN tarnwheel_server::ws_server: subscriber lagged — slow client lag=18446744073709551615\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"WARN","fields":{"message":"subscriber lagged — slow client","lag":18446744073709551615},"target":"tarnwheel_server::ws_server"})"
         "\n"},
        {Level::info, target_main, "tarnwheel-server starting",
         {Field::display("ipc", "/run/t.sock"), Field::display("ws_bind", "0.0.0.0:6008"), Field::boolean("dict_available", true)},
         "2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: tarnwheel-server starting ipc=/run/t.sock ws_bind=0.0.0.0:6008 dict_available=true\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"INFO","fields":{"message":"tarnwheel-server starting","ipc":"/run/t.sock","ws_bind":"0.0.0.0:6008","dict_available":true},"target":"tarnwheel_server"})"
         "\n"},
        {Level::error, target_main, "task exited with error",
         {Field::string("task", "a\"b\\c\nd\te\x01"), Field::display("err", "said \"no\"")},
         "2025-01-01T12:00:00.000000Z ERROR tarnwheel_server: task exited with error task=\"a\\\"b\\\\c\\nd\\te\\u{1}\" err=said \"no\"\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"ERROR","fields":{"message":"task exited with error","task":"a\"b\\c\nd\te\u0001","err":"said \"no\""},"target":"tarnwheel_server"})"
         "\n"},
        {Level::debug, target_ipc_client, "translator IPC error, reconnecting", {Field::display("err", "early eof")},
         "2025-01-01T12:00:00.000000Z DEBUG tarnwheel_server::ipc_client: translator IPC error, reconnecting err=early eof\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"DEBUG","fields":{"message":"translator IPC error, reconnecting","err":"early eof"},"target":"tarnwheel_server::ipc_client"})"
         "\n"},
        {Level::trace, "library::module", "subscriber connected", {Field::boolean("compress", false)},
         "2025-01-01T12:00:00.000000Z TRACE library::module: subscriber connected compress=false\n",
         R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"TRACE","fields":{"message":"subscriber connected","compress":false},"target":"library::module"})"
         "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_text_line(noon, c.level, c.target, c.message, c.fields, false), c.text);
        EXPECT_EQ(format_json_line(noon, c.level, c.target, c.message, c.fields), c.json);
        // Colour changes nothing visible.
        const std::string coloured = format_text_line(noon, c.level, c.target, c.message, c.fields, true);
        EXPECT_NE(coloured, c.text);
        EXPECT_EQ(strip_escapes(coloured), c.text);
    }
}

// What a peer or a library put in a message or a value cannot start a line of its own or
// reach a terminal; a long value from a peer keeps its two ends around a marker.
TEST(LogLine, ControlCharactersEscapedAndUntrustedValuesCut) {
    const std::string forged = "x\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\x1b[2J\r\x7f\x01\xc2\x9b" "31m\xc2\xa0";
    const std::string forged_text = "x\\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\\u{1b}[2J\\r\\u{7f}\\u{1}\\u{9b}31m\xc2\xa0";
    const std::string forged_json = "x\\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\\u001b[2J\\r\x7f\\u0001\xc2\x9b" "31m\xc2\xa0";
    const std::size_t limit = limits::log_untrusted_value_bytes;
    // A two-byte character where the head ends and a three-byte one where the tail begins:
    // both cuts move to the next character boundary outwards from the middle.
    const std::string straddling = std::string(limit / 2 - 1, 'a') + "\u00e9" + std::string(74, 'c') + "\u20ac" +
                                   std::string(limit / 2 - 2, 'd');
    const auto display = Field::display;
    const auto untrusted = Field::untrusted;
    const struct {
        std::string_view name;
        std::string message;
        Field (*field)(std::string_view, std::string_view);  // makes the field `err`
        std::string value;
        std::string text_value;  // after "err="
        std::string json_value;  // inside the JSON string
    } cases[] = {
        {"message", forged, display, "t", "t", "t"},
        {"displayed text", "m", display, forged, forged_text, forged_json},
        {"untrusted text", "m", untrusted, forged, forged_text, forged_json},
        {"untrusted at the limit", "m", untrusted, std::string(limit, 'a'), std::string(limit, 'a'),
         std::string(limit, 'a')},
        {"untrusted one past", "m", untrusted, std::string(limit / 2 + 1, 'a') + std::string(limit / 2, 'b'),
         std::string(limit / 2, 'a') + "[...1 bytes cut...]" + std::string(limit / 2, 'b'),
         std::string(limit / 2, 'a') + "[...1 bytes cut...]" + std::string(limit / 2, 'b')},
        {"untrusted long", "m", untrusted, std::string(4000, 'a') + "\n at line 1 column 4012",
         std::string(limit / 2, 'a') + "[..." + std::to_string(4023 - limit) + " bytes cut...]" +
             std::string(limit / 2 - 23, 'a') + "\\n at line 1 column 4012",
         std::string(limit / 2, 'a') + "[..." + std::to_string(4023 - limit) + " bytes cut...]" +
             std::string(limit / 2 - 23, 'a') + "\\n at line 1 column 4012"},
        {"untrusted cut between characters", "m", untrusted, straddling,
         std::string(limit / 2 - 1, 'a') + "[...79 bytes cut...]" + std::string(limit / 2 - 2, 'd'),
         std::string(limit / 2 - 1, 'a') + "[...79 bytes cut...]" + std::string(limit / 2 - 2, 'd')},
        {"displayed text is never cut", "m", display, std::string(2 * limit, 'a'), std::string(2 * limit, 'a'),
         std::string(2 * limit, 'a')},
    };
    for (const auto& c : cases) {
        const Field fields[] = {c.field("err", c.value)};
        const std::string text = format_text_line(noon, Level::error, target_ipc_client, c.message, fields, false);
        const std::string json = format_json_line(noon, Level::error, target_ipc_client, c.message, fields);
        EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name << ": one line";
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.name << ": no escape byte";
        const std::string message_text = c.message == forged ? forged_text : c.message;
        EXPECT_EQ(text, std::string(noon) + " ERROR tarnwheel_server::ipc_client: " + message_text + " err=" +
                            c.text_value + "\n")
            << c.name;
        EXPECT_TRUE(json.ends_with(",\"err\":\"" + c.json_value + "\"},\"target\":\"tarnwheel_server::ipc_client\"}\n"))
            << c.name << ": " << json;
    }
}

TEST(LogLine, ColourCodes) {
    const Field bind[] = {Field::display("bind", "127.0.0.1:9002")};
    EXPECT_EQ(format_text_line(noon, Level::info, target_main, "metrics endpoint listening", bind, true),
              "\x1b[2m2025-01-01T12:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtarnwheel_server:\x1b[0m "
              "metrics endpoint listening bind\x1b[2m=\x1b[0m127.0.0.1:9002\n");
    const struct {
        Level level;
        std::string_view code;
    } colours[] = {{Level::trace, "\x1b[35mTRACE"}, {Level::debug, "\x1b[34mDEBUG"}, {Level::info, "\x1b[32m INFO"},
                   {Level::warn, "\x1b[33m WARN"}, {Level::error, "\x1b[31mERROR"}};
    for (const auto& c : colours) {
        EXPECT_NE(format_text_line(noon, c.level, target_main, "m", {}, true).find(c.code), std::string::npos) << c.code;
    }
}

TEST(LogLine, Timestamps) {
    EXPECT_EQ(format_timestamp({1735732800, 0}), noon);
    EXPECT_EQ(format_timestamp({0, 999'999'999}), "1970-01-01T00:00:00.999999Z");
    EXPECT_EQ(format_timestamp({951782400 + 3661, 1000}), "2000-02-29T01:01:01.000001Z");
    EXPECT_EQ(format_timestamp({253402300800, 0}), "<unknown time>");  // year 10000
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
    const struct {
        std::string_view directives;
        Level level;
        std::string_view target;
        bool shown;
    } cases[] = {
        {"info", Level::info, target_ws_server, true},
        {"info", Level::debug, target_main, false},
        {"INFO", Level::info, "anything", true},
        {"warn,tarnwheel_server=debug", Level::debug, target_main, true},
        {"warn,tarnwheel_server=debug", Level::debug, target_ws_server, true},  // covers the sub-target
        {"warn,tarnwheel_server=debug", Level::debug, "tarnwheel_serverx", false},  // not a sub-target
        {"warn,tarnwheel_server=debug", Level::warn, "tarnwheel_serverx", true},
        {"tarnwheel_server=debug,tarnwheel_server::ws_server=error", Level::warn, target_ws_server, false},
        {"tarnwheel_server::ws_server=error,tarnwheel_server=debug", Level::warn, target_ws_server, false},
        {"tarnwheel_server::ws_server=error,tarnwheel_server=debug", Level::debug, target_ipc_client, true},
        {"tarnwheel_server=debug", Level::error, "other", false},  // no directive matches
        {"trace,tarnwheel_server=off", Level::error, target_main, false},
        {"debug,info", Level::debug, target_main, false},  // the later directive replaces the earlier
        {" , tarnwheel_server = trace ,, ", Level::trace, target_main, true},  // blanks and empty entries
        {"", Level::warn, target_main, false},  // no directive at all: ERROR only
        {"", Level::error, target_main, true},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.shown) << c.directives << " / " << c.target;
    }
}

TEST(LogFilter, InvalidDirectives) {
    const struct {
        std::string_view directive;
        std::string_view reason;
    } cases[] = {
        {"x=y", "unknown level \"y\" (expected trace, debug, info, warn, error or off)"},
        {"inof", "unknown level \"inof\" (expected trace, debug, info, warn, error or off)"},
        {"=debug", "empty target before \"=\""},
        {"x[span]=debug", "span and field selectors are not supported"},
    };
    for (const auto& c : cases) {
        auto strict = Filter::parse("info," + std::string(c.directive));
        ASSERT_FALSE(strict.has_value()) << c.directive;
        EXPECT_EQ(strict.error(), c.reason);

        std::ostringstream warnings;
        const Filter lenient = Filter::parse_lenient("info," + std::string(c.directive) + ",,", warnings);
        EXPECT_EQ(warnings.str(), "ignoring `" + std::string(c.directive) + "`: " + std::string(c.reason) + "\n");
        EXPECT_TRUE(lenient.enabled(Level::info, target_main));
        EXPECT_FALSE(lenient.enabled(Level::debug, target_main));
    }
    // Nothing valid left: ERROR only.
    std::ostringstream warnings;
    const Filter filter = Filter::parse_lenient("verbose", warnings);
    EXPECT_FALSE(filter.enabled(Level::warn, target_main));
    EXPECT_TRUE(filter.enabled(Level::error, target_main));
}

TEST(LogSettings, EnvironmentLevelFormatAndColour) {
    const struct {
        std::string_view name;
        std::string_view level;
        std::string_view format;
        const char* env_filter;
        const char* no_color;
        bool debug_shown;
        bool info_shown;
        bool warn_shown;
        bool json;
        bool colour;
        std::string_view warnings;
    } cases[] = {
        {"defaults", "info", "pretty", nullptr, nullptr, false, true, true, false, true, ""},
        {"variable beats level", "warn", "pretty", "debug", nullptr, true, true, true, false, true, ""},
        {"invalid variable ignored silently", "warn", "pretty", "debug,x=y", nullptr, false, false, true, false, true, ""},
        {"non-UTF-8 variable ignored", "warn", "pretty", "debug\xff", nullptr, false, false, true, false, true, ""},
        {"lenient level", "info,x=y", "pretty", nullptr, nullptr, false, true, true, false, true,
         "ignoring `x=y`: unknown level \"y\" (expected trace, debug, info, warn, error or off)\n"},
        {"json", "info", "json", nullptr, nullptr, false, true, true, true, true, ""},
        {"JSON is text", "info", "JSON", nullptr, nullptr, false, true, true, false, true, ""},
        {"text is text", "info", "text", nullptr, nullptr, false, true, true, false, true, ""},
        {"empty NO_COLOR keeps colour", "info", "pretty", nullptr, "", false, true, true, false, true, ""},
        {"NO_COLOR=1", "info", "pretty", nullptr, "1", false, true, true, false, false, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream warnings;
        const Settings settings = choose_settings(c.level, c.format, c.env_filter, c.no_color, warnings);
        EXPECT_EQ(settings.filter.enabled(Level::debug, target_ws_server), c.debug_shown) << c.name;
        EXPECT_EQ(settings.filter.enabled(Level::info, target_ws_server), c.info_shown) << c.name;
        EXPECT_EQ(settings.filter.enabled(Level::warn, target_ws_server), c.warn_shown) << c.name;
        EXPECT_EQ(settings.json, c.json) << c.name;
        EXPECT_EQ(settings.colour, c.colour) << c.name;
        EXPECT_EQ(warnings.str(), c.warnings) << c.name;
    }
}

// Installs the process-wide facility (once per process, so all of it in one test) with
// standard output redirected to a file.
TEST(LogInstall, WritesWholeFilteredLinesToStandardOutputOnce) {
    char path[] = "/tmp/tarnwheel-log-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);

    ::setenv("TARNWHEEL_LOG", "tarnwheel_server=info,tarnwheel_server::ipc_client=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(enabled(Level::error, target_main));  // nothing before installation
    install("warn", "json");
    EXPECT_THROW(
        {
            try {
                install("info", "pretty");
            } catch (const std::logic_error& error) {
                EXPECT_TRUE(std::string_view(error.what()).starts_with("Unable to install global subscriber"));
                throw;
            }
        },
        std::logic_error);

    EXPECT_TRUE(enabled(Level::info, target_main));
    EXPECT_FALSE(enabled(Level::debug, target_ws_server));
    EXPECT_TRUE(enabled(Level::debug, target_ipc_client));
    EXPECT_FALSE(enabled(Level::error, "other"));

    constexpr int threads = 4;
    constexpr int lines_per_thread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < lines_per_thread; ++i) {
                emit(Level::info, target_ws_server, "subscriber disconnected", {Field::string("reason", "lagged")});
                emit(Level::debug, target_ws_server, "subscriber send failed, closing", {Field::display("err", "x")});
            }
        });
    }
    for (auto& writer : writers) writer.join();
    emit(Level::debug, target_ipc_client, "translator IPC error, reconnecting", {Field::display("err", "early eof")});

    ASSERT_EQ(::dup2(saved_stdout, STDOUT_FILENO), STDOUT_FILENO);
    ::close(saved_stdout);
    ::unsetenv("TARNWHEEL_LOG");
    ::unsetenv("NO_COLOR");

    std::string written;
    char buffer[65536];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    ::unlink(path);

    std::istringstream lines(written);
    std::string line;
    int disconnected = 0;
    int ipc = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size() > 2 && line.front() == '{' && line.back() == '}', true) << line;
        const std::string tail = line.substr(line.find("\",\"level\""));
        if (tail == R"(","level":"INFO","fields":{"message":"subscriber disconnected","reason":"lagged"},"target":"tarnwheel_server::ws_server"})") {
            ++disconnected;
        } else if (tail == R"(","level":"DEBUG","fields":{"message":"translator IPC error, reconnecting","err":"early eof"},"target":"tarnwheel_server::ipc_client"})") {
            ++ipc;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(disconnected, threads * lines_per_thread);
    EXPECT_EQ(ipc, 1);
}

}  // namespace
}  // namespace tarnwheel::logging
