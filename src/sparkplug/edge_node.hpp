#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sparkplug/metric_table.hpp"
#include "sparkplug/sparkplug_config.hpp"
#include "sparkplug/sparkplug_payload.hpp"

struct EventLog;
struct RuntimeContext;
struct mosquitto;

// The Sparkplug B edge node ("-MQTT="). libmosquitto's own thread does the
// network; the main thread, between two cycles, samples the metrics into the
// store, publishes (a publish only queues the message for that thread) and
// carries out the commands that thread received. Nothing here waits on the
// broker: a broker that does not take what is queued stops the publishing,
// and the store keeps the changes, bounded, until one does.

constexpr std::size_t INBOX_SLOTS = 8;
constexpr std::size_t INBOX_MESSAGE_SIZE = 16 * 1024;
// Messages handed to libmosquitto and not yet written to its socket; past
// this nothing more is handed over, so its queue cannot grow without bound.
constexpr std::uint32_t OUTSTANDING_MAX = 32;
constexpr const char* BDSEQ_FILE_NAME = "veltrona_bdseq.txt";

enum class InboxKind : std::uint8_t { Command, HostState, TooLarge };

struct InboxMessage {
  InboxKind Kind = InboxKind::Command;
  std::size_t Size = 0;
  std::array<std::uint8_t, INBOX_MESSAGE_SIZE> Bytes{};
};

// What libmosquitto's thread hands the main thread, under Lock.
struct MqttShared {
  std::mutex Lock;
  bool Connected = false;      // a CONNACK that accepted us, not yet seen
  int Refused = 0;             // a CONNACK's refusal code, not yet seen
  bool Lost = false;           // the connection ended (thread ending)
  std::array<InboxMessage, INBOX_SLOTS> Inbox;
  std::size_t InboxCount = 0;
  std::uint32_t InboxDropped = 0;
  bool AttemptFailed = false;  // the connector could not start the attempt
  std::atomic<std::uint32_t> Outstanding{0};
  // The connector's orders: the main thread asks, the connector carries out.
  std::condition_variable Wake;
  bool AttemptAsked = false;
  bool Quit = false;
  bool QuitForce = false;  // the thread may be stuck on a broker: do not wait for it
  std::string Host;
  std::uint16_t Port = 0;
  std::uint32_t KeepaliveS = 0;
  std::vector<std::uint8_t> Will;  // the death of the attempt's session, sized at start
  // Written by the thread once a session stands, so the next start counts on.
  std::uint8_t SessionBdSeq = 0;
  std::string NcmdTopic;
  std::string NdeathTopic;
  std::string StateTopic;
};

enum class NodeState : std::uint8_t {
  Idle,        // no connection; the next attempt at RetryAtMs
  Connecting,  // libmosquitto's thread is connecting
  Connected,   // waiting for the primary host to say it is online
  Born,        // birth sent: data flows
  Closing,     // disconnect asked; waiting for the thread to end
};

struct EdgeNode {
  SparkplugConfig Config;
  MetricTable Table;
  ChangeStore Store;
  PayloadEncoder Encoder;
  std::unique_ptr<DecodeArena> Arena;
  std::vector<CommandMetric> Command;
  std::vector<std::uint32_t> Values;  // a birth's current values
  std::unique_ptr<MqttShared> Shared;  // its address is libmosquitto's user data
  std::array<InboxMessage, INBOX_SLOTS> Taken;  // the inbox, copied out
  mosquitto* Client = nullptr;
  // Makes each connection attempt, so that neither a name look-up nor the
  // join of the last session's thread ever lands between two cycles.
  std::thread Connector;
  NodeState State = NodeState::Idle;
  std::size_t Broker = 0;         // index into Config.Brokers
  std::size_t FailedInARow = 0;   // attempts without a session since the last one
  bool SessionStood = false;      // the current connection was accepted
  std::uint8_t BdSeq = 0;
  std::uint8_t Seq = 0;
  std::uint64_t HostStampMs = 0;  // newest STATE timestamp seen
  std::uint32_t RetryAtMs = 0;
  std::uint32_t NextPublishMs = 0;
  std::uint64_t Births = 0;
  std::uint64_t DataMessages = 0;
  std::string Topics[4];  // NBIRTH, NDATA, NDEATH, NCMD
  EventLog* Log = nullptr;
};

enum class EdgeNodeStart { Ok, NoLibrary, BadTls };

// Reads the file; message as for load_sparkplug_config.
SparkplugConfigLoad edge_node_configure(EdgeNode& node, const char* path,
                                        std::array<char, MQTT_MESSAGE_SIZE>& message);
// Makes the client and the first connection attempt. The bdSeq file in the
// working directory gives the session number to go on from.
EdgeNodeStart edge_node_start(EdgeNode& node, EventLog* log, std::uint32_t now_ms);

// Between two cycles: commands, session changes, sampling, publishing.
void edge_node_between_cycles(EdgeNode& node, RuntimeContext& ctx, const ControllerFigures& f,
                              std::uint32_t now_ms);

// Tells the host this node goes (NDEATH), disconnects and ends the thread;
// a broker that does not take the goodbye within half a second is left.
void edge_node_stop(EdgeNode& node);

// The session number in the bdSeq file: the last one a broker accepted.
// False when there is none (a first start) or it cannot be read.
bool read_bd_seq_file(const char* path, std::uint8_t& bd_seq);
