// Peer relay of the fan-out benchmark, on a widely used C++ WebSocket pub/sub library (uWebSockets
// with uSockets). It is built outside this repository from the library's public source; this file
// holds none of the library's code. Not part of the service, its tools or its tests.
//
// One thread, the library's event loop. It connects to the translator's Unix socket as the service
// does, cuts the stream into length-prefixed frames (4-byte little-endian length, then one JSON
// event) and publishes each event's JSON as a text message to one topic. Subscribers are
// WebSocket connections to /subscribe on a loopback TCP port, all on that topic. The library
// queues each published message for every subscriber and writes each subscriber's queue corked
// at the end of the loop turn.
//
// Settings, chosen to match the service's benchmark configuration: compression off, no idle
// timeout, no pings, and a subscriber closed once its backlog exceeds about 1,024 events. The
// library counts backlog in bytes (what the kernel would not take yet), so the limit is 1,024
// frames of the translator simulator's text events: 485 bytes of JSON on average (the load
// client's payload_bytes_per_message at 100 and 1,000 subscribers) plus a 4-byte frame header.
// Any GET other than a WebSocket upgrade of /subscribe answers 200 "ok" (the readiness probe).
//
// Run: uws_relay --ipc-socket PATH --port PORT [--host 127.0.0.1]; loopback addresses only.
#include <App.h>
#include <libusockets.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr unsigned backlog_events = 1024;
constexpr unsigned simulator_frame_bytes = 485 + 4;
constexpr unsigned max_backpressure_bytes = backlog_events * simulator_frame_bytes;
constexpr std::uint32_t max_frame_bytes = 4194304;  // largest payload the translator may send
constexpr unsigned max_subscriber_message = 1024;  // subscribers send only control frames
constexpr std::string_view topic = "events";

struct Subscriber {};

uWS::App* app = nullptr;
std::string stream;  // translator bytes not yet cut into events
std::uint64_t events = 0;

std::uint32_t frame_length(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// Publishes every complete event in the stream and keeps the incomplete rest.
bool publish_events() {
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const std::uint32_t length = frame_length(stream.data() + at);
    if (length > max_frame_bytes) {
      std::fprintf(stderr, "uws_relay: frame of %u bytes exceeds %u\n", length, max_frame_bytes);
      return false;
    }
    if (stream.size() - at - 4 < length) break;
    app->publish(topic, std::string_view(stream.data() + at + 4, length), uWS::OpCode::TEXT, false);
    ++events;
    at += 4 + length;
  }
  stream.erase(0, at);
  return true;
}

void connect_translator(const char* path) {
  auto* loop = reinterpret_cast<us_loop_t*>(uWS::Loop::get());
  us_socket_context_options_t options{};
  us_socket_context_t* context = us_create_socket_context(0, loop, 0, options);
  us_socket_context_on_open(0, context, [](us_socket_t* s, int, char*, int) { return s; });
  us_socket_context_on_data(0, context, [](us_socket_t* s, char* data, int length) {
    stream.append(data, std::size_t(length));
    if (!publish_events()) std::exit(1);
    return s;
  });
  us_socket_context_on_writable(0, context, [](us_socket_t* s) { return s; });
  us_socket_context_on_timeout(0, context, [](us_socket_t* s) { return s; });
  us_socket_context_on_end(0, context, [](us_socket_t* s) {
    std::fprintf(stderr, "uws_relay: translator closed after %llu events\n", static_cast<unsigned long long>(events));
    std::exit(0);
    return s;
  });
  us_socket_context_on_close(0, context, [](us_socket_t* s, int, void*) {
    std::fprintf(stderr, "uws_relay: translator connection closed after %llu events\n",
                 static_cast<unsigned long long>(events));
    std::exit(0);
    return s;
  });
  us_socket_context_on_connect_error(0, context, [](us_socket_t* s, int code) {
    std::fprintf(stderr, "uws_relay: cannot connect to the translator (%d)\n", code);
    std::exit(1);
    return s;
  });
  if (!us_socket_context_connect_unix(0, context, path, 0, 0)) {
    std::fprintf(stderr, "uws_relay: cannot connect to the translator at %s\n", path);
    std::exit(1);
  }
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ipc_socket, host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--ipc-socket") {
      ipc_socket = argv[i + 1];
    } else if (name == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (name == "--host") {
      host = argv[i + 1];
    } else {
      std::fprintf(stderr, "uws_relay: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (ipc_socket.empty() || port <= 0 || port > 65535 || !is_loopback(host)) {
    std::fprintf(stderr, "usage: uws_relay --ipc-socket PATH --port PORT [--host LOOPBACK_ADDRESS]\n");
    return 2;
  }

  uWS::App relay;
  app = &relay;
  relay
      .ws<Subscriber>("/subscribe",
                      {.compression = uWS::DISABLED,
                       .maxPayloadLength = max_subscriber_message,
                       .idleTimeout = 0,
                       .maxBackpressure = max_backpressure_bytes,
                       .closeOnBackpressureLimit = true,
                       .resetIdleTimeoutOnSend = false,
                       .sendPingsAutomatically = false,
                       .maxLifetime = 0,
                       .open = [](auto* ws) { ws->subscribe(topic); }})
      .get("/*", [](auto* res, auto*) { res->end("ok"); })
      .listen(host, port, [&](auto* listen_socket) {
        if (!listen_socket) {
          std::fprintf(stderr, "uws_relay: cannot listen on %s:%d\n", host.c_str(), port);
          std::exit(1);
        }
        std::fprintf(stderr, "uws_relay: listening on %s:%d, backlog limit %u bytes\n", host.c_str(), port,
                     max_backpressure_bytes);
      });
  connect_translator(ipc_socket.c_str());
  relay.run();
  return 0;
}
