// The state an upgrade in place hands to the next process: what goes in comes out whole, and a
// state that is not whole, not of this format or names the wrong descriptors is refused whole,
// with the reason operators see.
#include "server/upgrade/handover_state.hpp"

#include "core/event_json.hpp"
#include "server/websocket/client_frames.hpp"
#include "server/websocket/server_frames.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwheel {
namespace {

// The text has to be decodable JSON for an event, as the result is dereferenced right after the
// expectation. The event is shared and const, the form in which HandoverState holds its events.
SharedEvent published(std::string_view json) {
    auto event = decode_event(json);
    EXPECT_TRUE(event) << json;
    return std::make_shared<const PublishedEvent>(std::move(*event));
}

// One event of each of three kinds, with escaped characters and mixed numbers in the commit. The
// refusal cases below lean on this list: they look for a count of 3 followed by the length of
// entry 0, for the identity kind of entry 0 and for the name bob, so a change here has to be
// carried over there.
const std::vector<std::string> event_texts = {
    R"({"did":"did:example:alice","time_us":1,"kind":"identity"})",
    R"({"did":"did:example:bob","time_us":2,"kind":"commit","commit":{"rev":"r","operation":"create",)"
    R"("collection":"net.example.feed.post","rkey":"k","record":{"text":"h\u00e9llo \ud83d\ude00","n":[1,2.5,null]}}})",
    R"({"did":"did:example:carol","time_us":3,"kind":"account","account":{"seq":1,"did":"did:example:carol",)"
    R"("time":"t","active":false,"status":"deactivated"}})",
};

// A client's masked Ping with payload "hi", as it goes on the wire.
std::vector<unsigned char> ping_bytes() {
    // 0x89 is a final frame with opcode 9 (Ping), 0x82 the mask bit with length 2. The payload is
    // XORed with the key byte by byte, so 'h' goes with 0x11 and 'i' with 0x22. That makes 8
    // bytes: 2 of header, 4 of key, 2 of payload.
    constexpr unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    return {0x89, 0x82, key[0], key[1], key[2], key[3], 'h' ^ 0x11, 'i' ^ 0x22};
}

// The client state of a reader that has read the first `bytes` bytes of that Ping.
std::string client_part_way(std::size_t bytes) {
    // `bytes` must stay below 8: with the whole Ping the reader would return it and the
    // expectation would fail. With 5, the reader stops after the two header bytes and three of the
    // four key bytes.
    ClientFrameReader reader;
    auto ping = ping_bytes();
    std::span<unsigned char> input{ping.data(), bytes};
    EXPECT_FALSE(reader.next(input));
    return reader.save();
}

// Writes an unmasked frame, as a server sends it: 0x8A is a final frame with opcode 10 (Pong). The
// payload must fit the one-byte length form, at most 125 bytes. For "ok" the bytes are 8A 02 6F 6B
// and size is 4.
ControlFrame pong(std::string_view payload) {
    ControlFrame frame{};
    frame.bytes[0] = 0x8A;
    frame.bytes[1] = static_cast<unsigned char>(payload.size());
    std::memcpy(frame.bytes.data() + 2, payload.data(), payload.size());
    frame.size = static_cast<std::uint8_t>(2 + payload.size());
    return frame;
}

// Every kind of thing a state holds: two listeners, a translator connection with `pending`,
// events, one subscriber filtered, compressed, inside a Ping and owing a Pong, another at the
// live end with nothing pending.
HandoverState sample_state(std::string pending = std::string("\x00\x01", 2), int base_fd = 7) {
    // The descriptors are plain numbers counted up from base_fd and nothing is opened for them:
    // with 7 the listeners get 7 and 8, the translator 9, the subscribers 10 and 11. That is
    // enough for encode_state and decode_state; read_handover looks at the real descriptors and
    // needs the Descriptors struct further down.
    HandoverState state;
    // Eight different bytes, so that a swapped byte order or a lost half changes the value.
    state.stopped_ns = 0x0123456789abcdef;
    state.listeners = {{"127.0.0.1:6008", base_fd}, {"[::1]:9100", base_fd + 1}};
    state.translator_path = "/run/tarnwheel/translator.sock";
    state.translator = TranslatorConnection{base_fd + 2, std::move(pending)};
    for (const auto& text : event_texts) state.events.push_back(published(text));
    // Position 1 of three events, so this subscriber is neither at the start nor at the end. Its
    // client state stops inside the mask key, which the round-trip test later completes.
    SubscriberRecord filtered{base_fd + 3, "192.0.2.7:50312", true, {}, 1, client_part_way(5), pong("\x00ok")};
    filtered.filter.collections = TextSet::from_list("net.example.feed.post,net.example.feed.like");
    filtered.filter.dids = TextSet::from_list("did:example:alice,did:example:bob");
    state.subscribers.push_back(std::move(filtered));
    // A position equal to the number of events, here 3, is the largest one that is accepted; one
    // more is refused in the cases below. The client state is that of a reader that has read
    // nothing.
    state.subscribers.push_back({base_fd + 4, "[2001:db8::1]:443", false, {}, state.events.size(), ClientFrameReader{}.save(),
                                 std::nullopt});
    return state;
}

// Compares field by field, so that a failure names the field. Sizes and the presence of optionals
// are asserted before anything is indexed or dereferenced. A failed assertion leaves this function
// but not the calling test, which goes on.
void expect_same(const HandoverState& got, const HandoverState& sent) {
    EXPECT_EQ(got.stopped_ns, sent.stopped_ns);
    ASSERT_EQ(got.listeners.size(), sent.listeners.size());
    for (std::size_t i = 0; i < sent.listeners.size(); ++i) {
        EXPECT_EQ(got.listeners[i].bind, sent.listeners[i].bind);
        EXPECT_EQ(got.listeners[i].fd, sent.listeners[i].fd);
    }
    EXPECT_EQ(got.translator_path, sent.translator_path);
    ASSERT_EQ(got.translator.has_value(), sent.translator.has_value());
    if (sent.translator) {
        EXPECT_EQ(got.translator->fd, sent.translator->fd);
        EXPECT_EQ(got.translator->pending, sent.translator->pending);
    }
    ASSERT_EQ(got.events.size(), sent.events.size());
    for (std::size_t i = 0; i < sent.events.size(); ++i) {
        // Decoded events are new objects behind new pointers, so they are compared by the frame
        // bytes made from them and not by address.
        EXPECT_EQ(got.events[i]->text_frame().bytes, sent.events[i]->text_frame().bytes) << "event " << i;
        EXPECT_EQ(got.events[i]->text_frame().payload_size, sent.events[i]->text_frame().payload_size);
        EXPECT_EQ(got.events[i]->event().time_us, sent.events[i]->event().time_us);
    }
    ASSERT_EQ(got.subscribers.size(), sent.subscribers.size());
    for (std::size_t i = 0; i < sent.subscribers.size(); ++i) {
        SCOPED_TRACE("subscriber " + std::to_string(i));
        const SubscriberRecord& a = got.subscribers[i];
        const SubscriberRecord& b = sent.subscribers[i];
        EXPECT_EQ(a.fd, b.fd);
        EXPECT_EQ(a.peer, b.peer);
        EXPECT_EQ(a.compress, b.compress);
        EXPECT_EQ(a.filter.collections.entries(), b.filter.collections.entries());
        EXPECT_EQ(a.filter.dids.entries(), b.filter.dids.entries());
        EXPECT_EQ(a.next, b.next);
        EXPECT_EQ(a.client, b.client);
        ASSERT_EQ(a.pong.has_value(), b.pong.has_value());
        if (b.pong) {
            // Copied into vectors so that the bytes are compared by content and printed when they
            // differ.
            EXPECT_EQ(std::vector<unsigned char>(a.pong->view().begin(), a.pong->view().end()),
                      std::vector<unsigned char>(b.pong->view().begin(), b.pong->view().end()));
        }
    }
}

// Round trips through encode_state and decode_state without any file or open descriptor: first a
// full state with varying pending bytes, then a nearly empty one, then a saved client state that
// is put to use again.
TEST(HandoverState, WhatIsEncodedDecodesWhole) {
    // Lengths 0 to 3, with zero bytes and bytes above 0x7f among them. Strings holding a zero byte
    // are given with their length; built from the literal alone, "\x00\x01" would be an empty
    // string.
    for (const std::string& pending : {std::string{}, std::string{"\xff"}, std::string{"\x00\x01", 2}, std::string{"\x7f\x00\x80", 3}}) {
        SCOPED_TRACE(std::to_string(pending.size()) + " pending bytes");
        const HandoverState sent = sample_state(pending);
        auto got = decode_state(encode_state(sent));
        ASSERT_TRUE(got) << got.error();
        expect_same(*got, sent);
    }
    // A state of a process with no translator connection, no event and no subscriber.
    HandoverState bare;
    // Only the listener is set, so the path is empty, the translator is absent and both lists have
    // no entries; absence has to survive the round trip too.
    bare.listeners = {{"127.0.0.1:0", 3}};
    auto got = decode_state(encode_state(bare));
    ASSERT_TRUE(got) << got.error();
    expect_same(*got, bare);

    // The client state goes on where it was: the rest of the Ping comes out as the Ping.
    auto restored = ClientFrameReader::restore(decode_state(encode_state(sample_state()))->subscribers[0].client);
    ASSERT_TRUE(restored);
    auto ping = ping_bytes();
    // Bytes 5 to 7 are the last key byte and the two masked payload bytes. Unmasking 'h' takes key
    // byte 0, which came before the save, so "hi" comes out right only if the saved state carried
    // the key bytes already read.
    std::span<unsigned char> rest{ping.data() + 5, ping.size() - 5};
    auto control = restored->next(rest);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->kind, ClientControl::Kind::ping);
    EXPECT_EQ(std::string(control->payload.begin(), control->payload.end()), "hi");
}

// The state's frame, as the decoder reads it: 8 bytes of magic, the version (4) and the body's
// length (8), all little-endian, the body, then FNV-1a 64 of the body.
constexpr std::size_t head_size = 20;

// Each byte is XORed in before the multiplication, which wraps modulo 2^64. The cast matters where
// char is signed: a byte such as 0xff would otherwise widen to all ones and change the upper bits
// of the hash too. No bytes at all give the starting value.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3;
    return hash;
}

// Lowest byte first: little_endian(3, 4) is 03 00 00 00. `bytes` may be at most 8, since a shift
// by 64 bits or more is undefined.
std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// Cuts off the 20 bytes before the body and the 8 of the checksum after it. The input must hold at
// least those 28 bytes, or the unsigned subtraction wraps around.
std::string body_of(const std::string& bytes) { return bytes.substr(head_size, bytes.size() - head_size - 8); }

// A body in a frame whose head and checksum are right, so that the body's own checks are reached.
std::string sealed(std::string_view body, std::uint32_t version = 1) {
    // Length and checksum are computed from the body given, so a changed body gets past both
    // checks. A body of 1 byte makes a frame of 20 + 1 + 8 = 29 bytes. Passing another version
    // changes that field alone.
    return "TWHANDOV" + little_endian(version, 4) + little_endian(body.size(), 8) + std::string{body} +
           little_endian(fnv1a(body), 8);
}

// Changes the first occurrence and leaves later ones alone. `from` must occur in the bytes:
// replace throws for a position past the end. The two texts may differ in length, but a length
// field that counts them is not adjusted.
std::string replaced(std::string bytes, std::string_view from, std::string_view to) {
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return bytes.replace(at, from.size(), to);
}

TEST(HandoverState, AStateThatIsNotWholeOrNotOfThisFormatIsRefused) {
    const std::string good = encode_state(sample_state());
    // Guards the cases below: if the layout of the encoder and the one assumed by the helpers
    // drift apart, the test stops here and not with misleading refusals further on.
    ASSERT_EQ(sealed(body_of(good)), good);  // the frame is as described above
    // The change is made before encoding, so the frame, its length and its checksum are right and
    // the refusal has to come from the check of the value itself.
    const auto with_state = [](auto change) {
        HandoverState state = sample_state();
        change(state);
        return encode_state(state);
    };
    // The client state of the first subscriber, as it sits in the body.
    const std::string client = sample_state().subscribers[0].client;

    // The cases follow the decoder from the outside in: magic and head, version, length, checksum,
    // then the body. A change made directly in `good` leaves the old checksum in place and ends
    // there; one wrapped in sealed() or with_state() gets a fresh checksum and reaches the later
    // checks. For the length 2^64 - 8, adding 8 gives 0, which is just what is left after the
    // 20-byte head, and the expected refusal is still the checksum one.
    const struct {
        const char* name;
        // What decode_state is given. The impossible header size is made by overwriting the byte
        // at offset 14 of the saved client state, which keeps its size, so it is not refused for
        // the same cause as the shortened one. The huge count of events is placed by searching for
        // the count together with the first event's length, as four bytes holding 3 could occur
        // elsewhere.
        std::string bytes;
        std::string refusal;  // the whole text, or its beginning when it ends with ": "
    } cases[] = {
        {"empty", "", "not a hand-over state"},
        {"another magic", "TWHANDOW" + good.substr(8), "not a hand-over state"},
        {"cut inside the head", good.substr(0, 12), "not a hand-over state"},
        {"another format", sealed(body_of(good), 2), "a hand-over state of format 2, this build reads format 1"},
        {"cut right after the head", good.substr(0, head_size), "the hand-over state is truncated"},
        {"cut inside the body", good.substr(0, good.size() / 2), "the hand-over state is truncated"},
        {"cut inside the checksum", good.substr(0, good.size() - 3), "the hand-over state is truncated"},
        {"a byte more", good + "x", "the hand-over state is truncated"},
        {"a body byte flipped", replaced(good, "did:example:bob", "did:example:bib"),
         "the hand-over state is damaged (checksum)"},
        {"a checksum byte flipped", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1),
         "the hand-over state is damaged (checksum)"},
        // A body length that wraps around when the checksum's size is added to it.
        {"a length of 2^64 - 8", "TWHANDOV" + little_endian(1, 4) + little_endian(~std::uint64_t{7}, 8),
         "the hand-over state is damaged (checksum)"},
        {"the body cut short", sealed(body_of(good).substr(0, body_of(good).size() - 1)),
         "the hand-over state is malformed"},
        {"a byte after the body", sealed(body_of(good) + "x"), "the hand-over state is malformed"},
        {"five pending translator bytes", with_state([](HandoverState& s) { s.translator->pending = std::string("\x10\x00\x00\x00\x00", 5); }),
         "the translator's pending bytes are not a prefix"},
        {"a position past the events", with_state([](HandoverState& s) { s.subscribers[1].next = s.events.size() + 1; }),
         "a subscriber's position is past the events"},
        {"a client state of another size", with_state([](HandoverState& s) { s.subscribers[0].client.pop_back(); }),
         "a subscriber's client state is malformed"},
        {"a client state with an impossible header size",
         sealed(replaced(body_of(good), client, std::string{client}.replace(14, 1, 1, '\x0f'))),
         "a subscriber's client state is malformed"},
        {"an event that does not decode",
         sealed(replaced(body_of(good), R"("kind":"identity")", R"("kind":"identitx")")),
         "a handed-over event does not decode: "},
        {"a Pong longer than a control frame",
         // The second subscriber's record ends without a Pong; give it one of 128 bytes.
         sealed(body_of(good).substr(0, body_of(good).size() - 1) + '\x01' + little_endian(128, 4) +
                std::string(128, 'p')),
         "a handed-over Pong is too long"},
        // What follows the events is read as more of them.
        {"a count of events past the body",
         sealed(replaced(body_of(good), little_endian(3, 4) + little_endian(event_texts[0].size(), 4),
                         little_endian(0xffffffff, 4) + little_endian(event_texts[0].size(), 4))),
         "a handed-over event does not decode: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = decode_state(c.bytes);
        ASSERT_FALSE(state);
        // The two cases about events that do not decode end in the event decoder's own reason. Its
        // wording is left open here, but something has to follow the fixed beginning.
        if (c.refusal.ends_with(": ")) {
            EXPECT_TRUE(state.error().starts_with(c.refusal)) << state.error();
            EXPECT_GT(state.error().size(), c.refusal.size()) << "the reason follows";
        } else {
            EXPECT_EQ(state.error(), c.refusal);
        }
    }
}

// A descriptor this test opened; closed with it.
class Fd {
public:
    // The default of -1 means that nothing is owned, and the destructor then closes nothing.
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so the descriptor is closed once. With the moves declared there
    // are no copies, which would close the same number twice.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The descriptor held before goes to `other` and is closed when that is destroyed, not at
        // once.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// F_GETFD fails with EBADF when the number is not open; another error still counts as open. It
// tells about the number and not about a particular file: once closed, a number can be given out
// again, so the tests ask before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The port stays 0 in the zeroed address, so the kernel picks a free one and tests can run side by
// side. tcp_connection asks for the port afterwards.
Fd tcp_listener() {
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
}

// Both ends of a loopback TCP connection to `listener`.
std::pair<Fd, Fd> tcp_connection(const Fd& listener) {
    // getsockname supplies the port the kernel picked. A blocking connect finishes once the
    // connection is in the listener's queue, so one thread can do both ends, provided it connects
    // before it accepts; the other way round accept would wait for good. The client's end comes
    // first in the pair, the accepted one second.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
    Fd server{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    EXPECT_GE(server.get(), 0) << std::strerror(errno);
    return {std::move(client), std::move(server)};
}

// The two ends are connected to each other from the start and have no address. The tests hand over
// the first as the translator's connection and keep the second as its peer.
std::pair<Fd, Fd> unix_pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {Fd{ends[0]}, Fd{ends[1]}};
}

// A listening Unix socket at an address of the kernel's choosing (abstract namespace).
Fd unix_listener() {
    Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Passing just the size of the family field, without a path, is what makes Linux choose the
    // address. No file is created, so there is none to remove.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
}

// The descriptors of a state the next process can take over: a TCP listener, the translator's
// end of a Unix connection, a subscriber's end of a loopback TCP connection.
struct Descriptors {
    Fd listener = tcp_listener();
    std::pair<Fd, Fd> translator = unix_pair();
    // Initialised from `listener`, which therefore has to stay declared above it: members are
    // initialised in the order of their declaration.
    std::pair<Fd, Fd> subscriber = tcp_connection(listener);

    // The state holds bare numbers while this object goes on owning the descriptors, so it has to
    // outlive any use of the state. Each call builds a new state over the same descriptors, which
    // lets a test change one copy without touching the next.
    HandoverState state() const {
        HandoverState state;
        state.listeners = {{"127.0.0.1:0", listener.get()}};
        state.translator_path = "/run/tarnwheel/translator.sock";
        state.translator = TranslatorConnection{translator.first.get(), "\x04"};
        state.events.push_back(published(event_texts[0]));
        state.subscribers.push_back({subscriber.second.get(), "127.0.0.1:1", false, {}, 0, ClientFrameReader{}.save(),
                                     std::nullopt});
        return state;
    }
};

// Returns a bare number and not an Fd, because read_handover closes the file itself. An Fd would
// close the number a second time, by when it could belong to something else. The result is -1 if
// the file could not be written.
int state_file(const HandoverState& state) {
    auto fd = write_state_file(encode_state(state));
    EXPECT_TRUE(fd) << fd.error();
    return fd ? *fd : -1;
}

TEST(ReadHandover, ReadsTheStateFileChecksItsDescriptorsAndClosesIt) {
    Descriptors open;
    const HandoverState sent = open.state();
    const int file = state_file(sent);
    // The descriptor is passed as decimal text, in the same process that wrote the file. Its
    // descriptors are open here, so the numbers in the state can be checked as they stand.
    auto got = read_handover(std::to_string(file));
    ASSERT_TRUE(got) << got.error();
    expect_same(*got, sent);
    EXPECT_FALSE(is_open(file));
    // The descriptors are the caller's to take over: left as they were.
    for (const int fd : {open.listener.get(), open.translator.first.get(), open.subscriber.second.get()}) {
        EXPECT_TRUE(is_open(fd)) << fd;
    }
}

TEST(ReadHandover, ADescriptorTextThatNamesNoStateFileIsRefused) {
    // Stays open through the test. A new descriptor gets the lowest free number, so 100 above it
    // is well clear of those in use; the assertion below makes sure.
    const Fd closed{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    const int not_open = closed.get() + 100;  // far from anything this test has open
    ASSERT_FALSE(is_open(not_open));
    const auto [a, b] = unix_pair();
    // The whole text has to be a number in range: a leading blank, a sign and trailing letters are
    // refused, and 99999999999 is more than a 32-bit int holds. The last two cases are proper
    // numbers, one not open and one an open socket, and both get the same "is missing" text.
    const struct {
        std::string text;
        std::string refusal;
    } cases[] = {
        {"", R"(the hand-over descriptor "" is not a number)"},
        {"abc", R"(the hand-over descriptor "abc" is not a number)"},
        {"12x", R"(the hand-over descriptor "12x" is not a number)"},
        {" 5", R"(the hand-over descriptor " 5" is not a number)"},
        {"-1", R"(the hand-over descriptor "-1" is not a number)"},
        {"99999999999", R"(the hand-over descriptor "99999999999" is not a number)"},
        {std::to_string(not_open), "the hand-over state (descriptor " + std::to_string(not_open) + ") is missing"},
        {std::to_string(a.get()), "the hand-over state (descriptor " + std::to_string(a.get()) + ") is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto state = read_handover(c.text);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), c.refusal);
    }
}

TEST(ReadHandover, AStateFileThatIsNotAStateIsRefusedAndClosed) {
    // Nothing at all, the 8 bytes of magic without the rest of the 20-byte head, and a full state
    // without its first byte, so that it starts with "WHANDOV". All three are refused with the
    // same text.
    for (const std::string& bytes : {std::string{}, std::string{"TWHANDOV"}, encode_state(HandoverState{}).substr(1)}) {
        const int file = state_file({});
        // The file comes from write_state_file and is then emptied and refilled in place, so its
        // content is the one thing that is wrong with it. pwrite writes at offset 0 without moving
        // the file position.
        ASSERT_EQ(::ftruncate(file, 0), 0);
        ASSERT_EQ(::pwrite(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        auto state = read_handover(std::to_string(file));
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), "not a hand-over state");
        EXPECT_FALSE(is_open(file));
    }
}

TEST(ReadHandover, DescriptorsThatAreNotWhatTheStateSaysAreRefused) {
    Descriptors open;
    const Fd unix_listening = unix_listener();
    const Fd other_listener = tcp_listener();
    // The right family and type for a listener, but it is not listening, so a check of family and
    // type alone would let it through.
    const Fd unbound_tcp{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // Open, but not a socket, which has a refusal of its own, apart from "not open".
    const Fd regular{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    const Fd closed_probe{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    const int not_open = closed_probe.get() + 100;
    ASSERT_FALSE(is_open(not_open));
    const auto kind = [](std::string_view what, int fd) {
        return std::string{what} + " descriptor " + std::to_string(fd) + " is not the kind of socket it is handed over as";
    };
    using Change = std::function<void(HandoverState&)>;
    const int listener = open.listener.get();
    const int translator = open.translator.first.get();
    const int subscriber = open.subscriber.second.get();
    // Each change spoils one entry of an otherwise good state. Where a descriptor is both a
    // duplicate and of the wrong kind, as with the listener's number given to the translator,
    // "named twice" is the expected text, so duplicates are looked for before the kind. The
    // refusal names the later of the two uses.
    const struct {
        const char* name;
        Change change;
        std::string refusal;
    } cases[] = {
        {"listener: a connected TCP socket", [&](HandoverState& s) { s.listeners[0].fd = open.subscriber.first.get(); },
         kind("listener", open.subscriber.first.get())},
        {"listener: a TCP socket never bound", [&](HandoverState& s) { s.listeners[0].fd = unbound_tcp.get(); },
         kind("listener", unbound_tcp.get())},
        {"listener: a listening Unix socket", [&](HandoverState& s) { s.listeners[0].fd = unix_listening.get(); },
         kind("listener", unix_listening.get())},
        {"listener: named twice", [&](HandoverState& s) { s.listeners.push_back({"[::1]:9100", listener}); },
         "listener descriptor " + std::to_string(listener) + " is named twice"},
        {"listener: not a socket", [&](HandoverState& s) { s.listeners[0].fd = regular.get(); },
         "listener descriptor " + std::to_string(regular.get()) + " is not a socket"},
        {"listener: not open", [&](HandoverState& s) { s.listeners[0].fd = not_open; },
         "listener descriptor " + std::to_string(not_open) + " is not open"},
        {"translator: a TCP connection", [&](HandoverState& s) { s.translator->fd = open.subscriber.first.get(); },
         kind("translator", open.subscriber.first.get())},
        {"translator: a listening Unix socket", [&](HandoverState& s) { s.translator->fd = unix_listening.get(); },
         kind("translator", unix_listening.get())},
        {"translator: the listener's descriptor", [&](HandoverState& s) { s.translator->fd = listener; },
         "translator descriptor " + std::to_string(listener) + " is named twice"},
        {"subscriber: a Unix connection", [&](HandoverState& s) { s.subscribers[0].fd = open.translator.second.get(); },
         kind("subscriber", open.translator.second.get())},
        {"subscriber: a listening TCP socket", [&](HandoverState& s) { s.subscribers[0].fd = other_listener.get(); },
         kind("subscriber", other_listener.get())},
        {"subscriber: the translator's descriptor", [&](HandoverState& s) { s.subscribers[0].fd = translator; },
         "subscriber descriptor " + std::to_string(translator) + " is named twice"},
        {"subscriber: named twice", [&](HandoverState& s) { s.subscribers.push_back(s.subscribers[0]); },
         "subscriber descriptor " + std::to_string(subscriber) + " is named twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoverState state = open.state();
        c.change(state);
        const int file = state_file(state);
        auto got = read_handover(std::to_string(file));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.refusal);
        EXPECT_FALSE(is_open(file));
        // A refusal closes the state file and leaves the descriptors it names open. The next cases
        // need that too, as they all share the ones in `open`.
        for (const int fd : {listener, translator, subscriber}) EXPECT_TRUE(is_open(fd)) << fd;
    }
}

}  // namespace
}  // namespace tarnwheel
