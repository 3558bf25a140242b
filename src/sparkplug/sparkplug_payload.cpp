/*
 * Packs births, data and deaths into protobuf messages, and reads commands and host states back
 * into plain structs. open_payload_encoder has to run first, as it makes the metric slots and the
 * buffer that the encode functions share. Each of these fills slots from index 0 and ends in pack,
 * which leaves the message in Buffer and its length in Size, so the next encode overwrites the
 * last message. decode_command works through an arena instead and copies out what it keeps.
 */
#include "sparkplug/sparkplug_payload.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sparkplug_b.pb-c.h"

// Pointers[i] is the address of Metrics[i], since protobuf-c takes an array of pointers. Growing
// Metrics after opening would leave them dangling.
struct EncoderSlots {
  std::vector<Sparkplug__Metric> Metrics;
  std::vector<Sparkplug__Metric*> Pointers;
};

void EncoderSlotsFree::operator()(EncoderSlots* slots) const { delete slots; }

namespace {

constexpr std::uint32_t TYPE_INT64 = 4;

Sparkplug__Metric blank_metric() {
  Sparkplug__Metric m = SPARKPLUG__METRIC__INIT;
  return m;
}

// value holds the raw 32 bits whatever the type: for Float the pattern 0x3F800000 goes out as 1.0,
// for Boolean anything but 0 is true. Smaller integers keep their bits, so a receiver needs the
// datatype to find the sign.
void set_value(Sparkplug__Metric& m, SpType type, std::uint32_t value) {
  m.has_datatype = 1;
  m.datatype = static_cast<std::uint32_t>(type);
  if (type == SpType::Boolean) {
    m.value_case = SPARKPLUG__METRIC__VALUE_BOOLEAN_VALUE;
    m.boolean_value = value != 0;
  } else if (type == SpType::Float) {
    m.value_case = SPARKPLUG__METRIC__VALUE_FLOAT_VALUE;
    m.float_value = std::bit_cast<float>(value);
  } else if (type == SpType::UInt32) {
    // Sparkplug carries UInt32 in the 64-bit field, with Int64 and UInt64.
    m.value_case = SPARKPLUG__METRIC__VALUE_LONG_VALUE;
    m.long_value = value;
  } else {
    m.value_case = SPARKPLUG__METRIC__VALUE_INT_VALUE;
    m.int_value = value;
  }
}

// Starts from a blank metric because slot 0 may still hold an alias or a historical flag from a
// data message.
void set_bd_seq(Sparkplug__Metric& m, std::uint8_t bd_seq, std::uint64_t now_ms) {
  m = blank_metric();
  m.name = const_cast<char*>("bdSeq");  // packing only reads it
  m.has_timestamp = 1;
  m.timestamp = now_ms;
  m.has_datatype = 1;
  m.datatype = TYPE_INT64;
  m.value_case = SPARKPLUG__METRIC__VALUE_LONG_VALUE;
  m.long_value = bd_seq;
}

// Packs the first count slots. Without with_seq the number stays out of the message. Buffer may be
// longer than the message, so only its first Size bytes count.
void pack(PayloadEncoder& e, std::size_t count, bool with_seq, std::uint8_t seq,
          std::uint64_t now_ms) {
  Sparkplug__Payload p = SPARKPLUG__PAYLOAD__INIT;
  p.has_timestamp = 1;
  p.timestamp = now_ms;
  p.n_metrics = count;
  p.metrics = e.Slots->Pointers.data();
  p.has_seq = with_seq ? 1 : 0;
  p.seq = seq;
  const std::size_t need = sparkplug__payload__get_packed_size(&p);
  // Sized at start for the largest message; a birth whose names outgrew it
  // gets room once here rather than being cut.
  if (need > e.Buffer.size()) e.Buffer.resize(need);
  e.Size = sparkplug__payload__pack(&p, e.Buffer.data());
}

// Hands out the arena front to back in steps of 16 bytes to keep alignment: 20 bytes take 32. A
// null return fails the unpacking, which decode_command reports as Malformed.
void* arena_alloc(void* data, size_t size) {
  auto* a = static_cast<DecodeArena*>(data);
  const std::size_t rounded = (size + 15u) & ~std::size_t{15};
  // A size near the top of size_t wraps to a small number, which the first test catches; the
  // second subtracts so that no sum can overflow.
  if (rounded < size || rounded > a->Bytes.size() - a->Used) return nullptr;
  void* p = a->Bytes.data() + a->Used;
  a->Used += rounded;
  return p;
}

// The arena is emptied as a whole before the next decode.
void arena_free(void*, void*) {}

WireValue wire_value(const Sparkplug__Metric& m) {
  WireValue v;
  switch (m.value_case) {
    case SPARKPLUG__METRIC__VALUE_INT_VALUE: v.Kind = WireValue::Int; v.Integer = m.int_value; break;
    case SPARKPLUG__METRIC__VALUE_LONG_VALUE: v.Kind = WireValue::Long; v.Integer = m.long_value; break;
    case SPARKPLUG__METRIC__VALUE_FLOAT_VALUE: v.Kind = WireValue::Float; v.Real = m.float_value; break;
    case SPARKPLUG__METRIC__VALUE_DOUBLE_VALUE: v.Kind = WireValue::Double; v.Real = m.double_value; break;
    case SPARKPLUG__METRIC__VALUE_BOOLEAN_VALUE:
      v.Kind = WireValue::Bool;
      v.Integer = m.boolean_value ? 1 : 0;
      break;
    default: break;
  }
  return v;
}

}  // namespace

void open_payload_encoder(PayloadEncoder& e, const MetricTable& table) {
  e.Slots.reset(new EncoderSlots);
  // Slot 0 is for bdSeq in a birth. 40 metrics give 1 + 256 = 257 slots, 4096 give 4097.
  const std::size_t slots = 1 + (table.Metrics.size() > DATA_RECORDS_MAX ? table.Metrics.size()
                                                                          : DATA_RECORDS_MAX);
  e.Slots->Metrics.assign(slots, blank_metric());
  e.Slots->Pointers.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) e.Slots->Pointers[i] = &e.Slots->Metrics[i];
  std::size_t names = 0;
  for (const Metric& m : table.Metrics) names += m.Def.Name.size();
  // A metric takes at most some 40 bytes besides its name.
  e.Buffer.assign(names + slots * 48 + 64, 0);
  e.Size = 0;
}

// values runs parallel to table.Metrics. The table must not have grown since open_payload_encoder,
// because no slots are added here.
void encode_birth(PayloadEncoder& e, const MetricTable& table, const std::uint32_t* values,
                  std::uint8_t bd_seq, std::uint64_t now_ms) {
  set_bd_seq(e.Slots->Metrics[0], bd_seq, now_ms);
  for (std::size_t i = 0; i < table.Metrics.size(); ++i) {
    const Metric& src = table.Metrics[i];
    Sparkplug__Metric& m = e.Slots->Metrics[i + 1];
    m = blank_metric();
    m.name = const_cast<char*>(src.Def.Name.c_str());  // packing only reads it
    m.has_alias = 1;
    m.alias = src.Alias;
    m.has_timestamp = 1;
    m.timestamp = now_ms;
    set_value(m, src.Def.Type, values[i]);
  }
  pack(e, table.Metrics.size() + 1, true, 0, now_ms);
}

// Carries aliases without names, so a receiver must know them from a birth. The records are only
// read and stay in the store.
void encode_data(PayloadEncoder& e, const MetricTable& table, const ChangeStore& store,
                 std::size_t count, std::uint8_t seq, std::uint64_t now_ms) {
  for (std::size_t i = 0; i < count; ++i) {
    const ChangeRecord& r = stored_at(store, i);
    const Metric& src = table.Metrics[r.Metric];
    Sparkplug__Metric& m = e.Slots->Metrics[i];
    m = blank_metric();
    m.has_alias = 1;
    m.alias = src.Alias;
    m.has_timestamp = 1;
    m.timestamp = r.TimestampMs;
    if (r.Historical) {
      m.has_is_historical = 1;
      m.is_historical = 1;
    }
    set_value(m, src.Def.Type, r.Value);
  }
  pack(e, count, true, seq, now_ms);
}

void encode_death(PayloadEncoder& e, std::uint8_t bd_seq, std::uint64_t now_ms) {
  set_bd_seq(e.Slots->Metrics[0], bd_seq, now_ms);
  pack(e, 1, false, 0, now_ms);
}

// out is emptied first and stays empty unless the result is Ok. Nothing is freed afterwards:
// setting Used to 0 gives up the previous message as a whole.
CommandDecode decode_command(DecodeArena& arena, const std::uint8_t* data, std::size_t size,
                             std::vector<CommandMetric>& out) {
  out.clear();
  arena.Used = 0;
  ProtobufCAllocator allocator{arena_alloc, arena_free, &arena};
  Sparkplug__Payload* p = sparkplug__payload__unpack(&allocator, size, data);
  if (p == nullptr) return CommandDecode::Malformed;
  if (p->n_metrics > COMMAND_METRICS_MAX) return CommandDecode::TooMany;
  for (std::size_t i = 0; i < p->n_metrics; ++i) {
    const Sparkplug__Metric& m = *p->metrics[i];
    CommandMetric c;
    c.HasName = m.name != nullptr;
    // Copied, because the next decode reuses the arena memory the name lies in.
    if (c.HasName) c.Name = m.name;
    c.HasAlias = m.has_alias != 0;
    c.Alias = m.alias;
    c.Value = wire_value(m);
    out.push_back(std::move(c));
  }
  return CommandDecode::Ok;
}

bool parse_host_state(const std::uint8_t* data, std::size_t size, HostState& state) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto online = j.find("online");
  if (online == j.end() || !online->is_boolean()) return false;
  state.Online = online->get<bool>();
  const auto stamp = j.find("timestamp");
  // A missing, negative or fractional timestamp counts as 0 and does not refuse the message.
  state.TimestampMs = stamp != j.end() && stamp->is_number_unsigned() ? stamp->get<std::uint64_t>() : 0;
  return true;
}
