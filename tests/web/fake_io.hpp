#pragma once
// A scripted socket layer for the web engine: no network, every byte a test
// sends in or the server sends out is in plain view.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "platform/clock.hpp"

struct FakeSocket {
  std::string Incoming;      // what the next receive delivers (all of it)
  std::string LateBody;      // delivered by a receive once Incoming is taken and the
  std::uint32_t LateBodyAtMs = 0;  // manual clock has reached this tick
  bool PeerClosed = false;   // a receive with nothing incoming reports the close
  bool Error = false;        // every receive and send fails
  std::string Sent;
  std::size_t SendLimit = SIZE_MAX;  // most bytes one send takes
  int BlockedSends = 0;      // sends that report would-block before any is taken
  bool NeverWritable = false;  // the client has stopped reading
  std::size_t Room = SIZE_MAX;  // bytes the socket takes before it is full (a slow reader)
  bool Closed = false;
  int Receives = 0;
};

struct FakeIo {
  std::map<int, FakeSocket> Sockets;
  std::deque<std::pair<int, std::uint32_t>> Waiting;  // connections to accept: fd, peer
  Clock* Time = nullptr;  // the manual clock that late bodies arrive by
  int Accepts = 0;
  int NextFd = 100;

  // Queues a connection from peer; its socket.
  FakeSocket& connect(std::uint32_t peer, int* fd_out = nullptr) {
    const int fd = NextFd++;
    Waiting.emplace_back(fd, peer);
    if (fd_out) *fd_out = fd;
    return Sockets[fd];
  }

  int accept(int, std::uint32_t& peer) {
    ++Accepts;
    if (Waiting.empty()) return -1;
    const auto [fd, address] = Waiting.front();
    Waiting.pop_front();
    peer = address;
    return fd;
  }
  long receive(int fd, std::uint8_t* buffer, std::size_t size) {
    FakeSocket& s = Sockets[fd];
    ++s.Receives;
    if (s.Error) return -2;
    if (s.Incoming.empty() && !s.LateBody.empty() && Time && Time->ManualMs >= s.LateBodyAtMs) {
      s.Incoming.swap(s.LateBody);
    }
    if (s.Incoming.empty()) return s.PeerClosed ? 0 : -1;
    const std::size_t n = s.Incoming.size() < size ? s.Incoming.size() : size;
    std::memcpy(buffer, s.Incoming.data(), n);
    s.Incoming.erase(0, n);
    return static_cast<long>(n);
  }
  long send(int fd, const std::uint8_t* data, std::size_t size) {
    FakeSocket& s = Sockets[fd];
    if (s.Error) return -2;
    if (s.NeverWritable || s.BlockedSends > 0) {
      if (s.BlockedSends > 0) --s.BlockedSends;
      return -1;
    }
    if (s.Room == 0) return -1;
    std::size_t n = size < s.SendLimit ? size : s.SendLimit;
    if (n > s.Room) n = s.Room;
    if (s.Room != SIZE_MAX) s.Room -= n;
    s.Sent.append(reinterpret_cast<const char*>(data), n);
    return static_cast<long>(n);
  }
  // A socket with input (or its close) waiting; for the listener (no socket
  // of its own here), a connection waiting to be accepted.
  bool waiting(int fd) {
    const auto it = Sockets.find(fd);
    if (it == Sockets.end()) return !Waiting.empty();
    const FakeSocket& s = it->second;
    const bool late = !s.LateBody.empty() && Time && Time->ManualMs >= s.LateBodyAtMs;
    return !s.Incoming.empty() || late || s.PeerClosed || s.Error;
  }
  void readable(const int* fds, std::size_t n, bool* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = waiting(fds[i]);
  }
  void close(int fd) { Sockets[fd].Closed = true; }
};
