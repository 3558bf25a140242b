// Births, data and deaths read back through the generated decoder; commands
// made by the generated encoder read by the node; a host's STATE text.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"
#include "sparkplug/sparkplug_payload.hpp"
#include "sparkplug_b.pb-c.h"

namespace {

// Checks the Sparkplug payload code against the protobuf-c codec instead of against itself.
// Births, data and deaths take one path: build a metric table, open a PayloadEncoder on it,
// encode, then unpack the encoder's bytes through Decoded. Commands go the other way: the
// generated encoder packs them and decode_command reads them. Decoded owns the unpacked message
// and frees it when the test ends, so it cannot be copied, or two owners would free one message.
// Unpacking yields null for bytes that do not parse, so each test asserts P before reading it.
// Host STATE is JSON text and needs neither codec.
struct Decoded {
  Sparkplug__Payload* P = nullptr;
  explicit Decoded(const PayloadEncoder& e)
      : P(sparkplug__payload__unpack(nullptr, e.Size, e.Buffer.data())) {}
  ~Decoded() { if (P != nullptr) sparkplug__payload__free_unpacked(P, nullptr); }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
};

// The configured metrics do not start at index 0 of the built table: CONTROLLER_METRICS entries of
// the controller's own come first, so the first metric given here sits at index
// CONTROLLER_METRICS.
MetricTable table_of(std::vector<MetricConfig> metrics) {
  SparkplugConfig c;
  c.Metrics = std::move(metrics);
  MetricTable t;
  build_metric_table(c, t);
  return t;
}

MetricConfig metric(const char* name, const char* cell, SpType type) {
  MetricConfig m;
  m.Name = name;
  EXPECT_TRUE(parse_sp_cell(cell, m.Cell));
  m.Type = type;
  return m;
}

TEST(SparkplugPayload, ABirthCarriesBdSeqAndEveryMetricWithNameAliasTypeValueAndTime) {
  const MetricTable t = table_of({metric("Pump/Speed", "F2", SpType::Float),
                                  metric("Level", "M3", SpType::Int16)});
  // One raw 32-bit value for each table entry, in table order. A Float travels as its bit pattern
  // and an Int16 sign-extended to 32 bits, which is how -2 becomes 0xFFFFFFFE.
  std::vector<std::uint32_t> values(t.Metrics.size(), 0);
  values[CONTROLLER_METRICS] = std::bit_cast<std::uint32_t>(1.5f);
  values[CONTROLLER_METRICS + 1] = 0xFFFFFFFE;  // -2
  PayloadEncoder e;
  open_payload_encoder(e, t);
  encode_birth(e, t, values.data(), 7, 1234);
  Decoded d(e);
  ASSERT_NE(d.P, nullptr);
  EXPECT_TRUE(d.P->has_seq);
  EXPECT_EQ(d.P->seq, 0u);
  // bdSeq goes ahead of the table's metrics, so table entry i is found at payload position i + 1.
  // Its alias is i + 1 too, which is why position and alias agree for Pump/Speed below.
  ASSERT_EQ(d.P->n_metrics, t.Metrics.size() + 1);
  const Sparkplug__Metric& bd = *d.P->metrics[0];
  EXPECT_STREQ(bd.name, "bdSeq");
  EXPECT_EQ(bd.datatype, 4u);  // Int64
  EXPECT_EQ(bd.long_value, 7u);
  EXPECT_STREQ(d.P->metrics[1]->name, REBIRTH_METRIC);
  EXPECT_EQ(d.P->metrics[1]->value_case, SPARKPLUG__METRIC__VALUE_BOOLEAN_VALUE);
  const Sparkplug__Metric& speed = *d.P->metrics[CONTROLLER_METRICS + 1];
  EXPECT_STREQ(speed.name, "Pump/Speed");
  EXPECT_EQ(speed.alias, CONTROLLER_METRICS + 1);
  EXPECT_EQ(speed.datatype, 9u);
  EXPECT_FLOAT_EQ(speed.float_value, 1.5f);
  EXPECT_EQ(speed.timestamp, 1234u);
  const Sparkplug__Metric& level = *d.P->metrics[CONTROLLER_METRICS + 2];
  EXPECT_EQ(level.datatype, 2u);
  // The generated int_value field is unsigned, so a negative number shows only after the cast back
  // to a signed type.
  EXPECT_EQ(static_cast<std::int32_t>(level.int_value), -2);
  // Position 5 is table entry 4, one of the controller's own metrics: the two configured here are
  // Float and Int16, not UInt32.
  const Sparkplug__Metric& last_cycle = *d.P->metrics[5];
  EXPECT_EQ(last_cycle.datatype, 7u);  // UInt32, in the 64-bit field
  EXPECT_EQ(last_cycle.value_case, SPARKPLUG__METRIC__VALUE_LONG_VALUE);
}

TEST(SparkplugPayload, DataGoesByAliasWithItsSeqAndMarksHistory) {
  const MetricTable t = table_of({metric("a", "O0", SpType::Boolean)});
  ChangeStore s;
  open_change_store(s, 10, t.Metrics.size());
  // The ring is filled by hand, so Added must be set to match. Each record holds a time, a raw
  // value, a table index (not an alias) and the history mark.
  s.Ring[0] = ChangeRecord{500, 1, static_cast<std::uint16_t>(CONTROLLER_METRICS), true};
  s.Ring[1] = ChangeRecord{600, 0, static_cast<std::uint16_t>(CONTROLLER_METRICS), false};
  s.Added = 2;
  PayloadEncoder e;
  open_payload_encoder(e, t);
  // Sends two records with seq 255, the highest a Sparkplug sequence number reaches. The metrics
  // keep the times of their records, 500 and 600, not the 700 given here.
  encode_data(e, t, s, 2, 255, 700);
  Decoded d(e);
  ASSERT_NE(d.P, nullptr);
  EXPECT_EQ(d.P->seq, 255u);
  ASSERT_EQ(d.P->n_metrics, 2u);
  EXPECT_EQ(d.P->metrics[0]->name, nullptr);
  EXPECT_EQ(d.P->metrics[0]->alias, CONTROLLER_METRICS + 1);
  EXPECT_TRUE(d.P->metrics[0]->is_historical);
  EXPECT_TRUE(d.P->metrics[0]->boolean_value);
  EXPECT_EQ(d.P->metrics[0]->timestamp, 500u);
  // For a live value the mark is left out altogether, not sent as false.
  EXPECT_FALSE(d.P->metrics[1]->has_is_historical);
  EXPECT_EQ(d.P->metrics[1]->timestamp, 600u);
}

TEST(SparkplugPayload, ADeathCarriesOnlyBdSeq) {
  const MetricTable t = table_of({});
  PayloadEncoder e;
  open_payload_encoder(e, t);
  encode_death(e, 200, 1);
  Decoded d(e);
  ASSERT_NE(d.P, nullptr);
  EXPECT_FALSE(d.P->has_seq);
  ASSERT_EQ(d.P->n_metrics, 1u);
  EXPECT_EQ(d.P->metrics[0]->long_value, 200u);
}

// The pointers refer to elements of the by-value vector, so they are taken once it has its final
// size and are used only before this function returns. The buffer is sized first because pack
// writes without checking for room.
std::vector<std::uint8_t> command_bytes(std::vector<Sparkplug__Metric> metrics) {
  std::vector<Sparkplug__Metric*> pointers;
  for (Sparkplug__Metric& m : metrics) pointers.push_back(&m);
  Sparkplug__Payload p = SPARKPLUG__PAYLOAD__INIT;
  p.n_metrics = pointers.size();
  p.metrics = pointers.data();
  std::vector<std::uint8_t> out(sparkplug__payload__get_packed_size(&p));
  sparkplug__payload__pack(&p, out.data());
  return out;
}

TEST(SparkplugPayload, CommandsAreReadByNameOrByAlias) {
  Sparkplug__Metric by_name = SPARKPLUG__METRIC__INIT;
  by_name.name = const_cast<char*>(REBIRTH_METRIC);
  // value_case selects the member of the union that gets packed; setting boolean_value alone would
  // send no value.
  by_name.value_case = SPARKPLUG__METRIC__VALUE_BOOLEAN_VALUE;
  by_name.boolean_value = 1;
  Sparkplug__Metric by_alias = SPARKPLUG__METRIC__INIT;
  by_alias.has_alias = 1;
  by_alias.alias = 9;
  by_alias.value_case = SPARKPLUG__METRIC__VALUE_DOUBLE_VALUE;
  by_alias.double_value = -3.25;
  const auto bytes = command_bytes({by_name, by_alias});
  auto arena = std::make_unique<DecodeArena>();
  std::vector<CommandMetric> out;
  ASSERT_EQ(decode_command(*arena, bytes.data(), bytes.size(), out), CommandDecode::Ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].HasName);
  EXPECT_EQ(out[0].Name, REBIRTH_METRIC);
  EXPECT_EQ(out[0].Value.Kind, WireValue::Bool);
  EXPECT_EQ(out[0].Value.Integer, 1u);
  EXPECT_FALSE(out[1].HasName);
  EXPECT_EQ(out[1].Alias, 9u);
  EXPECT_EQ(out[1].Value.Kind, WireValue::Double);
  EXPECT_DOUBLE_EQ(out[1].Value.Real, -3.25);
}

TEST(SparkplugPayload, BrokenOrOversizedCommandsAreRefusedWhole) {
  auto arena = std::make_unique<DecodeArena>();
  std::vector<CommandMetric> out;
  // 0x12 opens a metric record, and the three bytes after it form the length 127 + 127 * 128 + 1 *
  // 16384 = 32767, with no bytes following.
  const std::uint8_t garbage[] = {0x12, 0xFF, 0xFF, 0x01};  // a length past the end
  EXPECT_EQ(decode_command(*arena, garbage, sizeof garbage, out), CommandDecode::Malformed);
  std::vector<Sparkplug__Metric> many(COMMAND_METRICS_MAX + 1, Sparkplug__Metric(SPARKPLUG__METRIC__INIT));
  const auto bytes = command_bytes(many);
  EXPECT_EQ(decode_command(*arena, bytes.data(), bytes.size(), out), CommandDecode::TooMany);
  // More than the arena holds: refused, never written past it.
  std::vector<std::uint8_t> huge;
  for (std::size_t i = 0; i < 200000; ++i) {
    huge.push_back(0x12);
    huge.push_back(0x00);  // an empty metric, each one a whole record in the arena
  }
  EXPECT_EQ(decode_command(*arena, huge.data(), huge.size(), out), CommandDecode::Malformed);
}

TEST(SparkplugPayload, HostStateIsReadFromItsJson) {
  struct Case { const char* Text; bool Ok; bool Online; std::uint64_t Stamp; };
  const Case cases[] = {
      {R"({"online": true, "timestamp": 1700000000000})", true, true, 1700000000000},
      {R"({"online":false,"timestamp":5})", true, false, 5},
      {R"({"online": "yes"})", false, false, 0},
      {"ONLINE", false, false, 0},
      {R"([true])", false, false, 0},
  };
  for (const Case& c : cases) {
    HostState s;
    const bool ok = parse_host_state(reinterpret_cast<const std::uint8_t*>(c.Text),
                                     std::strlen(c.Text), s);
    EXPECT_EQ(ok, c.Ok) << c.Text;
    // A refused text makes no promise about the fields of s, so they are compared only after
    // success.
    if (!ok) continue;
    EXPECT_EQ(s.Online, c.Online) << c.Text;
    EXPECT_EQ(s.TimestampMs, c.Stamp) << c.Text;
  }
}

}  // namespace
