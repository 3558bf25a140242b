// The edge node's hostile brokers. The run-time of these scenarios starts
// with "-MQTT=" on a node file whose only broker is BrokerPort, where
// nothing listens before the scenario begins: its idle figure is the
// controller with the node configured and no broker, which costs a refused
// loopback connect a second. Then a broker of this file's own answers the
// connection and misbehaves, while the program's counter changes ten
// metrics every pass and the node publishes every 10 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "hostile.hpp"
#include "support/processes.hpp"

namespace {

constexpr int SMALL_BUFFER = 4096;
constexpr std::size_t CONNECTIONS_KEPT = 8;
// An MQTT CONNACK: session not present, accepted.
constexpr std::array<std::uint8_t, 4> CONNACK = {0x20, 0x02, 0x00, 0x00};

int listen_on(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by the accepted connections: a broker that stops reading
  // fills it soon.
  const int small = SMALL_BUFFER;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads what is there within ms; false when the peer closed.
bool drain(int fd, int ms, std::size_t at_most = 64 * 1024) {
  if (!readable(fd, ms)) return true;
  std::vector<std::uint8_t> bytes(at_most);
  return recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0;
}

// A new connection answered as a broker would: its CONNECT read, accepted.
int accept_client(int listener, int ms) {
  if (!readable(listener, ms)) return -1;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (!drain(fd, 500, 1024)
      || send(fd, CONNACK.data(), CONNACK.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(CONNACK.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ends a connection with a reset, as a broker that crashes does.
void reset(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Accepts the node, then never reads again: its socket fills, its keep-alive
// goes unanswered, and it comes back to find the same.
void stalled_broker(const HostileTarget& t, const std::atomic<int>& stop) {
  const int listener = listen_on(t.BrokerPort);
  std::vector<int> kept;
  while (stop.load() == 0) {
    const int fd = accept_client(listener, 50);
    if (fd < 0) continue;
    if (kept.size() >= CONNECTIONS_KEPT) {
      close(kept.front());
      kept.erase(kept.begin());
    }
    kept.push_back(fd);
  }
  close_all(kept);
  if (listener >= 0) close(listener);
}

// Reads 64 bytes every 20 ms: a link far slower than the node's data.
void slow_broker(const HostileTarget& t, const std::atomic<int>& stop) {
  const int listener = listen_on(t.BrokerPort);
  int fd = -1;
  while (stop.load() == 0) {
    if (fd < 0) {
      fd = accept_client(listener, 50);
      continue;
    }
    if (!drain(fd, 0, 64)) {
      close(fd);
      fd = -1;
    }
    test_support::pause_ms(20);
  }
  if (fd >= 0) close(fd);
  if (listener >= 0) close(listener);
}

// Up for 300 ms, reading everything, then gone with a reset and nobody
// listening for 300 ms, over and over.
void vanishing_broker(const HostileTarget& t, const std::atomic<int>& stop) {
  while (stop.load() == 0) {
    const int listener = listen_on(t.BrokerPort);
    std::vector<int> open;
    const auto down_at = test_support::after_ms(300);
    while (stop.load() == 0 && test_support::remaining_ms(down_at) > 0) {
      const int fd = accept_client(listener, 5);
      if (fd >= 0) open.push_back(fd);
      for (int c : open) drain(c, 0);
    }
    for (int c : open) reset(c);
    if (listener >= 0) close(listener);
    test_support::pause_ms(300);
  }
}

}  // namespace

bool write_mqtt_node_file(const HostileTarget& t) {
  std::ofstream f(t.Dir / MQTT_NODE_FILE);
  f << "[mqtt]\nbrokers = [\"127.0.0.1:" << t.BrokerPort << "\"]\nkeepalive_s = 5\n\n"
    << "[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"hostile\"\npublish_ms = 10\n"
    << "store_max = 10000\n";
  // The program counts L5 up every pass: ten metrics that all change.
  for (int i = 0; i < 10; ++i) {
    f << "\n[[metric]]\nname = \"Count/" << i << "\"\nvariable = \"L5\"\ntype = \"Int32\"\n";
  }
  return static_cast<bool>(f);
}

const HostileScenario MQTT_SCENARIOS[] = {
    {"mqtt-stalled", "a broker that accepts the node, then never reads", stalled_broker},
    {"mqtt-slow", "a broker that reads 64 bytes every 20 ms", slow_broker},
    {"mqtt-vanishing", "a broker up 300 ms, reset and gone 300 ms, again", vanishing_broker},
};
const std::size_t MQTT_SCENARIO_COUNT = sizeof MQTT_SCENARIOS / sizeof MQTT_SCENARIOS[0];
