/*
 * Checks how a log event becomes one text or JSON line, which events a filter lets through, and
 * how arguments and environment variables settle filter, format and colour. The formatting tests
 * pass a fixed timestamp and compare whole lines; JSON lines from peers' and libraries' texts are
 * also parsed by Python as an independent reader. Installing the facility works once per process,
 * which shapes the last two tests. The colour test runs this binary again as a child that
 * installs, logs one line and exits during static initialisation. The other test installs in the
 * test process itself, with standard output pointed at a file that is read back at the end.
 */
#include "server/logging/logging.hpp"

#include "core/limits.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel::logging {
namespace {

// The expected JSON lines spell this timestamp out instead of using the constant, so a change here
// means changing those literals too. The timestamp test ties it to 1735732800 seconds after the
// epoch.
constexpr std::string_view noon = "2025-01-01T12:00:00.000000Z";

// Drops colour sequences, which run from ESC to the letter m, and copies everything else. A
// coloured line can then be compared with its plain form.
std::string strip_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // Leaves i on the m, which the loop's increment steps over: in "\x1b[32m INFO" the
            // next character kept is the space before INFO.
            i = text.find('m', i);
        } else {
            out += text[i];
        }
    }
    return out;
}

// In text the level is right-aligned to five characters, hence two spaces before INFO and one
// before ERROR. A string field is quoted and its quotes are escaped, while a displayed one is
// written bare: task="a\"b..." but err=said "no". In JSON both become strings, and integers and
// booleans stay unquoted, up to the largest 64-bit value.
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
        // Without this check the comparison below would also pass if asking for colour did
        // nothing.
        EXPECT_NE(coloured, c.text);
        EXPECT_EQ(strip_escapes(coloured), c.text);
    }
}

// Python's strict JSON reader on each line: the object's keys, then each value of "fields" (a
// text as the hexadecimal bytes of its UTF-8, anything else as JSON), or the reader's error.
std::vector<std::string> read_back_with_python(const std::vector<std::string>& lines) {
    // mkstemp overwrites the six X's with the name it picks, so the path has to be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/tarnwheel-json-lines-XXXXXX";
    const int file = ::mkstemp(path);
    // An empty result makes the callers' check on the number of results fail, so a missing file is
    // not mistaken for success.
    if (file < 0) return {};
    for (const std::string& line : lines) {
        if (::write(file, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    ::close(file);
    // The script stands in single quotes for the shell, so its Python uses double quotes only. It
    // reads bytes, which leaves the UTF-8 decoding to json.loads. Each input line prints one
    // output line, with "error" first when parsing fails, so results keep the order of the lines.
    // Hexadecimal text cannot contain a space or a newline that would blur the output.
    const std::string command =
        "/usr/bin/python3 -c '"
        "import json, sys\n"
        "for line in sys.stdin.buffer:\n"
        "    try:\n"
        "        o = json.loads(line)\n"
        "        print(\",\".join(o), *(v.encode().hex() if isinstance(v, str) else json.dumps(v)"
        " for v in o[\"fields\"].values()))\n"
        "    except Exception as e:\n"
        "        print(\"error\", repr(e))\n"
        "' < " + std::string(path);
    std::vector<std::string> results;
    if (FILE* python = ::popen(command.c_str(), "r")) {
        std::string out;
        char buffer[4096];
        // Reads up to end of file before pclose, so that Python can finish writing and no result
        // is lost.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, python)) > 0;) out.append(buffer, n);
        ::pclose(python);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) results.push_back(line);
    }
    ::unlink(path);
    return results;
}

// Gives lower-case digits, two for each byte, to match what Python's bytes.hex() prints: the euro
// sign becomes e282ac.
std::string hex(std::string_view bytes) {
    std::string out;
    // The bytes are taken as unsigned because plain char may be signed: 0xE2 would then be
    // negative and the shift would give an index before the start of digits.
    for (const unsigned char byte : bytes) {
        constexpr char digits[] = "0123456789abcdef";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// True when the line holds none of the characters that must be escaped, and only UTF-8.
bool holds_no_raw_control(std::string_view line) {
    // Steps by whole characters, not bytes, since a continuation byte such as the 0x80 in a longer
    // sequence is no control character by itself.
    for (std::size_t at = 0; at < line.size();) {
        const Utf8Sequence sequence = utf8_sequence_at(line, at);
        const char32_t c = sequence.code_point;
        // The ranges are C0, DEL with C1, the line and paragraph separators with the bidirectional
        // embeddings and overrides, and the bidirectional isolates. A newline is accepted because
        // each log line ends in one; a newline in the wrong place is caught by the callers'
        // comparison of the whole line.
        if (!sequence.valid || (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069)) {
            return false;
        }
        at += sequence.length;
    }
    return true;
}

// What a peer or a library put in the message or in a value of any kind cannot start a line of
// its own, reach a terminal, reorder the line or make a JSON line invalid; everything else,
// non-ASCII text and the program's own texts included, passes unchanged.
TEST(LogLine, OneRuleEscapesTheMessageAndEveryValueInBothFormats) {
    const std::string esc5000(5000, '\x1b');
    std::string esc5000_text, esc5000_json;
    // Both spellings of ESC take six characters, so 5,000 input bytes grow to 30,000 in either
    // format.
    for (int i = 0; i < 5000; ++i) esc5000_text += "\\u{1b}", esc5000_json += "\\u001b";
    const struct {
        std::string_view name;
        // A std::string can hold a NUL. The C0 case passes its length of 6 explicitly, since a
        // bare literal would end at the leading \0.
        std::string input;
        std::string text;     // in a text line
        std::string json;     // inside a JSON string
        // Equal to the input except for invalid UTF-8, where the replacement characters have
        // already taken the place of the bad bytes and the original bytes cannot come back.
        std::string decoded;  // what a JSON reader gets back
    } cases[] = {
        {"5,000 ESC bytes", esc5000, esc5000_text, esc5000_json, esc5000},
        {"a forged line and a screen clear", "x\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\x1b[2J\r",
         "x\\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\\u{1b}[2J\\r",
         "x\\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\\u001b[2J\\r",
         "x\n2025-01-01T12:00:00.000000Z  INFO tarnwheel_server: forged\x1b[2J\r"},
        {"C0 controls", std::string("\0\x01\t\b\f\x1f", 6), "\\0\\u{1}\\t\\u{8}\\u{c}\\u{1f}",
         "\\u0000\\u0001\\t\\b\\f\\u001f", std::string("\0\x01\t\b\f\x1f", 6)},
        {"DEL", "a\x7f" "b", "a\\u{7f}b", "a\\u007fb", "a\x7f" "b"},
        {"U+009B, a terminal's CSI, and the other ends of C1", "\u0080\u009b31m\u009f", "\\u{80}\\u{9b}31m\\u{9f}",
         "\\u0080\\u009b31m\\u009f", "\u0080\u009b31m\u009f"},
        {"U+202E right-to-left override", "abc\u202edef", "abc\\u{202e}def", "abc\\u202edef", "abc\u202edef"},
        {"every bidirectional control", "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069",
         "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"},
        {"U+2028 and U+2029", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c", "a\\u2028b\\u2029c", "a\u2028b\u2029c"},
        // The neighbours of the escaped ranges, the em dash of the program's own texts, and
        // characters of two, three and four bytes.
        {"valid non-ASCII passes unchanged", "\u00a0\u00e9\u2014\u2027\u202f\u2065\u206a\u20ac \U0001d11e \u65e5\u672c",
         "\u00a0\u00e9\u2014\u2027\u202f\u2065\u206a\u20ac \U0001d11e \u65e5\u672c",
         "\u00a0\u00e9\u2014\u2027\u202f\u2065\u206a\u20ac \U0001d11e \u65e5\u672c",
         "\u00a0\u00e9\u2014\u2027\u202f\u2065\u206a\u20ac \U0001d11e \u65e5\u672c"},
        // One U+FFFD per maximal ill-formed sequence: a byte that never starts a character, an
        // overlong form, a surrogate, a lone byte 0x9B (CSI in an 8-bit terminal), a cut character.
        {"invalid UTF-8", "a\xff" "b\xc0\xaf" "c\xed\xa0\x80" "d\x9b" "e\xe2\x82",
         "a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffde\ufffd", "a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffde\ufffd",
         "a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffde\ufffd"},
    };
    std::vector<std::string> json_lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shorter than the limit, the value from a peer is written whole like the others.
        const std::string peer = c.input.size() < 200 ? c.input : "p";
        // Only the case of 5,000 ESC bytes reaches 200 and has its peer value replaced by "p".
        // Cutting long values has a test of its own below.
        const std::string peer_text = c.input.size() < 200 ? c.text : "p";
        const std::string peer_json = c.input.size() < 200 ? c.json : "p";
        // The same input goes through the message, a displayed field, a string field and an
        // untrusted one, so a path that skips the escaping shows up as a difference in its own
        // place on the line.
        const Field fields[] = {Field::display("err", c.input), Field::string("task", c.input),
                                Field::untrusted("peer", peer)};
        const std::string text = format_text_line(noon, Level::error, target_ipc_client, c.input, fields, false);
        // One expected text serves both the bare and the quoted field because no input contains a
        // quote. A string field would escape it and a displayed field would not.
        EXPECT_EQ(text, std::string(noon) + " ERROR tarnwheel_server::ipc_client: " + c.text + " err=" + c.text +
                            " task=\"" + c.text + "\" peer=" + peer_text + "\n");
        EXPECT_TRUE(holds_no_raw_control(text));
        // The inputs' own ESC bytes are spelled out by now, so the colour codes are the only
        // sequences left to strip and the plain line must come back exactly.
        EXPECT_EQ(strip_escapes(format_text_line(noon, Level::error, target_ipc_client, c.input, fields, true)), text);

        const std::string json = format_json_line(noon, Level::error, target_ipc_client, c.input, fields);
        EXPECT_EQ(json, R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"ERROR","fields":{"message":")" +
                            c.json + R"(","err":")" + c.json + R"(","task":")" + c.json + R"(","peer":")" + peer_json +
                            R"("},"target":"tarnwheel_server::ipc_client"})" "\n");
        EXPECT_TRUE(holds_no_raw_control(json));
        // Lines are collected so that Python is started once for the whole table and not for each
        // case.
        json_lines.push_back(json);
    }
    const auto read_back = read_back_with_python(json_lines);
    // An assertion, because the loop below indexes cases by the position of the result. A Python
    // run that fails gives no results and stops here.
    ASSERT_EQ(read_back.size(), std::size(cases));
    for (std::size_t i = 0; i < read_back.size(); ++i) {
        const auto& c = cases[i];
        const std::string decoded = hex(c.decoded);
        const std::string peer = c.input.size() < 200 ? decoded : hex("p");
        // The expected line is the order of the object's keys, followed by the values of message,
        // err, task and peer. The first three carry the same input.
        EXPECT_EQ(read_back[i], "timestamp,level,fields,target " + decoded + " " + decoded + " " + decoded + " " + peer)
            << c.name;
    }
}

// A value from a peer is cut after escaping: whatever its bytes, it adds at most the limit and
// the marker to the line, which stays far below 2 KiB, in both formats; the cut falls between
// characters and between escapes.
TEST(LogLine, UntrustedValuesAreCutAfterEscaping) {
    // The cut counts written as literals below hold for a limit of 1024 bytes, with 512 for each
    // end. Another limit needs new numbers there, even though the surrounding strings are computed
    // from it.
    const std::size_t limit = limits::log_untrusted_value_bytes;
    const std::size_t half = limit / 2;
    // Builds what one end holds after escaping: half / 2, or 256, newlines at two bytes each fill
    // exactly 512 bytes.
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out.append(piece);
        return out;
    };
    // A two-byte character where the head ends and a three-byte one where the tail begins:
    // both cuts move to the next character boundary outwards from the middle.
    const std::string straddling = std::string(half - 1, 'a') + "\u00e9" + std::string(74, 'c') + "\u20ac" +
                                   std::string(half - 2, 'd');
    // The marker counts bytes of the original value, not of its escaped form. Of 5,000 ESC bytes
    // each end keeps 85, so 5000 - 170 = 4830 are cut. For U+202E a text line keeps 128 characters
    // of three bytes, so 15000 - 384 = 14616 are cut, while JSON keeps 170 and cuts 14490.
    const struct {
        std::string_view name;
        std::string value;
        std::string text;  // after "err="
        std::string json;  // inside the JSON string
    } cases[] = {
        {"at the limit", std::string(limit, 'a'), std::string(limit, 'a'), std::string(limit, 'a')},
        {"one past", std::string(half + 1, 'a') + std::string(half, 'b'),
         std::string(half, 'a') + "[...1 bytes cut...]" + std::string(half, 'b'),
         std::string(half, 'a') + "[...1 bytes cut...]" + std::string(half, 'b')},
        {"escapes count", std::string(half + 1, '\n'), repeat("\\n", half / 2) + "[...1 bytes cut...]" + repeat("\\n", half / 2),
         repeat("\\n", half / 2) + "[...1 bytes cut...]" + repeat("\\n", half / 2)},
        {"a decode error", std::string(4000, 'a') + "\n at line 1 column 4012",
         std::string(half, 'a') + "[...3000 bytes cut...]" + std::string(half - 24, 'a') + "\\n at line 1 column 4012",
         std::string(half, 'a') + "[...3000 bytes cut...]" + std::string(half - 24, 'a') + "\\n at line 1 column 4012"},
        {"between characters", straddling,
         std::string(half - 1, 'a') + "[...79 bytes cut...]" + std::string(half - 2, 'd'),
         std::string(half - 1, 'a') + "[...79 bytes cut...]" + std::string(half - 2, 'd')},
        // 85 escapes of six bytes fill 510 of the 512 bytes of each end.
        {"5,000 ESC bytes", std::string(5000, '\x1b'), repeat("\\u{1b}", 85) + "[...4830 bytes cut...]" + repeat("\\u{1b}", 85),
         repeat("\\u001b", 85) + "[...4830 bytes cut...]" + repeat("\\u001b", 85)},
        // Eight bytes in a text line, six in JSON: the ends hold different numbers of them.
        {"5,000 U+202E", repeat("\u202e", 5000), repeat("\\u{202e}", 64) + "[...14616 bytes cut...]" + repeat("\\u{202e}", 64),
         repeat("\\u202e", 85) + "[...14490 bytes cut...]" + repeat("\\u202e", 85)},
        {"5,000 bytes that are not UTF-8", std::string(5000, '\xff'),
         repeat("\ufffd", 170) + "[...4660 bytes cut...]" + repeat("\ufffd", 170),
         repeat("\ufffd", 170) + "[...4660 bytes cut...]" + repeat("\ufffd", 170)},
        {"displayed text is never cut", std::string(2 * limit, 'a'), std::string(2 * limit, 'a'), std::string(2 * limit, 'a')},
    };
    std::vector<std::string> json_lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case is picked out by its name, here and at the size check below, so renaming
        // it means changing all three places. It shows that the limit belongs to untrusted fields:
        // the same kind of long text in a displayed field stays whole.
        const Field fields[] = {c.name == "displayed text is never cut" ? Field::display("err", c.value)
                                                                        : Field::untrusted("err", c.value)};
        const std::string text = format_text_line(noon, Level::error, target_ipc_client, "m", fields, false);
        EXPECT_EQ(text, std::string(noon) + " ERROR tarnwheel_server::ipc_client: m err=" + c.text + "\n");
        const std::string json = format_json_line(noon, Level::error, target_ipc_client, "m", fields);
        EXPECT_EQ(json, R"({"timestamp":"2025-01-01T12:00:00.000000Z","level":"ERROR","fields":{"message":"m","err":")" +
                            c.json + R"("},"target":"tarnwheel_server::ipc_client"})" "\n");
        // The displayed value alone is 2048 bytes long, so the bound cannot hold for that case.
        if (c.name != "displayed text is never cut") {
            EXPECT_LT(text.size(), 2048u);
            EXPECT_LT(json.size(), 2048u);
        }
        json_lines.push_back(json);
    }
    const auto read_back = read_back_with_python(json_lines);
    ASSERT_EQ(read_back.size(), json_lines.size());
    // The values were compared above, so it is enough that each line parses and has its keys in
    // order. A line Python rejects gives a result starting with "error" instead.
    for (const std::string& result : read_back) {
        EXPECT_TRUE(result.starts_with("timestamp,level,fields,target ")) << result;
    }
}

TEST(LogLine, ColourCodes) {
    const Field bind[] = {Field::display("bind", "127.0.0.1:9002")};
    // The timestamp, the target with its colon and the equals sign are faint (code 2), and each
    // coloured part is closed by a reset (code 0). The message, the field name and the value keep
    // the terminal's own colour.
    EXPECT_EQ(format_text_line(noon, Level::info, target_main, "metrics endpoint listening", bind, true),
              "\x1b[2m2025-01-01T12:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtarnwheel_server:\x1b[0m "
              "metrics endpoint listening bind\x1b[2m=\x1b[0m127.0.0.1:9002\n");
    const struct {
        Level level;
        std::string_view code;
    } colours[] = {{Level::trace, "\x1b[35mTRACE"}, {Level::debug, "\x1b[34mDEBUG"}, {Level::info, "\x1b[32m INFO"},
                   {Level::warn, "\x1b[33m WARN"}, {Level::error, "\x1b[31mERROR"}};
    // Looks only for the level's code and name. The padding space of INFO and WARN lies inside the
    // coloured part, so it comes after the code.
    for (const auto& c : colours) {
        EXPECT_NE(format_text_line(noon, c.level, target_main, "m", {}, true).find(c.code), std::string::npos) << c.code;
    }
}

TEST(LogLine, Timestamps) {
    EXPECT_EQ(format_timestamp({1735732800, 0}), noon);
    // Nanoseconds are cut to microseconds, not rounded: rounding 999,999,999 would carry into the
    // next second.
    EXPECT_EQ(format_timestamp({0, 999'999'999}), "1970-01-01T00:00:00.999999Z");
    // 951782400 is midnight on the leap day of 2000, a century year that does have one. The added
    // 3661 seconds are one hour, one minute and one second, and 1000 nanoseconds are one
    // microsecond.
    EXPECT_EQ(format_timestamp({951782400 + 3661, 1000}), "2000-02-29T01:01:01.000001Z");
    EXPECT_EQ(format_timestamp({253402300800, 0}), "<unknown time>");  // year 10000
}

// The directive with the longest matching target decides, whatever its position in the list, and a
// target covers its sub-targets only at a "::" boundary. A bare level applies to all targets. When
// directives are given but none matches, even ERROR is hidden, whereas an empty list still shows
// ERROR.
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
        // Has to stop the test on failure, because the filter is dereferenced on the next line.
        ASSERT_TRUE(filter.has_value()) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.shown) << c.directives << " / " << c.target;
    }
}

// The same bad directive is given to both parsers after a valid "info". The strict one rejects the
// whole list and returns the reason, while the lenient one drops the bad entry, writes a warning
// and keeps the rest.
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
        // The two commas at the end add empty entries, which must not produce warnings: the text
        // compared below is exactly one line.
        const Filter lenient = Filter::parse_lenient("info," + std::string(c.directive) + ",,", warnings);
        EXPECT_EQ(warnings.str(), "ignoring `" + std::string(c.directive) + "`: " + std::string(c.reason) + "\n");
        EXPECT_TRUE(lenient.enabled(Level::info, target_main));
        // Shows that the rejected entry had no effect at all. "=debug", for example, must not be
        // taken as a bare debug level.
        EXPECT_FALSE(lenient.enabled(Level::debug, target_main));
    }
    // Nothing valid left: ERROR only.
    std::ostringstream warnings;
    const Filter filter = Filter::parse_lenient("verbose", warnings);
    EXPECT_FALSE(filter.enabled(Level::warn, target_main));
    EXPECT_TRUE(filter.enabled(Level::error, target_main));
}

// The variable is parsed strictly and replaces the level argument only when all of it is valid.
// "debug,x=y" in the variable is dropped without a warning and the argument "warn" applies, while
// "info,x=y" as the argument keeps its valid part and warns. Only the exact word "json" selects
// JSON; "JSON" gives text.
TEST(LogSettings, EnvironmentLevelFormatAndColour) {
    const struct {
        std::string_view name;
        std::string_view level;
        std::string_view format;
        Environment environment;
        // Three probes at neighbouring levels show where the threshold lies: for "warn" they are
        // false, false, true.
        bool debug_shown;
        bool info_shown;
        bool warn_shown;
        bool json;
        bool colour;
        std::string_view warnings;
    } cases[] = {
        {"defaults", "info", "pretty", {}, false, true, true, false, false, ""},
        {"variable beats level", "warn", "pretty", {.log = "debug"}, true, true, true, false, false, ""},
        {"invalid variable ignored silently", "warn", "pretty", {.log = "debug,x=y"}, false, false, true, false, false, ""},
        {"non-UTF-8 variable ignored", "warn", "pretty", {.log = "debug\xff"}, false, false, true, false, false, ""},
        {"lenient level", "info,x=y", "pretty", {}, false, true, true, false, false,
         "ignoring `x=y`: unknown level \"y\" (expected trace, debug, info, warn, error or off)\n"},
        {"json", "info", "json", {}, false, true, true, true, false, ""},
        {"JSON is text", "info", "JSON", {}, false, true, true, false, false, ""},
        {"text is text", "info", "text", {}, false, true, true, false, false, ""},
        {"terminal", "info", "pretty", {.terminal = true}, false, true, true, false, true, ""},
        {"terminal, NO_COLOR=1", "info", "pretty", {.no_color = "1", .terminal = true}, false, true, true, false, false, ""},
        {"pipe, CLICOLOR_FORCE=1", "info", "pretty", {.clicolor_force = "1"}, false, true, true, false, true, ""},
    };
    for (const auto& c : cases) {
        // A new stream for each case, so the comparison also proves that cases expecting no
        // warning wrote none.
        std::ostringstream warnings;
        const Settings settings = choose_settings(c.level, c.format, c.environment, warnings);
        EXPECT_EQ(settings.filter.enabled(Level::debug, target_ws_server), c.debug_shown) << c.name;
        EXPECT_EQ(settings.filter.enabled(Level::info, target_ws_server), c.info_shown) << c.name;
        EXPECT_EQ(settings.filter.enabled(Level::warn, target_ws_server), c.warn_shown) << c.name;
        EXPECT_EQ(settings.json, c.json) << c.name;
        EXPECT_EQ(settings.colour, c.colour) << c.name;
        EXPECT_EQ(warnings.str(), c.warnings) << c.name;
    }
}

TEST(LogSettings, ColourOnlyOnATerminalUnlessForcedAndNoColorWins) {
    const struct {
        bool terminal;
        // A null pointer stands for an unset variable and "" for one set to nothing. Both give the
        // same result in this table, but they take different inputs through choose_colour.
        const char* no_color;
        const char* clicolor_force;
        bool colour;
    } cases[] = {
        {true, nullptr, nullptr, true},
        {false, nullptr, nullptr, false},
        // NO_COLOR: any non-empty value turns colour off; an empty one counts as unset.
        {true, "1", nullptr, false},
        {true, "0", nullptr, false},
        {true, "", nullptr, true},
        {false, "", nullptr, false},
        // CLICOLOR_FORCE: set to anything but "" or "0", colour into a pipe too.
        {false, nullptr, "1", true},
        {false, nullptr, "yes", true},
        {false, nullptr, "0", false},
        {false, nullptr, "", false},
        {true, nullptr, "0", true},  // "0" does not force colour off on a terminal
        // NO_COLOR wins over CLICOLOR_FORCE.
        {false, "1", "1", false},
        {true, "1", "1", false},
        {false, "", "1", true},
    };
    for (const auto& c : cases) {
        // The message prints "(unset)" for a null pointer, so a failure tells a missing variable
        // from an empty one.
        EXPECT_EQ(choose_colour(c.terminal, c.no_color, c.clicolor_force), c.colour)
            << "terminal=" << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
            << " CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "(unset)");
    }
}

// The colour test below runs this binary again with this variable set: the child installs
// logging, as the server does, logs one line to its standard output and exits before any test.
constexpr const char* child_variable = "TARNWHEEL_LOGGING_TEST_CHILD";
// Runs during static initialisation, before main and so before gtest starts. In the normal process
// the variable is missing and the value is false. In the child the initialiser never returns:
// _Exit ends the process without running destructors or exit handlers, so the line must already
// have been written when emit returns.
const bool is_child = [] {
    if (std::getenv(child_variable) == nullptr) return false;
    install("info", "text");
    emit(Level::warn, target_main, "child line");
    std::_Exit(0);
}();

// Everything `fd` yields until end of file, or EIO once a pseudo-terminal's other side is closed.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        // Anything but 1 ends the reading, be it ten seconds without data or an error in poll
        // itself; the text read so far is still returned.
        if (::poll(&ready, 1, 10'000) != 1) break;  // bounded: a child that hangs fails the test
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives. Treating that as the end would
        // cut the child's output short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the child with only the given variables (none inherited, so the caller's NO_COLOR does
// not count) and standard output on a pipe or on a pseudo-terminal; returns what it wrote.
std::string run_child(bool on_terminal, std::vector<std::string> variables) {
    // Must come before the pointers are taken below: adding a string may move the others and leave
    // envp pointing at freed memory. The vector is passed by value, so the caller's list does not
    // change.
    variables.push_back(std::string(child_variable) + "=1");
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    // execve finds the end of the environment, like that of argv, by a null pointer.
    envp.push_back(nullptr);
    // After the fork this link still names the test binary, because the child runs the same
    // program until execve replaces it.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    int parent_end = -1;
    pid_t pid;
    if (on_terminal) {
        // forkpty makes the new pseudo-terminal the child's standard input, output and error, so
        // the child sees a terminal, and gives the parent the other side to read.
        pid = ::forkpty(&parent_end, nullptr, nullptr, nullptr);
    } else {
        int ends[2];
        // The text returned here, like "fork failed" below, lacks the child's log line, so the
        // caller's search for that line fails and prints it.
        if (::pipe(ends) != 0) return "pipe failed";
        pid = ::fork();
        // The child puts the write end in place of its standard output and closes both originals.
        // The parent closes its copy of the write end as well, since otherwise the pipe would
        // never report end of file and read_all would wait for its timeout.
        if (pid == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
        } else {
            ::close(ends[1]);
            parent_end = ends[0];
        }
    }
    if (pid == 0) {
        ::execve(self, argv, envp.data());
        // Reached only if execve fails. _Exit keeps the copied process from running the parent's
        // exit handlers or the rest of the tests, and the status 127 fails the check below.
        std::_Exit(127);
    }
    if (pid < 0) return "fork failed";
    // Reads before waiting, because a child blocked on a full pipe or terminal buffer could not
    // exit.
    std::string written = read_all(parent_end);
    ::close(parent_end);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return written;
}

TEST(LogInstall, ColoursTextLinesOnATerminalOnly) {
    ASSERT_FALSE(is_child);
    const struct {
        bool on_terminal;
        std::vector<std::string> variables;
        bool colour;
    } cases[] = {
        {false, {}, false},
        {true, {}, true},
        {false, {"CLICOLOR_FORCE=1"}, true},
        {true, {"NO_COLOR=1"}, false},
        {false, {"NO_COLOR=1", "CLICOLOR_FORCE=1"}, false},
    };
    for (const auto& c : cases) {
        const std::string written = run_child(c.on_terminal, c.variables);
        // Describes the case and adds the raw output, so a failure shows what the child really
        // wrote.
        std::string what = c.on_terminal ? "terminal" : "pipe";
        for (const auto& variable : c.variables) what += " " + variable;
        what += ": " + written;
        // The codes are stripped first because in a coloured line they stand between WARN and the
        // target. A search is used instead of equality since the timestamp changes with each run
        // and a terminal turns the final newline into a carriage return and a newline.
        EXPECT_NE(strip_escapes(written).find(" WARN tarnwheel_server: child line"), std::string::npos) << what;
        EXPECT_EQ(written.find('\x1b') != std::string::npos, c.colour) << what;
    }
}

// Installs the process-wide facility (once per process, so all of it in one test) with
// standard output redirected to a file.
TEST(LogInstall, WritesWholeFilteredLinesToStandardOutputOnce) {
    char path[] = "/tmp/tarnwheel-log-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    // Output still buffered from gtest would otherwise be flushed into the file after the switch
    // and be read back as log lines.
    std::fflush(stdout);
    // Keeps the real standard output so it can be restored. Until then, whatever the test
    // framework prints goes to the file as well.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);

    ::setenv("TARNWHEEL_LOG", "tarnwheel_server=info,tarnwheel_server::ipc_client=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(enabled(Level::error, target_main));  // nothing before installation
    // The environment is set before this call because installation reads it. The variable takes
    // precedence over "warn", which is why INFO is enabled for the main target below.
    install("warn", "json");
    EXPECT_THROW(
        {
            try {
                install("info", "pretty");
            } catch (const std::logic_error& error) {
                EXPECT_TRUE(std::string_view(error.what()).starts_with("Unable to install global subscriber"));
                // The inner handler checks the message and throws again, so that EXPECT_THROW
                // still sees the exception and its type.
                throw;
            }
        },
        std::logic_error);

    EXPECT_TRUE(enabled(Level::info, target_main));
    // The ws_server target has no directive of its own and falls under tarnwheel_server=info,
    // while ipc_client has its own at debug. "other" matches no directive, so not even ERROR
    // passes.
    EXPECT_FALSE(enabled(Level::debug, target_ws_server));
    EXPECT_TRUE(enabled(Level::debug, target_ipc_client));
    EXPECT_FALSE(enabled(Level::error, "other"));

    constexpr int threads = 4;
    constexpr int lines_per_thread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The lambda needs no capture, since lines_per_thread is a compile-time constant.
        writers.emplace_back([] {
            for (int i = 0; i < lines_per_thread; ++i) {
                emit(Level::info, target_ws_server, "subscriber disconnected", {Field::string("reason", "lagged")});
                // Filtered out by the info level. If one got through, the reading loop below would
                // report it as an unexpected line.
                emit(Level::debug, target_ws_server, "subscriber send failed, closing", {Field::display("err", "x")});
            }
        });
    }
    // All writers must be done before standard output is restored; later lines would miss the file
    // and make the count wrong.
    for (auto& writer : writers) writer.join();
    emit(Level::debug, target_ipc_client, "translator IPC error, reconnecting", {Field::display("err", "early eof")});

    ASSERT_EQ(::dup2(saved_stdout, STDOUT_FILENO), STDOUT_FILENO);
    ::close(saved_stdout);
    ::unsetenv("TARNWHEEL_LOG");
    ::unsetenv("NO_COLOR");

    std::string written;
    // The file is read through the descriptor it was written with. The duplicate on standard
    // output shares its offset, which now stands at the end, so it has to go back to the start
    // first.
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
        // Lines from several threads must not mix. A line broken by another would lack its opening
        // or closing brace here, or differ from both exact texts below.
        ASSERT_EQ(line.size() > 2 && line.front() == '{' && line.back() == '}', true) << line;
        // The timestamp differs from line to line, so the comparison starts at the quote that
        // closes it. If that part is missing, substr throws and the test fails.
        const std::string tail = line.substr(line.find("\",\"level\""));
        if (tail == R"(","level":"INFO","fields":{"message":"subscriber disconnected","reason":"lagged"},"target":"tarnwheel_server::ws_server"})") {
            ++disconnected;
        } else if (tail == R"(","level":"DEBUG","fields":{"message":"translator IPC error, reconnecting","err":"early eof"},"target":"tarnwheel_server::ipc_client"})") {
            ++ipc;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    // Four threads with 500 lines each must give exactly 2000, so a lost or doubled line is
    // noticed.
    EXPECT_EQ(disconnected, threads * lines_per_thread);
    EXPECT_EQ(ipc, 1);
}

}  // namespace
}  // namespace tarnwheel::logging
