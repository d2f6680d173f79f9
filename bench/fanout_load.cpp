// Subscriber load for the fan-out benchmark: one thread holds N WebSocket subscribers to a
// relay on loopback, reads everything it is sent and prints one JSON summary line.
//
// Run: connect all subscribers (a bounded number of handshakes in flight), wait out the
// warm-up, then count messages, bytes and latencies for the measurement window. Latency is
// wall-clock receive time minus the event's `time_us`, which the translator simulator stamps
// with its send time, for a sample of the messages (one in --sample-every; a compressed one is
// decompressed for it), so the client stays cheap. With --parse-every K only one subscriber in K
// is parsed; the others take their bytes with MSG_TRUNC, which discards them in the kernel
// instead of copying them out (the copy is most of a reading client's cost), and count them. Their
// messages are estimated from the parsed subscribers' wire bytes per message, which is exact when
// every subscriber is sent the same stream, as in the benchmark. With --watch-pid the client also samples that
// process's CPU time and RSS exactly at the window's edges. Beside CPU time it reports how
// long that process and the client itself were runnable but waiting for their core (scheduler
// statistics): on a shared machine a process that never idles is saturated even when others
// take part of its core.
//
// One destination takes at most one connection per local port, so beyond the ephemeral port
// range (about 28,000 ports by default) --source-addresses spreads the subscribers over
// 127.0.0.1, 127.0.0.2, ... as their source addresses.
//
// With --gap-report the client also notes, per subscriber, when bytes reached its socket in the
// window (the kernel's receive stamp of the first segment waiting, read with a one-byte peek
// before each read, so the client's own delay in reading does not count). At the window's end it
// reads a wall-clock instant (µs) from standard input, a moment the server was known to be
// paused, and prints per subscriber the gap between arrivals that spans it, the arrival that
// ended it, and the largest and median of the other gaps: the pause a subscriber saw while the
// server upgraded in place, against the usual spacing of its stream.
#include <CLI/CLI.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <zstd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t read_chunk = 256 * 1024;          // new bytes taken by one read()
constexpr std::size_t handshake_head_limit = 16 * 1024;  // a longer response head is refused
constexpr std::uint64_t message_limit = 16 * 1024 * 1024;
constexpr std::size_t decompressed_limit = 16 * 1024 * 1024;
constexpr int max_wait_ms = 50;  // phase deadlines are checked at least this often
constexpr int epoll_batch = 512;
constexpr std::int64_t stamp_plausible_us = 60'000'000;  // an older receive stamp is from another clock

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/subscribe";
  std::uint32_t connections = 100;
  double warmup_s = 3;
  double duration_s = 10;
  double connect_timeout_s = 60;
  std::uint32_t handshakes_in_flight = 256;
  std::string dict_path;
  std::uint32_t sample_every = 16;
  std::uint32_t parse_every = 1;
  std::uint32_t source_addresses = 0;  // 0: the kernel picks the source address
  pid_t watch_pid = 0;
  pid_t simulator_pid = 0;
  bool gap_report = false;
};

std::int64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double own_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Time on a CPU and time runnable but waiting for one, summed over the threads of a process
// (/proc/PID/task/*/schedstat, nanoseconds); a thread that ends in the window is missed.
struct SchedSample {
  double run_s = 0;
  double wait_s = 0;
};

SchedSample sample_scheduler(pid_t pid) {
  SchedSample total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run_ns = 0, wait_ns = 0;
    if (in >> run_ns >> wait_ns) {
      total.run_s += double(run_ns) * 1e-9;
      total.wait_s += double(wait_ns) * 1e-9;
    }
  }
  return total;
}

// CPU time (user + system, all threads), scheduler times and resident set of another process.
struct ProcessSample {
  double cpu_s = 0;
  std::uint64_t rss_kib = 0;
  SchedSample sched;
};

std::optional<ProcessSample> sample_process(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;

  std::ifstream statm_file("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size_pages = 0, resident_pages = 0;
  if (!(statm_file >> size_pages >> resident_pages)) return std::nullopt;

  const double ticks = double(sysconf(_SC_CLK_TCK));
  return ProcessSample{double(utime + stime) / ticks, resident_pages * std::uint64_t(sysconf(_SC_PAGESIZE)) / 1024,
                       sample_scheduler(pid)};
}

// Latencies in microseconds: exact below 1024 µs, then 512 buckets per power of two
// (under 0.2% error), so percentiles come from fixed memory whatever the message count.
class LatencyHistogram {
 public:
  void record(std::int64_t latency_us) {
    const std::uint64_t v = latency_us < 0 ? 0 : std::uint64_t(latency_us);
    ++counts_[index(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  std::uint64_t total() const { return total_; }
  double max_ms() const { return double(max_) / 1000.0; }

  // The smallest bucket value at or below which the fraction q of the samples lie.
  double percentile_ms(double q) const {
    if (total_ == 0) return 0;
    const auto rank = std::max<std::uint64_t>(1, std::uint64_t(q * double(total_) + 0.999999));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return double(lower_bound(i)) / 1000.0;
    }
    return max_ms();
  }

 private:
  static constexpr std::size_t exact = 1024;
  static constexpr unsigned sub_bits = 9;
  static constexpr std::size_t sub = std::size_t{1} << sub_bits;

  static std::size_t index(std::uint64_t v) {
    if (v < exact) return std::size_t(v);
    const unsigned msb = 63 - unsigned(__builtin_clzll(v));
    return exact + (msb - 10) * sub + std::size_t((v >> (msb - sub_bits)) - sub);
  }
  static std::uint64_t lower_bound(std::size_t i) {
    if (i < exact) return i;
    const std::size_t k = i - exact;
    const unsigned msb = unsigned(10 + k / sub);
    return std::uint64_t(sub + k % sub) << (msb - sub_bits);
  }

  std::array<std::uint64_t, exact + 54 * sub> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// The `time_us` member of an event's JSON text.
std::optional<std::int64_t> find_time_us(std::string_view json) {
  constexpr std::string_view key = "\"time_us\"";
  auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto skip_space = [&] {
    while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) ++at;
  };
  skip_space();
  if (at >= json.size() || json[at] != ':') return std::nullopt;
  ++at;
  skip_space();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(json.data() + at, json.data() + json.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
}

enum class State : std::uint8_t { idle, connecting, handshaking, open, closed };

struct Connection {
  int fd = -1;
  State state = State::idle;
  bool open_at_window_start = false;
  bool counted = false;  // bytes counted and discarded unread, not parsed
  std::uint64_t window_messages = 0;
  std::uint64_t window_bytes = 0;  // of a counted connection
  std::string key;      // Sec-WebSocket-Key, while the handshake runs
  std::string pending;  // bytes of an incomplete response head or frame
  std::vector<std::int64_t> arrivals_us;  // with --gap-report, wall clock, in the window only
};

// What one subscriber's arrivals say about the instant the server was paused at.
struct GapSummary {
  std::int64_t spanning_us = -1;  // the gap around the instant; -1: no arrival on one side of it
  std::int64_t resumed_at_us = 0;  // the first arrival after the instant
  std::int64_t other_max_us = 0;
  std::int64_t other_median_us = 0;
};

GapSummary summarize_gaps(const std::vector<std::int64_t>& arrivals, std::int64_t instant_us) {
  GapSummary summary;
  std::vector<std::int64_t> others;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const std::int64_t gap = arrivals[i] - arrivals[i - 1];
    if (arrivals[i - 1] <= instant_us && instant_us < arrivals[i]) {
      summary.spanning_us = gap;
      summary.resumed_at_us = arrivals[i];
    } else {
      others.push_back(gap);
    }
  }
  if (!others.empty()) {
    summary.other_max_us = *std::max_element(others.begin(), others.end());
    const auto middle = others.begin() + std::ptrdiff_t(others.size() / 2);
    std::nth_element(others.begin(), middle, others.end());
    summary.other_median_us = *middle;
  }
  return summary;
}

// Measured during the window only.
struct WindowCounts {
  std::uint64_t messages = 0;
  std::uint64_t text_messages = 0;
  std::uint64_t binary_messages = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t counted_bytes = 0;  // received by counted connections
};

// Counted over the whole run: a subscriber lost during warm-up matters as much as one lost later.
struct Failures {
  std::uint64_t connect_errors = 0;
  std::uint64_t handshake_errors = 0;
  std::uint64_t protocol_errors = 0;
  std::uint64_t decompress_errors = 0;
  std::uint64_t time_us_missing = 0;
  std::uint64_t close_frames = 0;
  std::uint64_t eofs = 0;
  std::uint64_t read_errors = 0;
};

class LoadClient {
 public:
  explicit LoadClient(Options options) : options_(std::move(options)) {}

  ~LoadClient() {
    for (auto& c : connections_)
      if (c.fd >= 0) ::close(c.fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ZSTD_freeDCtx(dctx_);
    ZSTD_freeDDict(ddict_);
  }

  // Returns the process exit status.
  int run() {
    if (!prepare()) return 1;

    phase_ = Phase::connecting;
    const double connect_deadline = monotonic_s() + options_.connect_timeout_s;
    double warmup_end = 0, window_end = 0;
    std::array<epoll_event, epoll_batch> events{};
    for (;;) {
      if (phase_ == Phase::connecting) launch_connections();

      const int ready = epoll_wait(epoll_fd_, events.data(), epoll_batch, max_wait_ms);
      if (ready < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return 1;
      }
      for (int i = 0; i < ready; ++i) dispatch(events[std::size_t(i)]);

      const double now = monotonic_s();
      if (phase_ == Phase::connecting && (settled_ == connections_.size() || now >= connect_deadline)) {
        abandon_unsettled();
        std::fprintf(stderr, "fanout_load: %u of %u subscribers connected\n", unsigned(open_count()),
                     unsigned(connections_.size()));
        phase_ = Phase::warmup;
        warmup_end = now + options_.warmup_s;
      }
      if (phase_ == Phase::warmup && now >= warmup_end) {
        start_window();
        window_end = window_start_ + options_.duration_s;
      }
      if (phase_ == Phase::measuring && now >= window_end) {
        finish_window();
        return 0;
      }
    }
  }

 private:
  enum class Phase { connecting, warmup, measuring };

  bool prepare() {
    if (!resolve_target()) return false;
    raise_file_limit();
    if (!options_.dict_path.empty() && !load_dictionary()) return false;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      std::perror("epoll_create1");
      return false;
    }
    connections_.resize(options_.connections);
    for (std::size_t i = 0; i < connections_.size(); ++i) connections_[i].counted = i % options_.parse_every != 0;
    buffer_.resize(read_chunk);
    return true;
  }

  bool resolve_target() {
    std::memset(&target_, 0, sizeof target_);
    auto& v4 = reinterpret_cast<sockaddr_in&>(target_);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target_);
    if (inet_pton(AF_INET, options_.host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(options_.port);
      target_len_ = sizeof v4;
    } else if (inet_pton(AF_INET6, options_.host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(options_.port);
      target_len_ = sizeof v6;
    } else {
      std::fprintf(stderr, "fanout_load: --host must be an IP address literal, got %s\n", options_.host.c_str());
      return false;
    }
    if (!is_loopback(target_)) {
      std::fprintf(stderr, "fanout_load: refusing non-loopback host %s\n", options_.host.c_str());
      return false;
    }
    if (options_.source_addresses > 0 && target_.ss_family != AF_INET) {
      std::fprintf(stderr, "fanout_load: --source-addresses needs an IPv4 host\n");
      return false;
    }
    host_header_ = (target_.ss_family == AF_INET6 ? "[" + options_.host + "]" : options_.host) + ":" +
                   std::to_string(options_.port);
    return true;
  }

  static void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  bool load_dictionary() {
    const auto bytes = read_file(options_.dict_path);
    if (!bytes) {
      std::fprintf(stderr, "fanout_load: cannot read dictionary %s\n", options_.dict_path.c_str());
      return false;
    }
    ddict_ = ZSTD_createDDict(bytes->data(), bytes->size());
    dctx_ = ZSTD_createDCtx();
    if (!ddict_ || !dctx_ || ZSTD_isError(ZSTD_DCtx_refDDict(dctx_, ddict_))) {
      std::fprintf(stderr, "fanout_load: cannot load dictionary %s\n", options_.dict_path.c_str());
      return false;
    }
    return true;
  }

  // Keeps at most handshakes_in_flight connections between connect() and the 101 answer,
  // so the listener's accept backlog never overflows.
  void launch_connections() {
    while (in_flight_ < options_.handshakes_in_flight && next_to_launch_ < connections_.size()) {
      start_connect(next_to_launch_++);
    }
  }

  void start_connect(std::size_t index) {
    Connection& c = connections_[index];
    c.fd = ::socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::perror("socket");
      drop(c, failures_.connect_errors);
      return;
    }
    const int on = 1;
    if (options_.gap_report && setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      drop(c, failures_.connect_errors);
      return;
    }
    if (options_.source_addresses > 0 && !bind_source(c.fd, index)) {
      drop(c, failures_.connect_errors);
      return;
    }
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_), target_len_) != 0 && errno != EINPROGRESS) {
      drop(c, failures_.connect_errors);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev);
    c.state = State::connecting;
    ++in_flight_;
  }

  // Binds the address only: the port is chosen at connect time, unique per destination rather
  // than per source address, so every source address has the whole ephemeral range.
  bool bind_source(int fd, std::size_t index) const {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) return false;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) + 1u + std::uint32_t(index % options_.source_addresses));
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
  }

  void dispatch(const epoll_event& ev) {
    Connection& c = connections_[ev.data.u64];
    switch (c.state) {
      case State::connecting: on_connected(c, ev.data.u64); break;
      case State::handshaking:
      case State::open: on_readable(c); break;
      case State::idle:
      case State::closed: break;  // stale event of a connection closed earlier in this batch
    }
  }

  void on_connected(Connection& c, std::uint64_t index) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      if (error != 0) errno = error;
      drop(c, failures_.connect_errors);
      return;
    }
    boost::beast::websocket::detail::sec_ws_key_type key;
    boost::beast::websocket::detail::make_sec_ws_key(key);
    c.key.assign(key.data(), key.size());
    const std::string request = "GET " + options_.path + " HTTP/1.1\r\nHost: " + host_header_ +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A fresh socket's send buffer always takes a request this small in one call.
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      drop(c, failures_.handshake_errors);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.state = State::handshaking;
  }

  void on_readable(Connection& c) {
    if (options_.gap_report && c.state == State::open && phase_ == Phase::measuring) note_arrival(c);
    if (c.counted && c.state == State::open) return count_bytes(c);
    // The carried-over tail goes in front of the new bytes so every frame is parsed from one buffer.
    const std::size_t have = c.pending.size();
    if (buffer_.size() < have + read_chunk) buffer_.resize(have + read_chunk);
    std::memcpy(buffer_.data(), c.pending.data(), have);
    const ssize_t n = ::read(c.fd, buffer_.data() + have, buffer_.size() - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      if (c.state == State::handshaking) {
        drop(c, failures_.handshake_errors);
      } else {
        drop(c, n == 0 ? failures_.eofs : failures_.read_errors);
      }
      return;
    }
    const std::int64_t now_us = wall_us();
    std::size_t used = 0;
    const std::size_t end = have + std::size_t(n);
    if (c.state == State::handshaking) {
      const auto head = finish_handshake(c, end);
      if (!head) return;  // incomplete (kept) or refused (closed)
      used = *head;
    }
    if (c.counted) return add_counted(c, end - used);  // frames that came with the response head
    used += parse_frames(c, buffer_.data() + used, end - used, now_us);
    if (c.state == State::open) c.pending.assign(buffer_.data() + used, end - used);
  }

  // The kernel's receive stamp of the first byte waiting (a peek leaves it in place); the clock
  // now when the socket carries none. An end of stream or an error is left to the read after.
  void note_arrival(Connection& c) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(c.fd, &msg, MSG_PEEK | MSG_DONTWAIT) != 1) return;
    std::int64_t at_us = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
        at_us = std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
      }
    }
    const std::int64_t now_us = wall_us();
    // A stamp from another clock or none at all: the time of this read instead.
    if (at_us <= 0 || at_us > now_us || now_us - at_us > stamp_plausible_us) {
      at_us = now_us;
      ++unstamped_arrivals_;
    } else {
      ++stamped_arrivals_;
    }
    // A segment still waiting after a partial read is peeked again: one arrival, not two.
    if (c.arrivals_us.empty() || c.arrivals_us.back() != at_us) c.arrivals_us.push_back(at_us);
  }

  void count_bytes(Connection& c) {
    const ssize_t n = ::recv(c.fd, buffer_.data(), read_chunk, MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return drop(c, n == 0 ? failures_.eofs : failures_.read_errors);
    add_counted(c, std::size_t(n));
  }

  void add_counted(Connection& c, std::size_t bytes) {
    if (phase_ != Phase::measuring) return;
    c.window_bytes += bytes;
    window_.counted_bytes += bytes;
  }

  // Returns the length of the response head once the whole head has arrived and was accepted.
  std::optional<std::size_t> finish_handshake(Connection& c, std::size_t end) {
    const std::string_view received(buffer_.data(), end);
    const auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      if (end > handshake_head_limit) {
        drop(c, failures_.handshake_errors);
      } else {
        c.pending.assign(received);
      }
      return std::nullopt;
    }
    const std::string_view head = received.substr(0, head_end + 2);
    boost::beast::websocket::detail::sec_ws_accept_type expected;
    boost::beast::websocket::detail::make_sec_ws_accept(expected, c.key);
    const bool switched = head.starts_with("HTTP/1.1 101 ");
    if (!switched || !has_header(head, "sec-websocket-accept", std::string_view(expected.data(), expected.size()))) {
      if (failures_.handshake_errors == 0) {
        std::fprintf(stderr, "fanout_load: handshake refused: %.*s\n",
                     int(std::min<std::size_t>(head.size(), 200)), head.data());
      }
      drop(c, failures_.handshake_errors);
      return std::nullopt;
    }
    c.key.clear();
    c.key.shrink_to_fit();
    c.pending.clear();
    c.state = State::open;
    --in_flight_;
    ++settled_;
    return head_end + 4;
  }

  static bool has_header(std::string_view head, std::string_view name, std::string_view value) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
      const std::size_t line_start = at + 2;
      const std::size_t line_end = head.find("\r\n", line_start);
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return a == char(std::tolower(static_cast<unsigned char>(b))); })) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v == value) return true;
      }
      at = line_end;
    }
    return false;
  }

  // Handles every complete frame in data; returns the number of bytes consumed.
  std::size_t parse_frames(Connection& c, const char* data, std::size_t size, std::int64_t now_us) {
    std::size_t at = 0;
    while (size - at >= 2) {
      const auto b0 = static_cast<std::uint8_t>(data[at]);
      const auto b1 = static_cast<std::uint8_t>(data[at + 1]);
      std::uint64_t length = b1 & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (size - at < 4) break;
        length = std::uint64_t(std::uint8_t(data[at + 2])) << 8 | std::uint8_t(data[at + 3]);
        header = 4;
      } else if (length == 127) {
        if (size - at < 10) break;
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) length = length << 8 | std::uint8_t(data[at + 2 + i]);
        header = 10;
      }
      // The server sends only whole, unmasked, extension-free frames.
      const bool malformed = !(b0 & 0x80) || (b0 & 0x70) || (b1 & 0x80) || length > message_limit;
      const unsigned opcode = b0 & 0x0f;
      if (malformed || (opcode != 0x1 && opcode != 0x2 && opcode != 0x8)) {
        drop(c, failures_.protocol_errors);
        return at;
      }
      if (size - at - header < length) break;
      if (opcode == 0x8) {
        drop(c, failures_.close_frames);
        return at;
      }
      on_message(c, opcode == 0x2, std::string_view(data + at + header, std::size_t(length)), header, now_us);
      at += header + std::size_t(length);
    }
    return at;
  }

  void on_message(Connection& c, bool binary, std::string_view payload, std::size_t header, std::int64_t now_us) {
    if (phase_ != Phase::measuring) return;
    ++c.window_messages;
    ++window_.messages;
    window_.payload_bytes += payload.size();
    window_.wire_bytes += header + payload.size();
    // Latency is taken for one message in sample_every: finding time_us (and for a compressed
    // message, decompressing it) would otherwise be a large part of the client's own cost.
    if (!binary) {
      if (window_.text_messages++ % options_.sample_every == 0) record_latency(payload, now_us);
      return;
    }
    if (window_.binary_messages++ % options_.sample_every != 0) return;
    if (const auto json = decompress(payload)) {
      record_latency(*json, now_us);
    } else {
      ++failures_.decompress_errors;
    }
  }

  void record_latency(std::string_view json, std::int64_t now_us) {
    if (const auto sent_us = find_time_us(json)) {
      latency_.record(now_us - *sent_us);
    } else {
      ++failures_.time_us_missing;
    }
  }

  // Exactly one complete zstd frame, decompressed with the dictionary.
  std::optional<std::string_view> decompress(std::string_view frame) {
    if (!dctx_) return std::nullopt;
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    if (scratch_.empty()) scratch_.resize(64 * 1024);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t produced = 0;
    for (;;) {
      if (produced == scratch_.size()) {
        if (scratch_.size() >= decompressed_limit) return std::nullopt;
        scratch_.resize(scratch_.size() * 2);
      }
      ZSTD_outBuffer out{scratch_.data(), scratch_.size(), produced};
      const std::size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      produced = out.pos;
      if (ZSTD_isError(rc)) return std::nullopt;
      if (rc == 0) {
        if (in.pos != in.size) return std::nullopt;  // more than one frame
        return std::string_view(scratch_.data(), produced);
      }
      if (in.pos == in.size && out.pos < out.size) return std::nullopt;  // truncated frame
    }
  }

  // Closes the connection and counts why; a subscriber that never opened is settled as failed.
  void drop(Connection& c, std::uint64_t& counter) {
    if (&counter == &failures_.connect_errors && counter == 0) {
      std::fprintf(stderr, "fanout_load: first connect error: %s\n", std::strerror(errno));
    }
    ++counter;
    if (c.state == State::connecting || c.state == State::handshaking) --in_flight_;
    if (c.state != State::open) ++settled_;
    if (c.fd >= 0) ::close(c.fd);  // also removes it from the epoll set
    c.fd = -1;
    c.state = State::closed;
    c.key.clear();
    std::string().swap(c.pending);
  }

  // Subscribers that have not finished their handshake by the deadline count as failed.
  void abandon_unsettled() {
    errno = ETIMEDOUT;
    for (auto& c : connections_) {
      if (c.state == State::connecting) drop(c, failures_.connect_errors);
      if (c.state == State::handshaking) drop(c, failures_.handshake_errors);
    }
    for (; next_to_launch_ < connections_.size(); ++next_to_launch_) {
      ++failures_.connect_errors;
      ++settled_;
    }
  }

  std::size_t open_count() const {
    return std::size_t(std::count_if(connections_.begin(), connections_.end(),
                                     [](const Connection& c) { return c.state == State::open; }));
  }

  void start_window() {
    for (auto& c : connections_) {
      c.open_at_window_start = c.state == State::open;
      c.window_messages = 0;
      c.window_bytes = 0;
      c.arrivals_us.clear();
    }
    open_at_start_ = open_count();
    if (options_.watch_pid > 0) watched_start_ = sample_process(options_.watch_pid);
    if (options_.simulator_pid > 0) simulator_start_ = sample_process(options_.simulator_pid);
    own_cpu_start_ = own_cpu_s();
    own_sched_start_ = sample_scheduler(getpid());
    window_start_ = monotonic_s();
    phase_ = Phase::measuring;
  }

  void finish_window() {
    const double elapsed = monotonic_s() - window_start_;
    const double own_cpu = own_cpu_s() - own_cpu_start_;
    const SchedSample own_sched = sample_scheduler(getpid());
    std::optional<ProcessSample> watched_end;
    if (options_.watch_pid > 0) watched_end = sample_process(options_.watch_pid);
    std::optional<ProcessSample> simulator_end;
    if (options_.simulator_pid > 0) simulator_end = sample_process(options_.simulator_pid);

    // Counted connections' messages, from the parsed ones' wire bytes per message.
    const double wire_per_message = window_.messages > 0 ? double(window_.wire_bytes) / double(window_.messages) : 0;
    auto estimate = [wire_per_message](std::uint64_t bytes) {
      return wire_per_message > 0 ? std::uint64_t(double(bytes) / wire_per_message + 0.5) : 0;
    };
    std::uint64_t min_per_connection = 0, max_per_connection = 0;
    bool first = true;
    for (const auto& c : connections_) {
      if (!c.open_at_window_start) continue;
      const std::uint64_t n = c.counted ? estimate(c.window_bytes) : c.window_messages;
      min_per_connection = first ? n : std::min(min_per_connection, n);
      max_per_connection = first ? n : std::max(max_per_connection, n);
      first = false;
    }
    const std::uint64_t all_messages = window_.messages + estimate(window_.counted_bytes);
    const double messages = double(all_messages);
    const double payload_scale = window_.messages > 0 ? messages / double(window_.messages) : 0;

    std::string out = "{";
    auto field = [&out](const char* name, const std::string& value) {
      if (out.size() > 1) out += ',';
      out += '"';
      out += name;
      out += "\":";
      out += value;
    };
    auto number = [](double v, int decimals) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", decimals, v);
      return std::string(text);
    };
    auto count = [](std::uint64_t v) { return std::to_string(v); };
    field("connections", count(connections_.size()));
    field("open_at_start", count(open_at_start_));
    field("open_at_end", count(open_count()));
    field("window_s", number(elapsed, 3));
    field("messages", count(all_messages));
    field("parsed_messages", count(window_.messages));
    field("messages_per_s", number(messages / elapsed, 1));
    field("text_messages", count(window_.text_messages));
    field("binary_messages", count(window_.binary_messages));
    field("payload_bytes", count(std::uint64_t(double(window_.payload_bytes) * payload_scale + 0.5)));
    field("wire_bytes", count(window_.wire_bytes + window_.counted_bytes));
    field("payload_bytes_per_message",
          number(window_.messages > 0 ? double(window_.payload_bytes) / double(window_.messages) : 0, 2));
    field("min_messages_per_connection", count(min_per_connection));
    field("max_messages_per_connection", count(max_per_connection));
    field("latency_samples", count(latency_.total()));
    field("p50_ms", number(latency_.percentile_ms(0.50), 3));
    field("p99_ms", number(latency_.percentile_ms(0.99), 3));
    field("max_ms", number(latency_.max_ms(), 3));
    field("connect_errors", count(failures_.connect_errors));
    field("handshake_errors", count(failures_.handshake_errors));
    field("protocol_errors", count(failures_.protocol_errors));
    field("decompress_errors", count(failures_.decompress_errors));
    field("time_us_missing", count(failures_.time_us_missing));
    field("close_frames", count(failures_.close_frames));
    field("eofs", count(failures_.eofs));
    field("read_errors", count(failures_.read_errors));
    field("client_cpu_pct", number(100.0 * own_cpu / elapsed, 1));
    // Busy: running or runnable; what is left the process spent waiting for input.
    field("client_busy_pct",
          number(100.0 * (own_sched.run_s - own_sched_start_.run_s + own_sched.wait_s - own_sched_start_.wait_s) / elapsed, 1));
    field("client_wait_pct", number(100.0 * (own_sched.wait_s - own_sched_start_.wait_s) / elapsed, 1));
    if (simulator_start_ && simulator_end) {
      field("simulator_cpu_pct", number(100.0 * (simulator_end->cpu_s - simulator_start_->cpu_s) / elapsed, 1));
    }
    if (watched_start_ && watched_end) {
      const double cpu = watched_end->cpu_s - watched_start_->cpu_s;
      field("server_cpu_s", number(cpu, 3));
      field("server_cpu_pct", number(100.0 * cpu / elapsed, 1));
      const double run = watched_end->sched.run_s - watched_start_->sched.run_s;
      const double wait = watched_end->sched.wait_s - watched_start_->sched.wait_s;
      field("server_busy_pct", number(100.0 * (run + wait) / elapsed, 1));
      field("server_wait_pct", number(100.0 * wait / elapsed, 1));
      field("server_cpu_us_per_message", number(messages > 0 ? cpu * 1e6 / messages : 0, 4));
      field("server_rss_kib_start", count(watched_start_->rss_kib));
      field("server_rss_kib_end", count(watched_end->rss_kib));
    }
    if (options_.gap_report) {
      long long instant_us = 0;
      if (std::scanf("%lld", &instant_us) != 1) instant_us = 0;
      std::vector<GapSummary> gaps;
      for (const auto& c : connections_) {
        if (c.open_at_window_start) gaps.push_back(summarize_gaps(c.arrivals_us, instant_us));
      }
      // One entry per subscriber open when the window began, in connection order.
      auto per_connection = [&gaps](std::int64_t GapSummary::*member) {
        std::string list = "[";
        for (const auto& g : gaps) {
          if (list.size() > 1) list += ',';
          list += std::to_string(g.*member);
        }
        return list + "]";
      };
      field("gap_instant_us", std::to_string(instant_us));
      field("stamped_arrivals", count(stamped_arrivals_));
      field("unstamped_arrivals", count(unstamped_arrivals_));
      field("gap_spanning_us", per_connection(&GapSummary::spanning_us));
      field("gap_resumed_at_us", per_connection(&GapSummary::resumed_at_us));
      field("gap_other_max_us", per_connection(&GapSummary::other_max_us));
      field("gap_other_median_us", per_connection(&GapSummary::other_median_us));
    }
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

  Options options_;
  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  std::string host_header_;
  int epoll_fd_ = -1;
  ZSTD_DDict* ddict_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;

  Phase phase_ = Phase::connecting;
  std::vector<Connection> connections_;
  std::size_t next_to_launch_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t settled_ = 0;  // open, or failed for good

  std::vector<char> buffer_;
  std::vector<char> scratch_;
  WindowCounts window_;
  Failures failures_;
  LatencyHistogram latency_;
  std::size_t open_at_start_ = 0;
  double window_start_ = 0;
  double own_cpu_start_ = 0;
  SchedSample own_sched_start_;
  std::optional<ProcessSample> watched_start_;
  std::optional<ProcessSample> simulator_start_;
  std::uint64_t stamped_arrivals_ = 0;
  std::uint64_t unstamped_arrivals_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"WebSocket subscriber load for the fan-out benchmark (loopback only)"};
  app.add_option("--host", options.host, "IP address of the relay (loopback)")->capture_default_str();
  app.add_option("--port", options.port, "TCP port of the relay")->required();
  app.add_option("--path", options.path, "request target, e.g. /subscribe?compress=true")->capture_default_str();
  app.add_option("-n,--connections", options.connections, "number of subscribers")
      ->check(CLI::Range(1u, 1'000'000u))->capture_default_str();
  app.add_option("--warmup", options.warmup_s, "seconds between the last handshake and the window")
      ->check(CLI::Range(0.0, 3600.0))->capture_default_str();
  app.add_option("--duration", options.duration_s, "length of the measurement window in seconds")
      ->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--connect-timeout", options.connect_timeout_s, "seconds allowed for all handshakes")
      ->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--handshakes-in-flight", options.handshakes_in_flight, "concurrent connection attempts")
      ->check(CLI::Range(1u, 65536u))->capture_default_str();
  app.add_option("--dict", options.dict_path, "zstd dictionary for compressed messages");
  app.add_option("--sample-every", options.sample_every, "take the latency of one message in this many")
      ->check(CLI::Range(1u, 1'000'000u))->capture_default_str();
  app.add_option("--parse-every", options.parse_every,
                 "parse one subscriber in this many; the others' bytes are counted and discarded unread")
      ->check(CLI::Range(1u, 1'000'000u))->capture_default_str();
  app.add_option("--source-addresses", options.source_addresses,
                 "spread connections over this many source addresses from 127.0.0.1 up (0: kernel's choice)")
      ->check(CLI::Range(0u, 254u))->capture_default_str();
  app.add_option("--watch-pid", options.watch_pid, "sample this process's CPU time and RSS at the window's edges");
  app.add_option("--simulator-pid", options.simulator_pid,
                 "sample this process's CPU time too (the translator simulator, which shares the client's core)");
  app.add_flag("--gap-report", options.gap_report,
               "note arrival times; at the window's end read an instant (wall clock, µs) from standard "
               "input and print per subscriber the gap between arrivals around it and the usual gaps");
  CLI11_PARSE(app, argc, argv);

  return LoadClient(std::move(options)).run();
}
