/*
 * Keeps one Sparkplug edge node in session with one broker of a list, and publishes its births,
 * data and deaths through libmosquitto. The caller runs edge_node_configure, then edge_node_start,
 * then edge_node_between_cycles repeatedly, and edge_node_stop last. Connecting happens on a
 * connector thread and the callbacks run on libmosquitto's network thread; both hand results to
 * the main thread through MqttShared. The main thread picks those up once per call, moves
 * node.State on, samples metrics into the change store and sends from it. A lost or failed
 * connection leads through Idle to an attempt at the next broker.
 */
#include "sparkplug/edge_node.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <mosquitto.h>

#include "controller/event_log.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace {

constexpr int QOS_AT_MOST_ONCE = 0;
constexpr int QOS_AT_LEAST_ONCE = 1;
// After a lost connection the next broker is tried almost at once; after
// every broker of the list failed in a row, once a second.
constexpr std::uint32_t NEXT_BROKER_MS = 50;
constexpr std::uint32_t ROUND_RETRY_MS = 1000;
constexpr std::uint32_t GOODBYE_WAIT_MS = 500;
// These index EdgeNode::Topics, which edge_node_configure fills in; publish takes one of them as
// its "which".
constexpr std::size_t TOPIC_BIRTH = 0;
constexpr std::size_t TOPIC_DATA = 1;
constexpr std::size_t TOPIC_DEATH = 2;
constexpr std::size_t TOPIC_COMMAND = 3;

// Wall time goes into payloads and samples only. Retry and publish deadlines compare now_ms or
// tick_ms through due, so a step of the system clock does not move them.
std::uint64_t wall_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The signed difference keeps this right when the 32-bit counter wraps: now=5 and at=0xFFFFFFF0
// give 21, so it is due, while the reverse gives -21 and is not. It holds only for deadlines less
// than 2^31 ms away, about 24 days.
bool due(std::uint32_t now, std::uint32_t at) { return static_cast<std::int32_t>(now - at) >= 0; }

void write_bd_seq_file(std::uint8_t bd_seq) {
  // The longest text is "255\n", four characters and the terminator. snprintf's result leaves the
  // terminator out, so it does not reach the file.
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%u\n", unsigned{bd_seq});
  write_file_atomic(BDSEQ_FILE_NAME, reinterpret_cast<const std::uint8_t*>(text),
                    static_cast<std::size_t>(n));
}

// libmosquitto's thread: the calls below run there, and touch only Shared.
void on_connect(mosquitto* mosq, void* data, int rc) {
  auto* s = static_cast<MqttShared*>(data);
  if (rc != 0) {
    {
      std::lock_guard hold(s->Lock);
      s->Refused = rc;
    }
    // Ends the thread's loop instead of letting it retry the same broker.
    mosquitto_disconnect(mosq);
    return;
  }
  // The client is created with a clean session, so the broker remembers no subscriptions and they
  // are made again on every connect. They are requested before Connected is set, so the main
  // thread cannot publish a birth ahead of them.
  mosquitto_subscribe(mosq, nullptr, s->NcmdTopic.c_str(), QOS_AT_LEAST_ONCE);
  if (!s->StateTopic.empty()) {
    mosquitto_subscribe(mosq, nullptr, s->StateTopic.c_str(), QOS_AT_LEAST_ONCE);
  }
  // On this thread, so the disk never holds up a cycle.
  write_bd_seq_file(s->SessionBdSeq);
  std::lock_guard hold(s->Lock);
  s->Connected = true;
}

void on_disconnect(mosquitto* mosq, void* data, int) {
  auto* s = static_cast<MqttShared*>(data);
  // The main thread chooses the next broker and the next will; the loop
  // must end rather than reconnect by itself.
  mosquitto_disconnect(mosq);
  std::lock_guard hold(s->Lock);
  s->Lost = true;
}

void on_publish(mosquitto*, void* data, int) {
  auto* s = static_cast<MqttShared*>(data);
  // start_attempt sets the count back to zero, so a callback may arrive with nothing left to count
  // off; the test keeps it from going below zero.
  if (s->Outstanding.load() > 0) s->Outstanding.fetch_sub(1);
}

void on_message(mosquitto*, void* data, const mosquitto_message* m) {
  auto* s = static_cast<MqttShared*>(data);
  const bool command = std::strcmp(m->topic, s->NcmdTopic.c_str()) == 0;
  const bool state = !s->StateTopic.empty() && std::strcmp(m->topic, s->StateTopic.c_str()) == 0;
  if (!command && !state) return;
  std::lock_guard hold(s->Lock);
  // When the main thread has not emptied the inbox in time, the newest message is dropped and only
  // counted. serve_session reports the count as "inbox-full".
  if (s->InboxCount >= INBOX_SLOTS) {
    ++s->InboxDropped;
    return;
  }
  InboxMessage& slot = s->Inbox[s->InboxCount++];
  const auto size = static_cast<std::size_t>(m->payloadlen < 0 ? 0 : m->payloadlen);
  // An oversized message still takes a slot, with size 0 and no bytes copied, so that the main
  // thread can log the refusal. A payload of exactly INBOX_MESSAGE_SIZE bytes still fits.
  slot.Kind = size > INBOX_MESSAGE_SIZE ? InboxKind::TooLarge
              : command                 ? InboxKind::Command
                                        : InboxKind::HostState;
  slot.Size = size > INBOX_MESSAGE_SIZE ? 0 : size;
  if (slot.Size > 0) std::memcpy(slot.Bytes.data(), m->payload, slot.Size);
}

std::string topic(const SparkplugConfig& c, const char* kind) {
  return "spBv1.0/" + c.GroupId + "/" + kind + "/" + c.EdgeNodeId;
}

const BrokerAddress& broker(const EdgeNode& node) { return node.Config.Brokers[node.Broker]; }

// Sends whatever the last encode_ call left in node.Encoder, so encoding and publishing must
// follow each other directly. True means libmosquitto accepted the message, not that the broker
// has it; Outstanding counts those until on_publish runs.
bool publish(EdgeNode& node, std::size_t which, int qos) {
  MqttShared& s = *node.Shared;
  const int rc = mosquitto_publish(node.Client, nullptr, node.Topics[which].c_str(),
                                   static_cast<int>(node.Encoder.Size), node.Encoder.Buffer.data(),
                                   qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  s.Outstanding.fetch_add(1);
  return true;
}

// Needs at least one configured broker, because of the modulo. With two brokers, the first failure
// moves from 0 to 1 and waits 50 ms; the second returns to 0, completes the round, waits 1000 ms
// and restarts the count. With a single broker every failure completes a round.
void retry_later(EdgeNode& node, std::uint32_t now_ms) {
  ++node.FailedInARow;
  node.Broker = (node.Broker + 1) % node.Config.Brokers.size();
  const bool round_failed = node.FailedInARow >= node.Config.Brokers.size();
  node.RetryAtMs = now_ms + (round_failed ? ROUND_RETRY_MS : NEXT_BROKER_MS);
  if (round_failed) node.FailedInARow = 0;
  node.State = NodeState::Idle;
}

// The connector thread: each attempt ends the last session's network thread,
// sets the will and starts the next connection; the main thread only asks.
void connector(mosquitto* client, MqttShared* s) {
  bool running = false;
  std::vector<std::uint8_t> will;
  std::unique_lock hold(s->Lock);
  for (;;) {
    // The predicate is tested before sleeping, so an attempt asked for while this thread was busy
    // connecting is not missed. Quit is looked at first and wins over a pending attempt.
    s->Wake.wait(hold, [s] { return s->AttemptAsked || s->Quit; });
    if (s->Quit) break;
    s->AttemptAsked = false;
    // The parameters are copied so the lock can be released before the library calls.
    // mosquitto_loop_stop waits for the network thread, whose callbacks take the same lock;
    // holding it here could block both for good.
    const std::string host = s->Host;
    const int port = s->Port;
    const int keepalive = static_cast<int>(s->KeepaliveS);
    will = s->Will;
    hold.unlock();
    if (running) mosquitto_loop_stop(client, false);
    // The will travels in the CONNECT packet, so it must be set before the connection is started.
    mosquitto_will_set(client, s->NdeathTopic.c_str(), static_cast<int>(will.size()), will.data(),
                       QOS_AT_LEAST_ONCE, false);
    const bool started = mosquitto_connect_async(client, host.c_str(), port, keepalive) == MOSQ_ERR_SUCCESS
                         && mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
    running = started;
    hold.lock();
    if (!started) s->AttemptFailed = true;
  }
  const bool force = s->QuitForce;
  hold.unlock();
  if (running) mosquitto_loop_stop(client, force);
}

void start_attempt(EdgeNode& node) {
  MqttShared& s = *node.Shared;
  // The will carries the same BdSeq the birth of this session will carry, which lets a host match
  // a death to its birth. The payload is copied into Will below because the encoder's buffer is
  // reused by later messages.
  encode_death(node.Encoder, node.BdSeq, wall_ms());
  const BrokerAddress& b = broker(node);
  {
    std::lock_guard hold(s.Lock);
    // Old results are cleared under the same lock that sets AttemptAsked, so the connector cannot
    // begin before they are gone.
    s.Connected = false;
    s.Refused = 0;
    s.Lost = false;
    s.AttemptFailed = false;
    s.InboxCount = 0;
    s.InboxDropped = 0;
    s.SessionBdSeq = node.BdSeq;
    s.Host = b.Host;
    s.Port = b.Port;
    s.KeepaliveS = node.Config.KeepaliveS;
    s.Will.assign(node.Encoder.Buffer.data(), node.Encoder.Buffer.data() + node.Encoder.Size);
    s.AttemptAsked = true;
  }
  s.Outstanding.store(0);
  s.Wake.notify_one();
  node.SessionStood = false;
  node.State = NodeState::Connecting;
}

void log_to(EdgeNode& node, EventKind kind, const char* format, const char* text,
            unsigned number) {
  if (node.Log != nullptr) log_event(*node.Log, kind, format, text, number);
}

// Everything still in the store was never told to a host in a session that
// lasted: it goes out as history after the next birth.
void mark_store_historical(ChangeStore& store) {
  for (std::size_t i = 0; i < stored_count(store); ++i) {
    const_cast<ChangeRecord&>(stored_at(store, i)).Historical = true;
  }
}

// Values recorded for the live session are older than what a new birth
// tells; they go, history stays.
void drop_live_records(ChangeStore& store) {
  // Removes from the newest end and stops at the first historical record. With two historical
  // records followed by three live ones, Added falls by three and the two remain.
  while (stored_count(store) > 0) {
    const ChangeRecord& newest = stored_at(store, stored_count(store) - 1);
    if (newest.Historical) break;
    --store.Added;
  }
}

void connection_ended(EdgeNode& node, std::uint32_t now_ms) {
  // A session in Closing was already logged by say_goodbye. The entry is written before BdSeq and
  // Broker change below, so it names the session that ended.
  if (node.State == NodeState::Born || node.State == NodeState::Connected) {
    log_to(node, EventKind::MqttDeath, "broker=%s bdseq=%u cause=lost", broker(node).Host.c_str(),
           node.BdSeq);
  }
  mark_store_historical(node.Store);
  for (Metric& m : node.Table.Metrics) m.PendingAt = 0;
  // A session the broker accepted used its number; a refused attempt did not.
  if (node.SessionStood) {
    // The number wraps from 255 to 0. Clearing FailedInARow makes this loss count as the first
    // failure of a new round.
    node.BdSeq = static_cast<std::uint8_t>(node.BdSeq + 1);
    node.FailedInARow = 0;
  }
  retry_later(node, now_ms);
}

// Also serves a rebirth in a running session. The store, Seq and State change only after the
// publish was accepted, so a failed one loses no recorded change.
void birth(EdgeNode& node, const RuntimeContext& ctx, const ControllerFigures& f,
           std::uint32_t now_ms) {
  for (std::size_t i = 0; i < node.Table.Metrics.size(); ++i) {
    node.Values[i] = read_metric(ctx, node.Table.Metrics[i], f);
  }
  encode_birth(node.Encoder, node.Table, node.Values.data(), node.BdSeq, wall_ms());
  if (!publish(node, TOPIC_BIRTH, QOS_AT_MOST_ONCE)) return;
  drop_live_records(node.Store);
  mark_all_told(node.Table, ctx, f);
  // The data messages after a birth count from 1, also after a rebirth.
  node.Seq = 1;
  node.State = NodeState::Born;
  // Due at once, so history left in the store can go out in the same edge_node_between_cycles
  // call.
  node.NextPublishMs = now_ms;
  ++node.Births;
  log_to(node, EventKind::MqttBirth, "broker=%s bdseq=%u", broker(node).Host.c_str(), node.BdSeq);
}

// A clean goodbye: the will is not sent for a disconnect we ask for, so the
// death is published first.
void say_goodbye(EdgeNode& node) {
  encode_death(node.Encoder, node.BdSeq, wall_ms());
  publish(node, TOPIC_DEATH, QOS_AT_MOST_ONCE);
  log_to(node, EventKind::MqttDeath, "broker=%s bdseq=%u cause=goodbye", broker(node).Host.c_str(),
         node.BdSeq);
  mosquitto_disconnect(node.Client);
  // Closing stops births, data and commands. The session is over only when on_disconnect reports
  // Lost; connection_ended then advances BdSeq and moves to the next broker.
  node.State = NodeState::Closing;
}

void host_state(EdgeNode& node, const InboxMessage& m, const RuntimeContext& ctx,
                const ControllerFigures& f, std::uint32_t now_ms) {
  HostState state;
  if (!parse_host_state(m.Bytes.data(), m.Size, state)) return;
  // A retained message older than one already seen is a stale repeat.
  if (state.TimestampMs < node.HostStampMs) return;
  node.HostStampMs = state.TimestampMs;
  if (state.Online && node.State == NodeState::Connected) birth(node, ctx, f, now_ms);
  // Only a host that goes away sends the node elsewhere; one that is not
  // there yet is waited for, or the node would hop from broker to broker
  // on a retained "offline".
  if (!state.Online && node.State == NodeState::Born) say_goodbye(node);
}

const Metric* find_metric(const EdgeNode& node, const CommandMetric& c) {
  for (const Metric& m : node.Table.Metrics) {
    // A name takes precedence: when one is given, the alias is not looked at, even if the name
    // matches nothing. With neither, no metric matches.
    if (c.HasName ? m.Def.Name == c.Name : c.HasAlias && m.Alias == c.Alias) return &m;
  }
  return nullptr;
}

void refuse(EdgeNode& node, const CommandMetric& c, const char* why) {
  char name[96];
  if (c.HasName) {
    // The cut at 80 characters keeps the closing quote: six characters, 80 and the quote make 87,
    // within the 96 of the buffer.
    std::snprintf(name, sizeof name, "name=\"%.80s\"", c.Name.c_str());
  } else {
    std::snprintf(name, sizeof name, "alias=%llu", static_cast<unsigned long long>(c.Alias));
  }
  if (node.Log != nullptr) log_event(*node.Log, EventKind::MqttCommandRefused, "%s why=%s", name, why);
}

void apply_command_metric(EdgeNode& node, const CommandMetric& c, RuntimeContext& ctx,
                          const ControllerFigures& f, std::uint32_t now_ms) {
  const Metric* m = find_metric(node, c);
  if (m == nullptr) return refuse(node, c, "unknown-metric");
  // Handled ahead of the Writable test, so a rebirth request does not depend on that flag. Only a
  // boolean true counts.
  if (m->Source == MetricSource::Rebirth) {
    if (c.Value.Kind != WireValue::Bool || c.Value.Integer == 0) return refuse(node, c, "not-true");
    log_to(node, EventKind::MqttRebirthAsked, "broker=%s bdseq=%u", broker(node).Host.c_str(),
           node.BdSeq);
    if (node.State == NodeState::Born) birth(node, ctx, f, now_ms);
    return;
  }
  if (!m->Def.Writable) return refuse(node, c, "not-writable");
  std::uint32_t value = 0;
  // The value reaches the controller only after its kind and range were accepted; a refusal leaves
  // ctx untouched.
  switch (command_value(*m, c.Value, value)) {
    case CommandValue::Ok: write_metric(ctx, *m, value); break;
    case CommandValue::WrongKind: return refuse(node, c, "wrong-type");
    case CommandValue::OutOfRange: return refuse(node, c, "out-of-range");
  }
}

void command(EdgeNode& node, const InboxMessage& m, RuntimeContext& ctx,
             const ControllerFigures& f, std::uint32_t now_ms) {
  // The whole message is decoded before anything is applied, so a malformed one changes nothing.
  // After that each metric stands alone: one refused does not stop the others.
  const CommandDecode decoded = decode_command(*node.Arena, m.Bytes.data(), m.Size, node.Command);
  if (decoded != CommandDecode::Ok) {
    refuse(node, CommandMetric{}, decoded == CommandDecode::TooMany ? "too-many-metrics"
                                                                    : "malformed");
    return;
  }
  for (const CommandMetric& c : node.Command) apply_command_metric(node, c, ctx, f, now_ms);
}

struct Taken {
  bool Connected = false;
  int Refused = 0;
  bool Lost = false;
  bool AttemptFailed = false;
  std::size_t Count = 0;
  std::uint32_t Dropped = 0;
};

Taken take_shared(EdgeNode& node) {
  MqttShared& s = *node.Shared;
  std::lock_guard hold(s.Lock);
  // Initialised by position, so the order must match the fields of Taken; several are bool, and a
  // swap would still compile.
  Taken t{s.Connected, s.Refused, s.Lost, s.AttemptFailed, s.InboxCount, s.InboxDropped};
  for (std::size_t i = 0; i < s.InboxCount; ++i) {
    InboxMessage& to = node.Taken[i];
    to.Kind = s.Inbox[i].Kind;
    to.Size = s.Inbox[i].Size;
    std::memcpy(to.Bytes.data(), s.Inbox[i].Bytes.data(), to.Size);
  }
  // Cleared under the same lock as the copy, so each event is handled once and none set in between
  // is lost. Parsing happens later, without holding up the network thread.
  s.Connected = false;
  s.Refused = 0;
  s.Lost = false;
  s.AttemptFailed = false;
  s.InboxCount = 0;
  s.InboxDropped = 0;
  return t;
}

void serve_session(EdgeNode& node, RuntimeContext& ctx, const ControllerFigures& f,
                   std::uint32_t now_ms) {
  const Taken t = take_shared(node);
  // Handled before the messages, since a host state taken in the same pass can only cause a birth
  // once State is Connected. It also comes before Lost, so a session that came and went between
  // two calls still uses up its number.
  if (t.Connected) {
    node.SessionStood = true;
    node.State = NodeState::Connected;
    node.HostStampMs = 0;
    log_to(node, EventKind::MqttConnected, "broker=%s port=%u", broker(node).Host.c_str(),
           broker(node).Port);
    if (node.Config.PrimaryHostId.empty()) birth(node, ctx, f, now_ms);
  }
  for (std::size_t i = 0; i < t.Count && !t.Lost; ++i) {
    const InboxMessage& m = node.Taken[i];
    if (m.Kind == InboxKind::HostState) host_state(node, m, ctx, f, now_ms);
    // State is tested for each message: if a host state earlier in the batch led to a goodbye, the
    // commands behind it are ignored.
    if (m.Kind == InboxKind::Command && node.State == NodeState::Born) command(node, m, ctx, f, now_ms);
    if (m.Kind == InboxKind::TooLarge) refuse(node, CommandMetric{}, "too-large");
  }
  if (t.Dropped > 0) refuse(node, CommandMetric{}, "inbox-full");
  if (t.Lost) connection_ended(node, now_ms);
  // Refused at once (nobody listens there, or the name is unknown): on to
  // the next broker.
  if (t.AttemptFailed && node.State == NodeState::Connecting) retry_later(node, now_ms);
}

void publish_data(EdgeNode& node, std::uint32_t now_ms) {
  if (node.State != NodeState::Born || !due(now_ms, node.NextPublishMs)) return;
  if (stored_count(node.Store) == 0) return;
  // A broker that does not take what was handed over gets nothing more; the
  // store keeps the changes meanwhile.
  if (node.Shared->Outstanding.load() >= OUTSTANDING_MAX) return;
  // A long backlog goes out in pieces of at most DATA_RECORDS_MAX records, oldest first, one piece
  // per PublishMs.
  const std::size_t n = stored_count(node.Store) < DATA_RECORDS_MAX ? stored_count(node.Store)
                                                                     : DATA_RECORDS_MAX;
  encode_data(node.Encoder, node.Table, node.Store, n, node.Seq, wall_ms());
  // On failure the records, Seq and the deadline stay as they are, so the next call tries the same
  // records again.
  if (!publish(node, TOPIC_DATA, QOS_AT_MOST_ONCE)) return;
  drop_oldest(node.Store, n);
  for (Metric& m : node.Table.Metrics) m.PendingAt = 0;
  node.Seq = static_cast<std::uint8_t>(node.Seq + 1);
  node.NextPublishMs = now_ms + node.Config.PublishMs;
  ++node.DataMessages;
}

}  // namespace

bool read_bd_seq_file(const char* path, std::uint8_t& bd_seq) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned value = 0;
  // At most three digits are read, which bounds the value at 999; what exceeds 255 is refused.
  // bd_seq is written only on success.
  const int got = std::fscanf(f, "%3u", &value);
  std::fclose(f);
  if (got != 1 || value > 255) return false;
  bd_seq = static_cast<std::uint8_t>(value);
  return true;
}

// Each step builds on the one before: the table comes from the configuration, the store and
// encoder from the table. edge_node_start needs a result of Ok, as Shared and the topics do not
// exist otherwise.
SparkplugConfigLoad edge_node_configure(EdgeNode& node, const char* path,
                                        std::array<char, MQTT_MESSAGE_SIZE>& message) {
  const SparkplugConfigLoad loaded = load_sparkplug_config(path, node.Config, message);
  if (loaded != SparkplugConfigLoad::Ok) return loaded;
  build_metric_table(node.Config, node.Table);
  open_change_store(node.Store, node.Config.StoreMax, node.Table.Metrics.size());
  open_payload_encoder(node.Encoder, node.Table);
  node.Arena = std::make_unique<DecodeArena>();
  node.Command.reserve(COMMAND_METRICS_MAX);
  node.Values.assign(node.Table.Metrics.size(), 0);
  node.Shared = std::make_unique<MqttShared>();
  node.Topics[TOPIC_BIRTH] = topic(node.Config, "NBIRTH");
  node.Topics[TOPIC_DATA] = topic(node.Config, "NDATA");
  node.Topics[TOPIC_DEATH] = topic(node.Config, "NDEATH");
  node.Topics[TOPIC_COMMAND] = topic(node.Config, "NCMD");
  return SparkplugConfigLoad::Ok;
}

EdgeNodeStart edge_node_start(EdgeNode& node, EventLog* log, std::uint32_t now_ms) {
  node.Log = log;
  mosquitto_lib_init();
  // The client keeps the raw pointer to Shared and passes it to every callback, so Shared must
  // outlive the client.
  node.Client = mosquitto_new(node.Config.ClientId.c_str(), true, node.Shared.get());
  if (node.Client == nullptr) return EdgeNodeStart::NoLibrary;
  mosquitto_connect_callback_set(node.Client, on_connect);
  mosquitto_disconnect_callback_set(node.Client, on_disconnect);
  mosquitto_publish_callback_set(node.Client, on_publish);
  mosquitto_message_callback_set(node.Client, on_message);
  const SparkplugConfig& c = node.Config;
  if (!c.Username.empty()) {
    mosquitto_username_pw_set(node.Client, c.Username.c_str(),
                              c.Password.empty() ? nullptr : c.Password.c_str());
  }
  if (!c.TlsCaFile.empty()) {
    const int rc = mosquitto_tls_set(node.Client, c.TlsCaFile.c_str(), nullptr,
                                     c.TlsCertFile.empty() ? nullptr : c.TlsCertFile.c_str(),
                                     c.TlsKeyFile.empty() ? nullptr : c.TlsKeyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return EdgeNodeStart::BadTls;
  }
  std::uint8_t last = 0;
  // Continues after the last number a broker accepted: 7 in the file gives 8, 255 gives 0, and no
  // readable file gives 0. As on_connect writes the file, a run that never connected does not use
  // up a number.
  node.BdSeq = read_bd_seq_file(BDSEQ_FILE_NAME, last) ? static_cast<std::uint8_t>(last + 1) : 0;
  MqttShared& s = *node.Shared;
  // Set once, before any thread reads them.
  s.NcmdTopic = node.Topics[TOPIC_COMMAND];
  s.NdeathTopic = node.Topics[TOPIC_DEATH];
  s.StateTopic = c.PrimaryHostId.empty() ? "" : "spBv1.0/STATE/" + c.PrimaryHostId;
  s.Will.reserve(node.Encoder.Buffer.size());
  node.Connector = std::thread(connector, node.Client, node.Shared.get());
  start_attempt(node);
  node.RetryAtMs = now_ms;
  return EdgeNodeStart::Ok;
}

void edge_node_between_cycles(EdgeNode& node, RuntimeContext& ctx, const ControllerFigures& f,
                              std::uint32_t now_ms) {
  if (node.Client == nullptr) return;
  // Served first, so that a birth made now is already reflected in "born" when the metrics are
  // sampled. Sampling goes on in every state, which is how changes collect in the store while
  // there is no session.
  serve_session(node, ctx, f, now_ms);
  const bool born = node.State == NodeState::Born;
  // Logged at every overflow; the event log's own limit lets one a second
  // through, with the count of those it held back.
  if (sample_metrics(ctx, f, node.Table, node.Store, born, wall_ms()) == SampleResult::Overflowed
      && node.Log != nullptr) {
    log_event(*node.Log, EventKind::MqttStoreFull, "dropped=%llu kept=%zu",
              static_cast<unsigned long long>(node.Store.Overflow), stored_count(node.Store));
  }
  publish_data(node, now_ms);
  if (node.State == NodeState::Idle && due(now_ms, node.RetryAtMs)) start_attempt(node);
}

void edge_node_stop(EdgeNode& node) {
  if (node.Client == nullptr) return;
  // Taken before say_goodbye changes State. Closing counts as in session because its disconnect
  // may still be under way.
  const bool in_session = node.State == NodeState::Connected || node.State == NodeState::Born
                          || node.State == NodeState::Closing;
  if (node.State == NodeState::Connected || node.State == NodeState::Born) say_goodbye(node);
  MqttShared& s = *node.Shared;
  bool ended = !in_session;
  // The network thread ends once the broker has taken the disconnect; one
  // that takes nothing more is not waited for beyond a bound.
  const std::uint32_t until = tick_ms() + GOODBYE_WAIT_MS;
  while (!ended && !due(tick_ms(), until)) {
    {
      std::lock_guard hold(s.Lock);
      ended = s.Lost;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An attempt under way is ended too: the disconnect stops its thread's loop.
  if (!in_session) mosquitto_disconnect(node.Client);
  {
    std::lock_guard hold(s.Lock);
    s.Quit = true;
    // The network thread is joined normally only when it reported the end of a session; in all
    // other cases the connector stops it by force, so that the join below does not hang on a
    // silent broker.
    s.QuitForce = !(in_session && ended);
  }
  s.Wake.notify_one();
  // The connector uses the client until it returns, so it must be joined before the client is
  // destroyed.
  node.Connector.join();
  mosquitto_destroy(node.Client);
  node.Client = nullptr;
  mosquitto_lib_cleanup();
}
