/*
 * Packs a HandoverState into one block of bytes, carries it through an anonymous memory file, and
 * unpacks and checks it on the other side. encode_state() writes the fields through Writer and
 * wraps them in a head and a checksum, and write_state_file() puts the result behind an
 * inheritable descriptor. In the next process read_handover() reads that file to its end, and
 * decode_state() checks the wrapping first and then pulls the fields out through Reader in the
 * order they were written. Only then are the descriptors named in the state probed. Failures come
 * back as text, and no partly decoded state is returned.
 */
#include "server/upgrade/handover_state.hpp"

#include "core/event_json.hpp"
#include "server/websocket/server_frames.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

namespace tarnwheel {
namespace {

// "tarnwheel-handover" in eight bytes, then the format's version: a process refuses a state it
// does not know the layout of rather than misread it.
constexpr std::string_view magic = "TWHANDOV";
constexpr std::uint32_t format_version = 1;
// 8 + 4 + 8 = 20 bytes, so a body of 100 bytes makes a block of 20 + 100 + 8 = 128.
constexpr std::size_t head_size = magic.size() + 4 + 8;  // magic, version, body length
constexpr std::size_t checksum_size = 8;

// FNV-1a over the body: catches a damaged or half-written state, not an adversary (the state
// comes from this same process image's predecessor, through an inherited descriptor).
std::uint64_t checksum(std::string_view bytes) {
    // The arithmetic wraps modulo 2^64 by design. The cast to unsigned char keeps a byte such as
    // 0xFF from being sign-extended and flipping the upper bits of the hash.
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3;
    return hash;
}

// Appends fields back to back with no tags or padding, so the order of the calls is the format,
// and a reader has to make the matching calls in the same order.
class Writer {
public:
    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void text(std::string_view value) {
        u32(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    template <class Range>
    void texts(const Range& values) {
        // The count goes first, then each entry with its own length: {"ab", "c"} takes 4 + (4 + 2)
        // + (4 + 1) = 15 bytes.
        u32(static_cast<std::uint32_t>(values.size()));
        for (const auto& value : values) text(value);
    }
    // Moves the buffer out, so it is the last call on a Writer.
    std::string take() { return std::move(out_); }

private:
    void little_endian(std::uint64_t value, int bytes) {
        // Lowest byte first, whatever the machine's own order: 258 as four bytes is 2, 1, 0, 0.
        for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
    }
    std::string out_;
};

// Reads what Writer wrote; once a read runs past the end every later one fails too.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool ok() const noexcept { return ok_; }
    bool at_end() const noexcept { return in_.empty(); }

    std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    std::uint64_t u64() { return little_endian(8); }
    std::string text() {
        const std::uint32_t size = u32();
        // The length is compared with what is left before anything is allocated, so a damaged
        // length cannot ask for gigabytes.
        if (!ok_ || size > in_.size()) return fail(), std::string{};
        std::string value{in_.substr(0, size)};
        in_.remove_prefix(size);
        return value;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> values;
        // Testing ok_ on each turn ends the loop at the first failed read, even if the count
        // claims billions of entries.
        for (std::uint32_t count = u32(); ok_ && count != 0; --count) values.push_back(text());
        return values;
    }

private:
    // Emptying the input is what makes later reads fail, since each needs at least one byte. It
    // also makes at_end() true, so at_end() means nothing unless ok() holds as well.
    void fail() { ok_ = false, in_ = {}; }
    std::uint64_t little_endian(std::size_t bytes) {
        if (in_.size() < bytes) return fail(), 0;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
        in_.remove_prefix(bytes);
        return value;
    }

    std::string_view in_;
    bool ok_ = true;
};

// Builds the comma-separated form handed to TextSet::from_list: {"a", "b"} gives "a,b", and no
// entries give an empty string. An entry holding a comma could not be told from two entries
// afterwards.
std::string joined(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& entry : entries) list += (list.empty() ? "" : ",") + entry;
    return list;
}

// A descriptor the state names: open, a socket, of the family and role it is handed over for.
std::optional<std::string> check_descriptor(int fd, std::string_view what, bool listening, bool local) {
    // Two calls a descriptor: there may be many thousands, and they all count in the pause.
    const auto option = [fd](int name) -> std::optional<int> {
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return std::nullopt;
        return value;
    };
    // Built before the socket calls, so that nothing comes between a failing getsockopt and the
    // reading of errno below.
    const std::string name = std::string{what} + " descriptor " + std::to_string(fd);
    const auto domain = option(SO_DOMAIN);
    if (!domain && (fd < 0 || errno == EBADF)) return name + " is not open";
    if (!domain && errno == ENOTSOCK) return name + " is not a socket";
    // Skipped when the first call failed, so errno still tells of that failure in the message that
    // follows.
    const auto accepting = domain ? option(SO_ACCEPTCONN) : std::nullopt;
    if (!accepting) return name + ": " + std::strerror(errno);
    const bool is_local = *domain == AF_UNIX;
    const bool is_ip = *domain == AF_INET || *domain == AF_INET6;
    // Family and role must both fit: a Unix socket named as a subscriber is refused, and so is a
    // listening TCP socket, because a subscriber has to be a connected one.
    if ((local && !is_local) || (!local && !is_ip) || (*accepting != 0) != listening) {
        return name + " is not the kind of socket it is handed over as";
    }
    return std::nullopt;
}

std::optional<std::string> check_descriptors(const HandoverState& state) {
    // Shared by all three kinds, so a number used for both a listener and a subscriber is caught
    // as well as one repeated within a list. Otherwise two records would claim the same socket.
    std::set<int> named;
    const auto check = [&](int fd, std::string_view what, bool listening, bool local) -> std::optional<std::string> {
        if (!named.insert(fd).second) return std::string{what} + " descriptor " + std::to_string(fd) + " is named twice";
        return check_descriptor(fd, what, listening, local);
    };
    for (const auto& listener : state.listeners) {
        if (auto wrong = check(listener.fd, "listener", true, false)) return wrong;
    }
    if (state.translator) {
        if (auto wrong = check(state.translator->fd, "translator", false, true)) return wrong;
    }
    for (const auto& subscriber : state.subscribers) {
        if (auto wrong = check(subscriber.fd, "subscriber", false, false)) return wrong;
    }
    return std::nullopt;
}

}  // namespace

// decode_state() mirrors this order field by field. A change to the order, width or presence of a
// field has to be made in both, together with a new format_version.
std::string encode_state(const HandoverState& state) {
    Writer body;
    body.u64(static_cast<std::uint64_t>(state.stopped_ns));
    body.u32(static_cast<std::uint32_t>(state.listeners.size()));
    for (const auto& listener : state.listeners) {
        body.text(listener.bind);
        body.u32(static_cast<std::uint32_t>(listener.fd));
    }
    body.text(state.translator_path);
    body.u8(state.translator.has_value());
    if (state.translator) {
        body.u32(static_cast<std::uint32_t>(state.translator->fd));
        body.text(state.translator->pending);
    }
    body.u32(static_cast<std::uint32_t>(state.events.size()));
    for (const SharedEvent& event : state.events) {
        const WireFrame& frame = event->text_frame();
        // The payload is the tail of the frame, so the frame header is cut off and the JSON alone
        // is stored. With 204 bytes and a payload_size of 200, the copy starts at offset 4.
        body.text(std::string_view{frame.bytes}.substr(frame.bytes.size() - frame.payload_size));
    }
    body.u32(static_cast<std::uint32_t>(state.subscribers.size()));
    for (const auto& subscriber : state.subscribers) {
        body.u32(static_cast<std::uint32_t>(subscriber.fd));
        body.text(subscriber.peer);
        body.u8(subscriber.compress);
        body.texts(subscriber.filter.collections.entries());
        body.texts(subscriber.filter.dids.entries());
        body.u64(subscriber.next);
        body.text(subscriber.client);
        // A presence byte goes ahead of the optional part, so the reader knows whether a Pong
        // follows or the next record begins.
        body.u8(subscriber.pong.has_value());
        if (subscriber.pong) body.text({reinterpret_cast<const char*>(subscriber.pong->bytes.data()), subscriber.pong->size});
    }
    // The body is finished first because its length goes in front of it and its checksum behind.
    const std::string bytes = body.take();

    Writer whole;
    // Written byte by byte, since text() would put a length ahead of it and the magic must be the
    // very first bytes.
    for (const char byte : magic) whole.u8(static_cast<std::uint8_t>(byte));
    whole.u32(format_version);
    whole.u64(bytes.size());
    std::string out = whole.take() + bytes;
    Writer sum;
    sum.u64(checksum(bytes));
    return out + sum.take();
}

boost::system::result<HandoverState, std::string> decode_state(std::string_view bytes) {
    // The size test also guarantees that both head reads succeed and that the subtraction of
    // head_size below cannot wrap.
    if (bytes.size() < head_size || bytes.substr(0, magic.size()) != magic) return std::string{"not a hand-over state"};
    Reader head{bytes.substr(magic.size(), head_size - magic.size())};
    const std::uint32_t version = head.u32();
    const std::uint64_t length = head.u64();
    // Judged before the length and checksum, whose meaning is only known for this format. A block
    // of another version is thus reported as such and not as damaged.
    if (version != format_version) {
        return "a hand-over state of format " + std::to_string(version) + ", this build reads format " +
               std::to_string(format_version);
    }
    // An exact match, so surplus bytes are refused as well as missing ones.
    if (bytes.size() - head_size != length + checksum_size) return std::string{"the hand-over state is truncated"};
    const std::string_view body_bytes = bytes.substr(head_size, length);
    if (Reader{bytes.substr(head_size + length)}.u64() != checksum(body_bytes)) {
        return std::string{"the hand-over state is damaged (checksum)"};
    }

    Reader body{body_bytes};
    HandoverState state;
    state.stopped_ns = static_cast<std::int64_t>(body.u64());
    for (std::uint32_t count = body.u32(); body.ok() && count != 0; --count) {
        std::string bind = body.text();
        state.listeners.push_back({std::move(bind), static_cast<int>(body.u32())});
    }
    state.translator_path = body.text();
    if (body.u8() != 0) {
        // Read in a statement of its own, ahead of the pending bytes, to keep to the order in
        // which they were written.
        const int fd = static_cast<int>(body.u32());
        state.translator = TranslatorConnection{fd, body.text()};
        if (state.translator->pending.size() > 4) return std::string{"the translator's pending bytes are not a prefix"};
    }
    for (std::uint32_t count = body.u32(); body.ok() && count != 0; --count) {
        const std::string json = body.text();
        // A failed read yields an empty string. Leaving here lets the final check report a
        // malformed state instead of blaming an event that does not decode.
        if (!body.ok()) break;
        auto event = decode_event(json);
        if (!event) return "a handed-over event does not decode: " + event.error().message;
        state.events.push_back(std::make_shared<const PublishedEvent>(std::move(*event)));
    }
    for (std::uint32_t count = body.u32(); body.ok() && count != 0; --count) {
        SubscriberRecord record{};
        record.fd = static_cast<int>(body.u32());
        record.peer = body.text();
        record.compress = body.u8() != 0;
        record.filter.collections = TextSet::from_list(joined(body.texts()));
        record.filter.dids = TextSet::from_list(joined(body.texts()));
        record.next = body.u64();
        record.client = body.text();
        if (body.u8() != 0) {
            const std::string pong = body.text();
            // Bounds the copy below by the capacity of the control frame's array.
            if (pong.size() > ControlFrame{}.bytes.size()) return std::string{"a handed-over Pong is too long"};
            record.pong.emplace();
            std::memcpy(record.pong->bytes.data(), pong.data(), pong.size());
            record.pong->size = static_cast<std::uint8_t>(pong.size());
        }
        if (!body.ok()) break;
        // The events were decoded earlier, so their number is final here. With 3 events, positions
        // 0 to 3 pass and 4 is refused.
        if (record.next > state.events.size()) return std::string{"a subscriber's position is past the events"};
        // A trial run whose result is dropped: the record keeps the bytes, but a bad one is found
        // now, before any subscriber is taken over. An empty client state skips the test.
        if (!record.client.empty() && !ClientFrameReader::restore(record.client)) {
            return std::string{"a subscriber's client state is malformed"};
        }
        state.subscribers.push_back(std::move(record));
    }
    // Both conditions are needed: a failed read leaves the input empty, and leftover bytes leave
    // ok() true.
    if (!body.ok() || !body.at_end()) return std::string{"the hand-over state is malformed"};
    return state;
}

std::int64_t monotonic_now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits: 12 s and 500 ns give
    // 12,000,000,500.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

boost::system::result<int, std::string> write_state_file(std::string_view bytes) {
    // Not close-on-exec: the next process inherits it.
    const int fd = ::memfd_create("tarnwheel-handover", 0);
    if (fd < 0) return std::string{"memfd_create: "} + std::strerror(errno);
    // write() may take only part of the bytes, so each turn goes on from what is done.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 counts as a failure too, or the loop could spin without progress.
        if (wrote <= 0) {
            // The text is made before close(), which may change errno.
            const std::string error = std::string{"writing the hand-over state: "} + std::strerror(errno);
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The file offset travels with the inherited descriptor. Left at the end, the next process
    // would read nothing and refuse the state.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const std::string error = std::string{"lseek: "} + std::strerror(errno);
        ::close(fd);
        return error;
    }
    return fd;
}

boost::system::result<HandoverState, std::string> read_handover(std::string_view fd_text) {
    int fd = -1;
    const auto [end, error] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
    // from_chars stops at the first character that does not fit, hence the test on the end: "12x"
    // is refused, as are an empty text and "-1".
    if (error != std::errc{} || end != fd_text.data() + fd_text.size() || fd < 0) {
        return "the hand-over descriptor \"" + std::string{fd_text} + "\" is not a number";
    }
    struct stat status{};
    // An anonymous memory file counts as a regular file. A number that is closed, or now names a
    // socket or pipe, stops here.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return "the hand-over state (descriptor " + std::to_string(fd) + ") is missing";
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string error_text = std::string{"reading the hand-over state: "} + std::strerror(errno);
            ::close(fd);
            return error_text;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The bytes are in memory and the descriptor is closed by now, so no outcome of decoding can
    // leak it.
    auto state = decode_state(bytes);
    if (!state) return state;
    if (auto wrong = check_descriptors(*state)) return *wrong;
    return state;
}

}  // namespace tarnwheel
