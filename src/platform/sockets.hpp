#pragma once
#include <cstddef>
#include <cstdint>

// IPv4 TCP sockets, as plain descriptors. The only code that includes the
// socket headers; everything above it sees these calls and their results.
constexpr int NO_SOCKET = -1;

// What the calls below return in place of a descriptor or a count: each
// family its own names, so that a number means one thing where it is read.
constexpr int LISTEN_NO_SOCKET = -1;      // no socket can be made
constexpr int LISTEN_CANNOT_BIND = -2;    // the port (on that address) is taken or not allowed
constexpr int LISTEN_CANNOT_LISTEN = -3;
constexpr int LISTEN_NO_ADDRESS = -4;     // the address does not resolve
constexpr int ACCEPT_NONE_WAITING = -1;   // a non-blocking listener with nobody waiting
constexpr int ACCEPT_FAILED = -2;
constexpr int CONNECT_NO_HOST = -1;       // the name does not resolve
constexpr int CONNECT_FAILED = -2;
constexpr long IO_WOULD_BLOCK = -1;       // nothing to take, or no room, now
constexpr long IO_FAILED = -2;            // the connection failed (a closed peer on a send)

// How opening a listener ended, one family for every listener of the
// run-time (link, web server, Modbus server).
enum class ListenResult { Ok, NoSocket, CannotBind, CannotListen, NoAddress };

// What a descriptor or code from tcp_listen or tcp_listen_at says.
ListenResult listen_result(int fd_or_code);

// The words the start-up messages use for a result ("PORT IN USE OR NOT
// PERMITTED").
const char* listen_result_text(ListenResult result);

// A listening socket on every local address. SO_REUSEADDR is set, so a
// restarted run-time binds at once while a second one on the same port still
// fails. Returns the descriptor, or LISTEN_NO_SOCKET, LISTEN_CANNOT_BIND or
// LISTEN_CANNOT_LISTEN.
int tcp_listen(std::uint16_t port, int backlog, bool nonblocking);

// The same on one local address: a dotted IPv4 address or a name; null or
// empty means every address; LISTEN_NO_ADDRESS when it does not resolve.
int tcp_listen_at(const char* address, std::uint16_t port, int backlog, bool nonblocking);

// Takes a waiting connection: its descriptor, and the peer's IPv4 address in
// network byte order; or ACCEPT_NONE_WAITING, ACCEPT_FAILED.
int tcp_accept(int listener, std::uint32_t& peer_address);

// Connects to host (a dotted IPv4 address or a name) and port. The descriptor,
// or CONNECT_NO_HOST, CONNECT_FAILED.
int tcp_connect(const char* host, std::uint16_t port);

// Begins a connection to host and port without waiting: a non-blocking
// descriptor whose connection is under way (wait_writable tells when it is
// decided, socket_connect_result how), or CONNECT_NO_HOST, CONNECT_FAILED.
// A caller that must be able to give up at any moment waits in slices.
int tcp_connect_start(const char* host, std::uint16_t port);

// Once the descriptor of tcp_connect_start is writable: 0 connected, or
// CONNECT_FAILED (refused, unreachable).
int socket_connect_result(int fd);

// 0, or -1 on failure.
int set_socket_nonblocking(int fd, bool nonblocking);

// Turns TCP keepalive on with short times: a peer that vanished without a
// FIN or a reset (a pulled cable, a laptop switched off) is found out after
// about idle_s + probes * interval_s seconds and its connection fails. 0, or -1.
int set_socket_keepalive(int fd, int idle_s, int interval_s, int probes);

// Bytes received (> 0); 0 the peer closed; IO_WOULD_BLOCK nothing waiting
// (non-blocking); IO_FAILED.
long socket_receive(int fd, std::uint8_t* buffer, std::size_t size);

// Bytes the socket took (>= 0); IO_WOULD_BLOCK; IO_FAILED (a closed peer is
// an error, never a signal).
long socket_send(int fd, const std::uint8_t* data, std::size_t size);

// Sends everything, waiting as needed, for blocking sockets. 0, or IO_FAILED.
int socket_send_all(int fd, const std::uint8_t* data, std::size_t size);

void socket_close(int fd);

// The local port of a bound socket (tests listen on port 0), or 0.
std::uint16_t socket_local_port(int fd);

// Waits up to timeout_ms (-1: for ever) until one of fds can be read (or has
// closed); readable[i] says which. Returns how many, 0 on time-out, -1 error.
int wait_readable(const int* fds, std::size_t count, int timeout_ms, bool* readable);

// Waits up to timeout_ms until fd can take data. 1 ready, 0 time-out, -1 error.
int wait_writable(int fd, int timeout_ms);

// One descriptor of wait_sockets: what to wait for, and what came.
struct SocketWait {
  int Fd = -1;
  bool WantRead = false;
  bool WantWrite = false;
  bool Readable = false;  // data, a close or an error: a receive will tell
  bool Writable = false;  // room to send, or an error: a send will tell
};

// Waits up to timeout_ms (-1: for ever) until one of the descriptors is
// ready for what it wants. Returns how many are, 0 on time-out, -1 error.
int wait_sockets(SocketWait* items, std::size_t count, int timeout_ms);
