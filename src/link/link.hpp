#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/stored_files.hpp"
#include "link/link_frame.hpp"
#include "platform/serial.hpp"
#include "platform/wait_set.hpp"
#include "platform/wakeup.hpp"

struct EventLog;
struct RuntimeContext;

// Transport kinds. LINK_MEMORY serves tests and fuzzing: requests come from
// an input buffer and replies go to an output buffer, with no device at all.
constexpr std::uint8_t LINK_SERIAL = 0;
constexpr std::uint8_t LINK_TCP = 1;
constexpr std::uint8_t LINK_MEMORY = 2;

constexpr std::uint32_t CONNECTION_SLOTS = 16;
constexpr std::uint32_t RECEIVE_QUEUE_SIZE = 65536;  // a queue holds at most one byte less
constexpr std::uint32_t RECEIVE_CHUNK_SIZE = 4096;
constexpr int LISTEN_BACKLOG = 8;
// Replies wait per connection until its socket takes them. A connection's
// next request is taken only while a reply of the longest length still fits,
// so a peer that does not read stops being served, and nobody else notices.
constexpr std::uint32_t SEND_QUEUE_SIZE = 2 * FRAME_MAX_SIZE;
// A connection whose queued replies make no progress this long is closed:
// its peer has stopped reading (or has gone).
constexpr std::uint32_t SEND_GIVE_UP_MS = 10000;
// Keepalive: a peer gone without a word is found out within about a minute.
constexpr int KEEPALIVE_IDLE_S = 20;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
// The link's work in one pass: requests are taken, fairly across the
// connections, until one of these is spent; the rest wait for the next pass.
constexpr std::uint32_t LINK_PASS_BUDGET_US = 300;
constexpr std::uint32_t LINK_PASS_MAX_REQUESTS = 64;
// A download that hears nothing for this long is dropped: a serial line
// has no close to tell that its peer went away.
constexpr std::uint32_t DOWNLOAD_IDLE_MS = 10000;
// The receivers: one per connection slot, then the serial (or memory) one.
constexpr std::uint32_t SERIAL_RECEIVER = CONNECTION_SLOTS;
constexpr std::uint32_t RECEIVER_COUNT = CONNECTION_SLOTS + 1;

// Event kinds the workers hand to queue_link_event.
constexpr std::uint8_t LINK_CONNECTED = 0;
constexpr std::uint8_t LINK_DATA = 1;
constexpr std::uint8_t LINK_CLOSED = 2;

// Appends count bytes behind the queued ones of a queue (queued bytes from
// head on), moving those to the front when the tail has no room. The queue
// holds at most capacity bytes: bytes that do not fit are refused whole,
// false, and nothing changes.
template <std::size_t N>
bool append_to_queue(std::array<std::uint8_t, N>& queue, std::uint32_t& head,
                     std::uint32_t& queued, const std::uint8_t* bytes, std::size_t count,
                     std::size_t capacity = N) {
  if (count > capacity - queued) return false;
  if (head + queued + count > N) {
    std::memmove(queue.data(), queue.data() + head, queued);
    head = 0;
  }
  std::memcpy(queue.data() + head + queued, bytes, count);
  queued += static_cast<std::uint32_t>(count);
  return true;
}

struct ConnectionSlot {
  int Socket;               // -1 when the slot is free
  std::uint8_t Connected;   // set by LINK_CONNECTED, cleared by LINK_CLOSED
  // Set by a main thread that reads (MainReads) when its peer has gone: the
  // receive worker closes the socket, so that no send of its own can reach a
  // new connection that took the same descriptor.
  std::uint8_t Ended;
  std::uint32_t PeerAddress;  // IPv4, network byte order
  // Counts the connections the slot has held, so that the main thread knows
  // a new one from the old and never sends to a socket that took its place.
  std::uint32_t Generation;
  std::uint32_t Head;       // the oldest queued byte
  std::uint32_t Queued;     // bytes queued from Head on, 0 to 65535
  std::array<std::uint8_t, RECEIVE_QUEUE_SIZE> Queue;
  // Replies for this connection that its socket did not take at once, from
  // OutHead on, sent by the receive worker as the socket takes them.
  // OutSinceMs: when they last made progress.
  std::uint32_t OutHead;
  std::uint32_t OutCount;
  std::uint32_t OutSinceMs;
  std::array<std::uint8_t, SEND_QUEUE_SIZE> Out;
};

struct LinkEvent {
  std::uint8_t Kind;
  std::uint32_t Slot;
  std::uint32_t PeerAddress;
  std::uint32_t Length;       // LINK_DATA only
  const std::uint8_t* Data;   // LINK_DATA only, valid during the call
};

// A connection opened or closed, noted by a worker for the event log.
struct ConnectionNote {
  std::uint8_t Kind;  // LINK_CONNECTED or LINK_CLOSED
  std::uint32_t Slot;
  std::uint32_t PeerAddress;
};
constexpr std::size_t CONNECTION_NOTES = 32;

// The TCP server: a listening socket, the connection table under one lock,
// and two workers that only ever touch the table.
struct LinkServer {
  int Listener = -1;
  std::mutex TableLock;
  std::array<ConnectionSlot, CONNECTION_SLOTS> Slots{};
  // One bit per slot with bytes queued; written under TableLock, read by the
  // main thread without it so that idle connections cost a pass nothing.
  std::atomic<std::uint32_t> Pending{0};
  std::thread AcceptWorker;
  std::thread ReceiveWorker;
  std::atomic<std::uint32_t> AcceptStop{0};
  std::atomic<std::uint32_t> ReceiveStop{0};
  WakePipe AcceptWake;
  WakePipe ReceiveWake;
  std::array<std::uint8_t, RECEIVE_CHUNK_SIZE> ReceiveBuffer{};  // the receive worker's
  std::array<std::uint8_t, 16384> SendBuffer{};                   // the receive worker's
  // Set by the main thread when it queued replies or made room in a receive
  // queue, so that the receive worker looks again; see link_poll.
  bool WorkerKick = false;
  // Set before the workers start, for a main loop that sleeps between cycles:
  // the main thread reads the connections itself, from that sleep's one wait,
  // so a request wakes one thread instead of two; the receive worker then
  // only sends what a socket did not take at once. Every socket still has
  // one reader.
  bool MainReads = false;
  // Woken with every event queued, for a main thread that sleeps between
  // cycles instead of looking at Pending on every pass.
  WakePipe MainWake;
  // Connections opened and closed since link_poll last took them, under
  // TableLock; NotesWaiting lets the main thread skip the lock when there
  // are none. Notes beyond the table's size are dropped.
  std::array<ConnectionNote, CONNECTION_NOTES> Notes{};
  std::uint32_t NoteCount = 0;
  std::atomic<std::uint32_t> NotesWaiting{0};
};

// Room for the longest frame the link sends, and some: replies wait here
// while the line is slow or stalled, and one that does not fit is dropped
// whole, so every frame on the line stays whole.
constexpr std::uint32_t SERIAL_OUT_SIZE = 72 * 1024;

// The serial line. A worker reads the line into In and writes Out to it, so
// the main thread never waits for the line, nor for the kernel's terminal
// layer, which can take milliseconds over one read or write while its peer
// writes. The worker touches only the port and the queues, under Lock.
struct SerialLink {
  SerialPort Port;
  std::mutex Lock;
  std::uint32_t InHead = 0;
  std::uint32_t InCount = 0;
  std::array<std::uint8_t, RECEIVE_QUEUE_SIZE> In{};
  std::uint32_t OutHead = 0;
  std::uint32_t OutCount = 0;
  std::array<std::uint8_t, SERIAL_OUT_SIZE> Out{};
  std::array<std::uint8_t, RECEIVE_CHUNK_SIZE> WorkerBuffer{};
  std::thread Worker;
  std::atomic<std::uint32_t> Stop{0};
  WakePipe Wake;      // wakes the worker: replies queued, or room made in In
  WakePipe MainWake;  // wakes a waiting main loop: bytes arrived
  bool Kick = false;  // main thread only: the worker should look again
};

// Opens the device and starts the line's worker; false, with nothing open,
// when the device cannot be opened or set up or no thread can be had.
bool serial_link_open(SerialLink& line, const char* device, std::int32_t baud,
                      std::int32_t parity, std::int32_t stop_bits);
// Stops and joins the worker, then closes the device.
void serial_link_close(SerialLink& line);

constexpr std::size_t IDENTITY_TAG_SIZE = 13;
constexpr std::size_t UPLOAD_PATH_SIZE = 260;

// Where a request came from: a receiver (a connection slot, or the serial or
// memory line) and, for a slot, the connection it held.
struct RequestSource {
  std::uint32_t Receiver = SERIAL_RECEIVER;
  std::uint32_t Generation = 0;
};

// The preset records a download has written, by variable: record number + 1,
// 0 for none. Only the T, C, M, F and L areas leave records.
constexpr std::uint32_t PRESET_AREA_FIRST = 3;
constexpr std::uint32_t PRESET_SLOTS = 5 * 10000;

// What the command processor keeps between requests.
struct TransferState {
  std::uint32_t DownloadOpen;
  // The download's own image, built block by block; the program in the
  // context runs on until the verified end puts this one in its place.
  std::unique_ptr<std::uint8_t[]> Incoming;
  std::uint32_t IncomingSize;
  // The download belongs to the connection that began it.
  RequestSource DownloadOwner;
  std::uint32_t DownloadPeer;    // its address, for the event log; 0 on the serial line
  std::uint32_t DownloadLastMs;  // tick of its latest command
  // Which variables already have a record in the preset file the download
  // writes, so that a repeated write replaces its record.
  std::array<std::uint32_t, PRESET_SLOTS> PresetAt;
  std::uint32_t PresetRecords;
  // 1 while the open download's presets collect beside the stored program's
  // (a program file existed at its begin), 0 when they go straight into the
  // preset file.
  std::uint32_t PresetsPending;
  std::uint32_t IdentitySize;
  std::array<std::uint8_t, IDENTITY_TAG_SIZE> IdentityTag;
  // The open upload (its page is not served meanwhile) and the connection
  // that began it: when that goes, the upload can never end.
  PageUpload Upload;
  RequestSource UploadOwner;
  std::uint32_t UploadSize;
};

constexpr std::size_t MEMORY_INPUT_SIZE = 65536;
constexpr std::size_t MEMORY_OUTPUT_SIZE = 4 * FRAME_MAX_SIZE;

struct MemoryTransport {
  std::array<std::uint8_t, MEMORY_INPUT_SIZE> Input;
  std::size_t InputHead;
  std::size_t InputCount;
  std::array<std::uint8_t, MEMORY_OUTPUT_SIZE> Output;
  std::size_t OutputCount;  // bytes beyond the buffer are dropped
};

struct LinkState {
  std::uint8_t Kind = LINK_MEMORY;
  std::uint8_t SlaveAddress = 1;
  SerialLink Serial;
  LinkServer Server;
  std::uint32_t Current = 0;  // the slot whose bytes are being read and answered
  RequestSource Source{};     // the request being carried out, for its reply
  std::uint32_t NextFirstSlot = 0;  // where the next pass begins, for fairness
  std::array<FrameReceiver, RECEIVER_COUNT> Receivers{};
  std::array<std::array<std::uint8_t, PAYLOAD_STORE_SIZE>, RECEIVER_COUNT> PayloadStores{};
  std::array<std::uint32_t, CONNECTION_SLOTS> ReceiverGeneration{};
  std::array<std::uint8_t, RECEIVE_CHUNK_SIZE> Stage{};  // queued bytes copied out of the table
  TransferState Transfer{};
  // Replies are built in place after the frame header, so a data reply of
  // any length the frame allows is sent with one copy.
  std::array<std::uint8_t, FRAME_MAX_SIZE> ReplyFrame{};
  MemoryTransport Memory{};
  // Where connections and downloads are told; null tells nobody.
  EventLog* Log = nullptr;
};

// A closed link (memory kind, nothing open), receivers idle. It is large, so
// it lives on the heap.
std::unique_ptr<LinkState> make_link_state();

// What the link needs of the start options.
struct LinkConfig {
  std::int32_t ComPort = 0;             // 0: the TCP server
  const char* ComDevice = nullptr;      // the serial device; null: /dev/ttyS{ComPort-1}
  std::int32_t BaudRate = 115200;
  std::int32_t Parity = 'N';
  std::int32_t StopBits = 1;
  std::uint8_t SlaveAddress = 1;
  std::uint16_t IpPort = 5000;
  const char* BindAddress = nullptr;    // null or empty: every local address
  // The main loop sleeps in one wait between cycles (-CYCLE=): the TCP
  // server's connections are read by the main thread (LinkServer::MainReads).
  bool ReadsOnMainThread = false;
};

enum class LinkOpen {
  Ok,
  NoSerialLine,  // the serial line cannot be opened or set up
  NoTcpServer,   // the TCP server cannot be started
};

// Opens the transport the configuration chooses: a serial line when ComPort
// is not 0, else the TCP server on IpPort.
LinkOpen link_open(LinkState& link, const LinkConfig& config);

// A memory link for tests and fuzzing. Feed requests with memory_link_input.
void link_open_memory(LinkState& link, std::uint8_t slave_address);
// Appends bytes to the memory link's input; false when they do not fit.
bool memory_link_input(LinkState& link, const std::uint8_t* bytes, std::size_t count);

// Closes the transport; the workers are stopped and joined.
void link_close(LinkState& link);

// Runs the frame receivers over every byte received since the last call and
// carries out the requests they complete. Main thread, between passes.
void link_poll(RuntimeContext& ctx, LinkState& link);

// For a main loop that waits between cycles: adds the descriptors that
// become readable when the link has something for link_poll (bytes, a
// connection opened or closed; the connections themselves when the main
// thread reads them); nothing for the memory link. Once the part woke, call
// link_clear_wake before link_poll: it takes what woke the wait (and reads
// the connections), so that the next wait sleeps.
WaitPart link_add_waits(LinkState& link, WaitSet& w);
void link_clear_wake(LinkState& link);

// True while a program download is open: the controller runs no program pass
// then, since the program is about to be replaced.
bool link_download_open(const LinkState& link);

// Drops an open download whose connection has closed (or been replaced), or
// that has heard nothing for DOWNLOAD_IDLE_MS: the program that was there
// before its begin runs again. Drops an open upload whose connection has
// closed, with its half page. Called by link_poll on every pass.
void check_transfer_owners(RuntimeContext& ctx, LinkState& link);

// What the framing asks of a transport, about the receiver being read (the
// connection in Current for TCP). Each transport's own file implements them:
// link_tcp.cpp, link_serial.cpp, link_memory.cpp.
// Bytes the receiver may take now, without taking them yet (data points at
// them, valid until the next call).
std::size_t transport_peek(LinkState& link, const std::uint8_t*& data);
void transport_consume(LinkState& link, std::size_t count);
// Whether the longest reply would still fit: if not, no request is taken.
bool transport_room_for_reply(LinkState& link);
// Queues a whole frame for the request's source; false when it is dropped.
bool transport_send(LinkState& link, const std::uint8_t* frame, std::size_t size);
// Once per poll: wake the workers for what was queued or freed, and a
// waiting main loop when requests were left for want of time.
void transport_end_of_poll(LinkState& link, bool work_left);

std::size_t tcp_peek(LinkState& link, const std::uint8_t*& data);
void tcp_consume(LinkState& link, std::size_t count);
bool tcp_room_for_reply(LinkState& link);
bool tcp_send(LinkState& link, const std::uint8_t* frame, std::size_t size);
void tcp_end_of_poll(LinkState& link, bool work_left);
std::size_t serial_peek(LinkState& link, const std::uint8_t*& data);
void serial_consume(LinkState& link, std::size_t count);
bool serial_send(LinkState& link, const std::uint8_t* frame, std::size_t size);
void serial_end_of_poll(LinkState& link, bool work_left);
std::size_t memory_peek(LinkState& link, const std::uint8_t*& data);
void memory_consume(LinkState& link, std::size_t count);
bool memory_send(LinkState& link, const std::uint8_t* frame, std::size_t size);

// TCP server.
enum class ServerStart {
  Ok,
  NoListener,  // the listening socket cannot be had (listen_result says why)
  NoWorker,    // a wake pipe or a worker thread cannot be had
};
// address null: every address.
ServerStart link_server_start(LinkServer& server, const char* address, std::uint16_t port);
void link_server_stop(LinkServer& server);
// Every slot free and empty.
void clear_link_server(LinkServer& server);
// Call with TableLock held.
void queue_link_event(LinkServer& server, const LinkEvent& event);
// Copies what waits in a slot's receive queue (up to size) without taking
// it, when the slot still holds the connection of that generation; the count.
std::size_t slot_peek(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                      std::uint8_t* out, std::size_t size);
// Takes count bytes from the queue, likewise; true when the receive worker
// should be woken (the queue had been too full for it to read).
bool slot_consume(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                  std::size_t count);
// Sends a reply to the connection of the given generation in slot: at once,
// when nothing is queued before it and the socket takes it without waiting;
// else what is left is queued and the receive worker sends it. False, and
// nothing sent or queued, when that connection has gone or its queue cannot
// take the reply.
bool queue_reply(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                 const std::uint8_t* bytes, std::size_t count);
// Bytes a slot's reply queue can still take.
std::uint32_t slot_send_room(LinkServer& server, std::uint32_t slot);
// With MainReads: adds every connection whose receive queue has room to the
// wait, and reads whatever those connections hold without waiting (the
// main thread's part of the receive worker's job).
void add_connection_waits(LinkServer& server, WaitSet& w);
void receive_on_main_thread(LinkServer& server);

// The port the server listens on (tests listen on port 0), or 0.
std::uint16_t link_server_port(const LinkServer& server);

// Replies, on the connection whose bytes completed the request.
void send_reply(LinkState& link, const std::uint8_t* payload, std::uint32_t length);
// Where a data reply is built before send_built_reply sends its first length bytes.
std::uint8_t* reply_payload(LinkState& link);
void send_built_reply(LinkState& link, std::uint32_t length);
void send_done(LinkState& link);
void send_rejected(LinkState& link);
void send_declined(LinkState& link);
void send_verified(LinkState& link);

// The command processor: one accepted request, answered before it returns.
void process_command(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                     std::uint32_t length);

// Command handlers by family.
void handle_identify(LinkState& link, std::uint32_t length);
void handle_run_control(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                        std::uint32_t length);
void handle_transfer(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                     std::uint32_t length);
void handle_read_area(const RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                      std::uint32_t length);
void handle_write_variable(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                           std::uint32_t length);

// The page directory with its separator, and the upload path of a file name
// from a request (name_length bytes, ended early by a zero byte). Both
// separators are taken and written as '/'. False when the name is empty,
// names a directory, holds a ".." segment or a ':', or the path does not fit
// in out_size (with its NUL).
bool upload_path(const std::uint8_t* name, std::size_t name_length, char* out,
                 std::size_t out_size);
// Deletes every file of the page directory, leaving its subdirectories. 0.
int clear_page_directory();
