// The translator simulator as tests and benchmarks use it: its corpus is reproducible and
// valid, and `serve` writes well-formed frames and ends the stream cleanly.
#include "core/event_json.hpp"
#include "core/frame_reader.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::local::stream_protocol;
using test::Process;

// A fresh directory for one test, deleted with everything in it on destruction. Tests declare it
// before their Process objects, so it is destroyed after them and outlives the programs writing
// into it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "translator_sim_test.XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, hence the mutable local string, and
        // path copies the result before that string goes away.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines, but an empty line in the
// middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits for the simulator to exit before reading, so the file is complete. The check is EXPECT
// because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
std::string corpus(const TempDir& dir, const std::string& seed, const std::string& name) {
    Process sim({TRANSLATOR_SIM_BIN, "corpus", "--count", "300", "--seed", seed, "--out", (dir.path / name).string()});
    EXPECT_EQ(sim.wait(), 0) << sim.err();
    return read_file(dir.path / name);
}

TEST(TranslatorSimCorpus, IsReproducibleAndEveryEventDecodes) {
    TempDir dir;
    const std::string a = corpus(dir, "42", "a.jsonl");
    EXPECT_EQ(corpus(dir, "42", "b.jsonl"), a);
    EXPECT_NE(corpus(dir, "43", "c.jsonl"), a);

    const auto lines = lines_of(a);
    ASSERT_EQ(lines.size(), 300u);
    bool seen[3] = {};
    for (const auto& line : lines) {
        auto event = decode_event(line);
        ASSERT_TRUE(event) << event.error().message << "\n" << line;
        // Records are generated in the normalised form, so they read back byte for byte.
        EXPECT_EQ(encode_event(*event), line);
        // The kind serves as an index, so this relies on EventKind values lying between 0 and 2.
        seen[static_cast<int>(event->kind)] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "commit, identity and account events all occur";

    // One file per event holds the same events, without line ends.
    Process files({TRANSLATOR_SIM_BIN, "corpus", "--count", "300", "--seed", "42", "--out",
                   (dir.path / "files").string(), "--files"});
    ASSERT_EQ(files.wait(), 0) << files.err();
    std::vector<fs::path> paths(fs::directory_iterator(dir.path / "files"), fs::directory_iterator{});
    // Directory iteration has no defined order. Sorting by name lines file i up with line i only
    // if names sort as text in event order; unpadded numbers would put 10 before 2.
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), lines.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(read_file(paths[i]), lines[i]) << paths[i];
}

struct Received {
    std::vector<std::string> frames;
    bool clean_end = false;
    std::string error;
};

// Each read has three outcomes: a failed result is an error, a successful result holding nothing
// is the end of the stream, and otherwise the inner value is a payload. Received keeps the first
// two apart, so a test can tell a clean end from a broken one.
asio::awaitable<void> read_all(stream_protocol::socket& socket, Received& received) {
    FrameReader reader;
    for (;;) {
        FrameResult frame = co_await reader.read_frame(socket);
        if (!frame) {
            received.error = frame.error().message;
            co_return;
        }
        if (!*frame) {
            received.clean_end = true;
            co_return;
        }
        received.frames.push_back(std::move(**frame));
    }
}

// Connects as the server does (retrying while the simulator starts) and reads every frame.
Received receive_all(const std::string& socket_path) {
    asio::io_context ctx;
    stream_protocol::socket socket(ctx);
    // A leading '@' stands for a Linux abstract socket, whose real name starts with a NUL byte:
    // "@sim" becomes "\0sim", still four bytes long.
    const std::string address = socket_path[0] == '@' ? std::string(1, '\0') + socket_path.substr(1) : socket_path;
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // POSIX leaves a socket's state unspecified after a failed connect, so each attempt starts
        // with a new one. A thousand attempts 10 ms apart give the simulator at least ten seconds
        // to start listening.
        socket = stream_protocol::socket(ctx);
        socket.connect(address, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Received received;
    if (ec) {
        received.error = "connect: " + ec.message();
        return received;
    }
    asio::co_spawn(ctx, read_all(socket, received), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // If the time runs out, the frames so far are returned with clean_end false and error empty,
    // so callers must check clean_end as well as error.
    ctx.run_for(std::chrono::seconds(30));
    return received;
}

// Uses the system clock because the result is compared with timestamps made in another process.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(TranslatorSimServe, WritesCountFramesThenClosesCleanly) {
    TempDir dir;
    // The same checks run on a socket file and on an abstract name. The latter borrows the unique
    // directory name, as abstract names are shared beyond this directory and parallel runs could
    // otherwise collide.
    const std::string paths[] = {(dir.path / "sim.sock").string(), "@" + dir.path.filename().string()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::int64_t before = now_us();
        Process sim({TRANSLATOR_SIM_BIN, "serve", "--socket", path, "--count", "40", "--rate", "2000", "--seed", "5"});
        Received received = receive_all(path);
        const std::int64_t after = now_us();

        EXPECT_EQ(received.error, "");
        EXPECT_TRUE(received.clean_end);
        ASSERT_EQ(received.frames.size(), 40u);
        for (const auto& payload : received.frames) {
            auto event = decode_event(payload);
            ASSERT_TRUE(event) << event.error().message << "\n" << payload;
            EXPECT_GE(event->time_us, before);  // stamped when sent
            EXPECT_LE(event->time_us, after);
        }
        EXPECT_EQ(sim.wait(), 0);
        EXPECT_NE(sim.err().find("translator-sim listening on " + path + "\n"), std::string::npos) << sim.err();
        EXPECT_FALSE(fs::exists(dir.path / "sim.sock"));
    }
}

TEST(TranslatorSimServe, ReplaysTheLinesOfAFileInALoop) {
    TempDir dir;
    const std::string first = R"({"did":"did:example:a","time_us":1,"kind":"identity"})";
    const std::string second = R"({"did":"did:example:b","time_us":2,"kind":"account"})";
    // The temporary stream closes at the end of this statement, so the lines are on disk before
    // the simulator starts.
    std::ofstream(dir.path / "events.jsonl") << first << "\n\n" << second << "\n";

    const std::string path = (dir.path / "sim.sock").string();
    Process sim({TRANSLATOR_SIM_BIN, "serve", "--socket", path, "--count", "5", "--rate", "0", "--replay",
                 (dir.path / "events.jsonl").string()});
    Received received = receive_all(path);
    EXPECT_TRUE(received.clean_end) << received.error;
    // Five frames from two events wrap around twice. The blank line yields no frame, and the
    // time_us values 1 and 2 come back unchanged.
    EXPECT_EQ(received.frames, (std::vector<std::string>{first, second, first, second, first}));
    EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
}  // namespace tarnwheel
