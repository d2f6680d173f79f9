// The reference relays of the fan-out benchmark: the least work a relay can do per delivered
// message (the floor), and with --gather the least work per delivered byte (the upper bound).
//
// One thread, one epoll set. It connects to the translator's Unix socket as the service does,
// cuts the stream into length-prefixed frames, and for each event builds one WebSocket frame
// (the translator's JSON as a text frame, or with --compress one zstd frame of it made with the
// dictionary at level 3, as a binary frame), once for all subscribers.
//
// Floor: one event per turn, written to every subscriber with one non-blocking send. A subscriber
// whose socket cannot take the whole frame is dropped: the floor keeps no per-subscriber queue.
//
// Gather: each turn takes every complete frame the translator has sent (up to a bound) into a
// ring shared by all subscribers, then writes each subscriber's pending frames with one sendmsg.
// A socket that takes only part waits for EPOLLOUT; a subscriber that falls more than the ring
// behind is dropped, as the service drops a lagging session.
//
// Any request without a WebSocket key gets 200 "ok", which serves as the readiness probe.
#include <CLI/CLI.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <zstd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t max_frame_bytes = 4194304;       // largest payload the translator may send
constexpr std::size_t translator_read_chunk = 256 * 1024;
constexpr std::size_t request_head_limit = 8 * 1024;
constexpr int translator_connect_attempts = 100;          // 10 s at the pause below
constexpr useconds_t translator_retry_pause_us = 100'000;
constexpr int compression_level = 3;
constexpr int max_wait_ms = 200;  // the stop flag is checked at least this often
constexpr int epoll_batch = 512;
constexpr std::size_t gather_ring_frames = 4096;     // as the service's hub in the benchmark configuration
constexpr std::size_t gather_frames_per_turn = 256;  // bounds one turn, so handshakes are served between turns
constexpr std::size_t gather_iov_max = IOV_MAX;      // pending frames written by one sendmsg
constexpr std::uint64_t translator_tag = ~std::uint64_t{0};
constexpr std::uint64_t listener_tag = ~std::uint64_t{0} - 1;

volatile sig_atomic_t stop_requested = 0;

struct Options {
  std::string ipc_socket;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool compress = false;
  bool gather = false;
  std::string dict_path = "dict/tarnwheel.dict";
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The WebSocket frame header of an unmasked, final frame.
void append_frame_header(std::string& out, bool binary, std::size_t length) {
  out += char(binary ? 0x82 : 0x81);
  if (length < 126) {
    out += char(length);
  } else if (length <= 0xffff) {
    out += char(126);
    out += char(length >> 8);
    out += char(length & 0xff);
  } else {
    out += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((std::uint64_t(length) >> shift) & 0xff);
  }
}

std::optional<std::string_view> header_value(std::string_view head, std::string_view lower_name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t line_start = at + 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon == lower_name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) {
        same = lower_name[i] == char(std::tolower(static_cast<unsigned char>(line[i])));
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
      }
    }
    at = line_end;
  }
  return std::nullopt;
}

class Relay {
 public:
  explicit Relay(Options options) : options_(std::move(options)) {}

  ~Relay() {
    for (const auto& h : handshakes_) ::close(h.fd);
    for (const auto& s : subscribers_) ::close(s.fd);
    if (translator_fd_ >= 0) ::close(translator_fd_);
    if (listener_fd_ >= 0) ::close(listener_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeCDict(cdict_);
  }

  int run() {
    if (options_.compress && !load_dictionary()) return 1;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0 || !connect_translator() || !listen_subscribers()) return 1;
    if (options_.gather) ring_.resize(gather_ring_frames);
    std::fprintf(stderr, "reference_relay: listening on %s:%u (%s, %s)\n", options_.host.c_str(),
                 unsigned(options_.port), options_.compress ? "compressed" : "text",
                 options_.gather ? "gather" : "floor");

    std::array<epoll_event, epoll_batch> events{};
    // The floor relays one event per turn, the gather relay a bounded batch, so handshakes and
    // closes are served between turns even when the subscribers cannot be served at the
    // translator's rate; the translator is read only when no complete frame is waiting, so an
    // overloaded relay slows the translator down.
    while (!stop_requested) {
      const bool busy = buffered_frame() || unwritten_;
      const int ready = epoll_wait(epoll_fd_, events.data(), epoll_batch, busy ? 0 : max_wait_ms);
      if (ready < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return 1;
      }
      for (int i = 0; i < ready; ++i) {
        const epoll_event& ev = events[std::size_t(i)];
        const std::uint64_t tag = ev.data.u64;
        if (tag == translator_tag) {
          if (!buffered_frame() && !read_translator()) return 1;
        } else if (tag == listener_tag) {
          accept_subscribers();
        } else {
          if (ev.events & EPOLLOUT) on_subscriber_writable(int(tag));
          if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_subscriber_readable(int(tag));
        }
      }
      if (options_.gather) {
        gather_turn();
      } else if (const auto payload = buffered_frame()) {
        publish(*payload);
        stream_begin_ += 4 + payload->size();
      }
    }
    std::fprintf(stderr,
                 "reference_relay: events=%llu subscribers=%zu writes=%llu dropped_full=%llu dropped_lagged=%llu "
                 "disconnected=%llu\n",
                 static_cast<unsigned long long>(events_), subscribers_.size(), static_cast<unsigned long long>(writes_),
                 static_cast<unsigned long long>(dropped_), static_cast<unsigned long long>(lagged_),
                 static_cast<unsigned long long>(disconnected_));
    return 0;
  }

 private:
  struct Handshake {
    int fd;
    std::string head;
  };

  struct Subscriber {
    int fd;
    std::uint64_t next = 0;   // gather: sequence number of the first frame not yet fully written
    std::size_t offset = 0;   // gather: bytes of that frame already written
    bool waiting = false;     // gather: the socket took only part; waiting for EPOLLOUT
  };

  bool load_dictionary() {
    const auto bytes = read_file(options_.dict_path);
    if (!bytes) {
      std::fprintf(stderr, "reference_relay: cannot read dictionary %s\n", options_.dict_path.c_str());
      return false;
    }
    cdict_ = ZSTD_createCDict(bytes->data(), bytes->size(), compression_level);
    cctx_ = ZSTD_createCCtx();
    if (!cdict_ || !cctx_) {
      std::fprintf(stderr, "reference_relay: cannot load dictionary %s\n", options_.dict_path.c_str());
      return false;
    }
    return true;
  }

  // The translator may still be starting: retry for a bounded time.
  bool connect_translator() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options_.ipc_socket.empty() || options_.ipc_socket.size() >= sizeof address.sun_path) {
      std::fprintf(stderr, "reference_relay: bad socket path %s\n", options_.ipc_socket.c_str());
      return false;
    }
    std::memcpy(address.sun_path, options_.ipc_socket.data(), options_.ipc_socket.size());
    for (int attempt = 0; attempt < translator_connect_attempts && !stop_requested; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        translator_fd_ = fd;
        stream_begin_ = stream_end_ = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = translator_tag;
        return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
      }
      if (fd >= 0) ::close(fd);
      usleep(translator_retry_pause_us);
    }
    std::fprintf(stderr, "reference_relay: cannot connect to %s: %s\n", options_.ipc_socket.c_str(),
                 std::strerror(errno));
    return false;
  }

  bool listen_subscribers() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "reference_relay: --host must be an IPv4 loopback address\n");
      return false;
    }
    listener_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_fd_, SOMAXCONN) != 0) {
      std::fprintf(stderr, "reference_relay: cannot listen on %s:%u: %s\n", options_.host.c_str(),
                   unsigned(options_.port), std::strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listener_tag;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener_fd_, &ev) == 0;
  }

  // Appends what the translator has sent to the buffer.
  bool read_translator() {
    // Keep only the unrelayed bytes, at the front.
    std::memmove(stream_.data(), stream_.data() + stream_begin_, stream_end_ - stream_begin_);
    stream_end_ -= stream_begin_;
    stream_begin_ = 0;
    if (stream_.size() - stream_end_ < translator_read_chunk) stream_.resize(stream_end_ + translator_read_chunk);
    const ssize_t n = ::read(translator_fd_, stream_.data() + stream_end_, stream_.size() - stream_end_);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      std::fprintf(stderr, "reference_relay: translator closed the stream, reconnecting\n");
      ::close(translator_fd_);  // also removes it from the epoll set
      translator_fd_ = -1;
      return connect_translator();
    }
    stream_end_ += std::size_t(n);
    // The first frame is the incomplete one; every frame is first while it arrives.
    if (stream_end_ >= 4 && frame_length(0) > max_frame_bytes) {
      std::fprintf(stderr, "reference_relay: frame %u bytes exceeds MAX_FRAME_BYTES=%u\n", frame_length(0),
                   max_frame_bytes);
      return false;
    }
    return true;
  }

  std::uint32_t frame_length(std::size_t at) const {
    const auto* prefix = reinterpret_cast<const unsigned char*>(stream_.data() + at);
    return std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
           std::uint32_t(prefix[3]) << 24;
  }

  // The payload of the first frame in the buffer, once it is complete.
  std::optional<std::string_view> buffered_frame() const {
    if (stream_end_ - stream_begin_ < 4) return std::nullopt;
    const std::uint32_t length = frame_length(stream_begin_);
    if (stream_end_ - stream_begin_ - 4 < length) return std::nullopt;
    return std::string_view(stream_.data() + stream_begin_ + 4, length);
  }

  // The event's WebSocket frame, into `frame`; false when compression failed.
  bool build_frame(std::string_view json, std::string& frame) {
    frame.clear();
    if (options_.compress) {
      compressed_.resize(ZSTD_compressBound(json.size()));
      const std::size_t size = ZSTD_compress_usingCDict(cctx_, compressed_.data(), compressed_.size(), json.data(),
                                                        json.size(), cdict_);
      if (ZSTD_isError(size)) {
        std::fprintf(stderr, "reference_relay: compression failed: %s\n", ZSTD_getErrorName(size));
        return false;
      }
      append_frame_header(frame, true, size);
      frame.append(compressed_.data(), size);
    } else {
      append_frame_header(frame, false, json.size());
      frame.append(json);
    }
    return true;
  }

  // Floor: builds the event's frame once and hands it to every subscriber.
  void publish(std::string_view json) {
    ++events_;
    if (subscribers_.empty() || !build_frame(json, frame_)) return;
    for (std::size_t i = 0; i < subscribers_.size();) {
      ++writes_;
      const ssize_t sent = ::send(subscribers_[i].fd, frame_.data(), frame_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == ssize_t(frame_.size())) {
        ++i;
        continue;
      }
      ++dropped_;  // buffer full or connection gone
      remove_subscriber(i);
    }
  }

  // Gather: moves the complete frames that have arrived into the ring, then writes to every
  // subscriber that has frames pending and a socket that was not full.
  void gather_turn() {
    std::size_t taken = 0;
    for (; taken < gather_frames_per_turn; ++taken) {
      const auto payload = buffered_frame();
      if (!payload) break;
      ++events_;
      if (build_frame(*payload, ring_[head_ % ring_.size()])) ++head_;
      stream_begin_ += 4 + payload->size();
    }
    if (taken == 0 && !woken_ && !unwritten_) return;
    woken_ = unwritten_ = false;
    for (std::size_t i = 0; i < subscribers_.size();) {
      if (write_pending(subscribers_[i])) {
        ++i;
      } else {
        remove_subscriber(i);
      }
    }
  }

  // One sendmsg of the subscriber's pending frames; false when it must be dropped.
  bool write_pending(Subscriber& s) {
    if (s.waiting || s.next == head_) return true;
    if (head_ - s.next > ring_.size()) {  // its next frame was overwritten
      ++lagged_;
      return false;
    }
    std::array<iovec, gather_iov_max> iov;
    std::size_t count = 0;
    for (std::uint64_t seq = s.next; seq < head_ && count < iov.size(); ++seq, ++count) {
      std::string& frame = ring_[seq % ring_.size()];
      const std::size_t skip = seq == s.next ? s.offset : 0;
      iov[count] = {frame.data() + skip, frame.size() - skip};
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    ++writes_;
    const ssize_t sent = ::sendmsg(s.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ++disconnected_;
        return false;
      }
      wait_writable(s);
      return true;
    }
    std::size_t left = std::size_t(sent);
    std::size_t requested = 0;
    for (std::size_t k = 0; k < count; ++k) requested += iov[k].iov_len;
    while (left > 0) {
      const std::size_t rest = ring_[s.next % ring_.size()].size() - s.offset;
      if (left < rest) {
        s.offset += left;
        break;
      }
      left -= rest;
      ++s.next;
      s.offset = 0;
    }
    if (std::size_t(sent) < requested) {
      wait_writable(s);
    } else if (s.next != head_) {
      unwritten_ = true;  // more frames than one sendmsg takes: the next turn goes on
    }
    return true;
  }

  void wait_writable(Subscriber& s) {
    s.waiting = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = std::uint64_t(s.fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s.fd, &ev);
  }

  void on_subscriber_writable(int fd) {
    if (std::size_t(fd) >= slot_of_fd_.size() || slot_of_fd_[std::size_t(fd)] == no_slot) return;
    Subscriber& s = subscribers_[slot_of_fd_[std::size_t(fd)]];
    if (!s.waiting) return;
    s.waiting = false;
    woken_ = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = std::uint64_t(fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }

  void add_subscriber(int fd) {
    if (slot_of_fd_.size() <= std::size_t(fd)) slot_of_fd_.resize(std::size_t(fd) + 1, no_slot);
    slot_of_fd_[std::size_t(fd)] = subscribers_.size();
    subscribers_.push_back({fd, head_});  // it sees only frames built from now on
  }

  // The order of subscribers does not matter, so the last one takes the freed place.
  void remove_subscriber(std::size_t index) {
    const int fd = subscribers_[index].fd;
    ::close(fd);
    slot_of_fd_[std::size_t(fd)] = no_slot;
    subscribers_[index] = subscribers_.back();
    slot_of_fd_[std::size_t(subscribers_[index].fd)] = index;
    subscribers_.pop_back();
  }

  void accept_subscribers() {
    for (;;) {
      const int fd = ::accept4(listener_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that failed before it was taken
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = std::uint64_t(fd);
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
      handshakes_.push_back({fd, {}});
    }
  }

  // During the handshake: gather the request head and answer it. Afterwards a subscriber only
  // becomes readable when it closes (it never sends), and is then dropped.
  void on_subscriber_readable(int fd) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    for (std::size_t i = 0; i < handshakes_.size(); ++i) {
      if (handshakes_[i].fd != fd) continue;
      Handshake& h = handshakes_[i];
      if (n > 0) h.head.append(buffer, std::size_t(n));
      const auto head_end = h.head.find("\r\n\r\n");
      if (n > 0 && head_end == std::string::npos && h.head.size() <= request_head_limit) return;
      if (n > 0 && head_end != std::string::npos) {
        const auto upgraded = answer(fd, std::string_view(h.head).substr(0, head_end + 2));
        if (upgraded) {
          add_subscriber(fd);
          handshakes_[i] = std::move(handshakes_.back());
          handshakes_.pop_back();
          return;
        }
      }
      ::close(fd);
      handshakes_[i] = std::move(handshakes_.back());
      handshakes_.pop_back();
      return;
    }
    if (n > 0) return;  // a subscriber sent something; it is not read
    if (std::size_t(fd) < slot_of_fd_.size() && slot_of_fd_[std::size_t(fd)] != no_slot) {
      ++disconnected_;
      remove_subscriber(slot_of_fd_[std::size_t(fd)]);
    }
  }

  // Answers one request; true when the connection is now a subscriber.
  static bool answer(int fd, std::string_view head) {
    const auto key = header_value(head, "sec-websocket-key");
    if (!key || key->size() > boost::beast::websocket::detail::sec_ws_key_type::static_capacity) {
      constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
      return false;
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, *key);
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
    return ::send(fd, response.data(), response.size(), MSG_NOSIGNAL) == ssize_t(response.size());
  }

  Options options_;
  int epoll_fd_ = -1;
  int translator_fd_ = -1;
  int listener_fd_ = -1;
  ZSTD_CDict* cdict_ = nullptr;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<char> stream_;  // translator bytes; [stream_begin_, stream_end_) not yet relayed
  std::size_t stream_begin_ = 0;
  std::size_t stream_end_ = 0;
  std::string frame_;        // floor: the current event's WebSocket frame
  std::string compressed_;
  std::vector<std::string> ring_;  // gather: frame of event sequence number k at k % size
  std::uint64_t head_ = 0;         // gather: sequence number of the next frame built
  bool woken_ = false;             // gather: a waiting socket became writable
  bool unwritten_ = false;         // gather: a subscriber has more pending than one sendmsg took
  std::vector<Handshake> handshakes_;
  std::vector<Subscriber> subscribers_;
  static constexpr std::size_t no_slot = ~std::size_t{0};
  std::vector<std::size_t> slot_of_fd_;  // index in subscribers_ by descriptor
  std::uint64_t events_ = 0;
  std::uint64_t writes_ = 0;        // send or sendmsg calls to subscribers
  std::uint64_t dropped_ = 0;       // floor: could not take a whole frame
  std::uint64_t lagged_ = 0;        // gather: fell more than the ring behind
  std::uint64_t disconnected_ = 0;  // closed by the subscriber, or a failed write
};

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Minimal single-threaded WebSocket fan-out relays: the benchmark's references (loopback only)"};
  app.add_option("--ipc-socket", options.ipc_socket, "Unix socket path of the translator")->required();
  app.add_option("--host", options.host, "IPv4 loopback address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "TCP port to listen on")->required();
  app.add_flag("--compress", options.compress, "send zstd frames made with the dictionary instead of text");
  app.add_flag("--gather", options.gather,
               "write each subscriber's pending frames with one sendmsg per turn instead of one send per event");
  app.add_option("--dict", options.dict_path, "zstd dictionary for --compress")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  return Relay(std::move(options)).run();
}
