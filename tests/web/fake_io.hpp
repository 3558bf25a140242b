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
  std::string LateBody;      // delivered once the server waits for readable input
  bool PeerClosed = false;   // a receive with nothing incoming reports the close
  bool Error = false;        // every receive and send fails
  std::string Sent;
  std::size_t SendLimit = SIZE_MAX;  // most bytes one send takes
  int BlockedSends = 0;      // sends that report would-block before any is taken
  bool NeverWritable = false;  // the client has stopped reading
  bool Closed = false;
  int Receives = 0;
};

struct FakeIo {
  std::map<int, FakeSocket> Sockets;
  std::deque<std::pair<int, std::uint32_t>> Waiting;  // connections to accept: fd, peer
  Clock* Time = nullptr;  // waits move this manual clock on by the time they take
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
    const std::size_t n = size < s.SendLimit ? size : s.SendLimit;
    s.Sent.append(reinterpret_cast<const char*>(data), n);
    return static_cast<long>(n);
  }
  int wait_readable(int fd, int ms) {
    FakeSocket& s = Sockets[fd];
    if (!s.LateBody.empty()) {
      s.Incoming += s.LateBody;
      s.LateBody.clear();
      return 1;
    }
    advance(ms);
    return 0;
  }
  int wait_writable(int fd, int ms) {
    if (Sockets[fd].NeverWritable) {
      advance(ms);
      return 0;
    }
    advance(1);
    return 1;
  }
  void close(int fd) { Sockets[fd].Closed = true; }

  void advance(int ms) {
    if (Time && ms > 0) Time->ManualMs += static_cast<std::uint32_t>(ms);
  }
};
