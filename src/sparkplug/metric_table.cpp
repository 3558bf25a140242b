#include "sparkplug/metric_table.hpp"

#include <bit>
#include <cmath>

#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// The last cycle time moves by a few microseconds every cycle; reporting
// that would fill every message with noise.
constexpr double LAST_CYCLE_DEADBAND_US = 1000;

MetricConfig fixed(const char* name, SpType type, SpCell cell = {}, double deadband = 0) {
  MetricConfig m;
  m.Name = name;
  m.Type = type;
  m.Cell = cell;
  m.Deadband = deadband;
  return m;
}

void add(MetricTable& t, const MetricConfig& def, MetricSource source) {
  Metric m;
  m.Def = def;
  m.Source = source;
  m.Alias = t.Metrics.size() + 1;
  t.Metrics.push_back(m);
}

// The cell's pattern cut to the type's width, signed types sign-extended to
// 32 bits as the wire carries them.
std::uint32_t as_type(SpType type, std::uint32_t raw) {
  switch (type) {
    case SpType::Int8: return static_cast<std::uint32_t>(std::int32_t{static_cast<std::int8_t>(raw & 0xFFu)});
    case SpType::UInt8: return raw & 0xFFu;
    case SpType::Int16:
      return static_cast<std::uint32_t>(std::int32_t{static_cast<std::int16_t>(raw & 0xFFFFu)});
    case SpType::UInt16: return raw & 0xFFFFu;
    case SpType::Boolean: return raw != 0 ? 1u : 0u;
    default: return raw;
  }
}

std::uint32_t read_cell(const RuntimeContext& ctx, const MetricConfig& d) {
  const SpCell& c = d.Cell;
  if (c.Bit >= 0) return (value_cell(ctx, c.Area, c.Index) >> c.Bit) & 1u;
  if (c.Area <= AREA_U || (c.Area == AREA_T && d.Type == SpType::Boolean)) {
    return (ctx.BitArea[c.Area][c.Index] & STATE_BIT) != 0 ? 1u : 0u;
  }
  return as_type(d.Type, value_cell(ctx, c.Area, c.Index));
}

double numeric(SpType type, std::uint32_t v) {
  switch (type) {
    case SpType::Int8:
    case SpType::Int16:
    case SpType::Int32: return static_cast<double>(static_cast<std::int32_t>(v));
    case SpType::Float: return static_cast<double>(std::bit_cast<float>(v));
    default: return static_cast<double>(v);
  }
}

bool is_bit(const Metric& m) { return m.Def.Type == SpType::Boolean; }

bool append(ChangeStore& s, const ChangeRecord& r, bool born) {
  const std::size_t count = stored_count(s);
  if (count >= s.Ring.size() || (!born && count >= s.Limit)) {
    ++s.Overflow;
    return false;
  }
  s.Ring[s.Added % s.Ring.size()] = r;
  ++s.Added;
  return true;
}

// A word's record still waiting in the store, to be replaced by its newer
// value; null when there is none or it is already gone.
ChangeRecord* open_record(ChangeStore& s, const Metric& m) {
  if (m.PendingAt == 0 || m.PendingAt - 1 < s.Taken) return nullptr;
  return &s.Ring[(m.PendingAt - 1) % s.Ring.size()];
}

bool record_change(ChangeStore& s, Metric& m, std::uint16_t index, std::uint32_t value,
                   bool born, std::uint64_t now_ms) {
  ChangeRecord* open = born && !is_bit(m) ? open_record(s, m) : nullptr;
  if (open != nullptr && !open->Historical) {
    open->Value = value;
    open->TimestampMs = now_ms;
    m.Recorded = value;
    return true;
  }
  if (!append(s, ChangeRecord{now_ms, value, index, !born}, born)) return false;
  m.PendingAt = s.Added;
  m.Recorded = value;
  return true;
}

}  // namespace

void build_metric_table(const SparkplugConfig& config, MetricTable& table) {
  table.Metrics.clear();
  table.Metrics.reserve(CONTROLLER_METRICS + config.Metrics.size());
  add(table, fixed(REBIRTH_METRIC, SpType::Boolean), MetricSource::Rebirth);
  add(table, fixed("Controller/Running", SpType::Boolean), MetricSource::RunFlag);
  add(table, fixed("Controller/Fault Code", SpType::UInt16, SpCell{AREA_M, M_FAULT_CODE, -1}),
      MetricSource::Cell);
  add(table, fixed("Controller/Fault Offset", SpType::Int32, SpCell{AREA_L, L_FAULT_OFFSET, -1}),
      MetricSource::Cell);
  add(table, fixed("Controller/Last Cycle Time us", SpType::UInt32, {}, LAST_CYCLE_DEADBAND_US),
      MetricSource::LastCycleUs);
  add(table, fixed("Controller/Longest Cycle Time us", SpType::UInt32), MetricSource::LongestCycleUs);
  for (const MetricConfig& m : config.Metrics) add(table, m, MetricSource::Cell);
}

std::uint32_t read_metric(const RuntimeContext& ctx, const Metric& m, const ControllerFigures& f) {
  switch (m.Source) {
    case MetricSource::Cell: return read_cell(ctx, m.Def);
    case MetricSource::RunFlag: return f.Running ? 1u : 0u;
    case MetricSource::LastCycleUs: return f.LastCycleUs;
    case MetricSource::LongestCycleUs: return f.LongestCycleUs;
    case MetricSource::Rebirth: return 0;
  }
  return 0;
}

bool past_deadband(const Metric& m, std::uint32_t value) {
  if (value == m.Recorded) return false;
  if (m.Def.Deadband <= 0 || is_bit(m)) return true;
  const double now = numeric(m.Def.Type, value);
  const double then = numeric(m.Def.Type, m.Recorded);
  // A NaN compares false with everything; any change to or from one is told.
  if (std::isnan(now) || std::isnan(then)) return true;
  return std::fabs(now - then) > m.Def.Deadband;
}

void open_change_store(ChangeStore& store, std::uint32_t store_max, std::size_t metric_count) {
  // Room for a store full of history plus a whole interval's changes, so a
  // birth never finds the store too full for what changed meanwhile.
  store.Ring.assign(std::size_t{store_max} + 2 * metric_count + 16, ChangeRecord{});
  store.Limit = store_max;
  store.Taken = 0;
  store.Added = 0;
  store.Overflow = 0;
}

std::size_t stored_count(const ChangeStore& store) {
  return static_cast<std::size_t>(store.Added - store.Taken);
}

const ChangeRecord& stored_at(const ChangeStore& store, std::size_t i) {
  return store.Ring[(store.Taken + i) % store.Ring.size()];
}

void drop_oldest(ChangeStore& store, std::size_t count) {
  const std::size_t n = count < stored_count(store) ? count : stored_count(store);
  store.Taken += n;
}

SampleResult sample_metrics(const RuntimeContext& ctx, const ControllerFigures& f,
                            MetricTable& table, ChangeStore& store, bool born,
                            std::uint64_t now_ms) {
  SampleResult result = SampleResult::Ok;
  for (std::size_t i = 0; i < table.Metrics.size(); ++i) {
    Metric& m = table.Metrics[i];
    if (m.Source == MetricSource::Rebirth) continue;
    const std::uint32_t value = read_metric(ctx, m, f);
    // A bit is compared with what it was at the last sample, so both edges
    // of a short pulse are recorded; a word with what was last recorded, so
    // a slow drift still crosses the deadband.
    const bool changed = is_bit(m) ? value != m.Seen : past_deadband(m, value);
    m.Seen = value;
    if (!changed) continue;
    if (!record_change(store, m, static_cast<std::uint16_t>(i), value, born, now_ms)) {
      result = SampleResult::Overflowed;
    }
  }
  return result;
}

void mark_all_told(MetricTable& table, const RuntimeContext& ctx, const ControllerFigures& f) {
  for (Metric& m : table.Metrics) {
    m.Seen = read_metric(ctx, m, f);
    m.Recorded = m.Seen;
    m.PendingAt = 0;
  }
}

namespace {

struct Range { double Low; double High; };

Range range_of(SpType type) {
  switch (type) {
    case SpType::Int8: return {-128, 127};
    case SpType::UInt8: return {0, 255};
    case SpType::Int16: return {-32768, 32767};
    case SpType::UInt16: return {0, 65535};
    case SpType::Int32: return {-2147483648.0, 2147483647.0};
    default: return {0, 4294967295.0};
  }
}

// A command's integer as the host meant it: the 32-bit field carries signed
// types sign-extended, the 64-bit one as two's complement.
double integer_of(const WireValue& v, SpType type) {
  if (v.Kind == WireValue::Int) {
    const bool is_signed = type == SpType::Int8 || type == SpType::Int16 || type == SpType::Int32;
    const auto low = static_cast<std::uint32_t>(v.Integer);
    return is_signed ? double(static_cast<std::int32_t>(low)) : double(low);
  }
  return static_cast<double>(static_cast<std::int64_t>(v.Integer));
}

}  // namespace

CommandValue command_value(const Metric& m, const WireValue& v, std::uint32_t& value) {
  const SpType type = m.Def.Type;
  if (type == SpType::Boolean) {
    if (v.Kind != WireValue::Bool) return CommandValue::WrongKind;
    value = v.Integer != 0 ? 1u : 0u;
    return CommandValue::Ok;
  }
  if (type == SpType::Float) {
    if (v.Kind != WireValue::Float && v.Kind != WireValue::Double) return CommandValue::WrongKind;
    value = std::bit_cast<std::uint32_t>(static_cast<float>(v.Real));
    return CommandValue::Ok;
  }
  if (v.Kind != WireValue::Int && v.Kind != WireValue::Long) return CommandValue::WrongKind;
  const double n = integer_of(v, type);
  const Range r = range_of(type);
  if (n < r.Low || n > r.High) return CommandValue::OutOfRange;
  value = n < 0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(n))
                : static_cast<std::uint32_t>(n);
  return CommandValue::Ok;
}

void write_metric(RuntimeContext& ctx, const Metric& m, std::uint32_t value) {
  const SpCell& c = m.Def.Cell;
  if (c.Bit >= 0) {
    const std::uint32_t mask = 1u << c.Bit;
    const std::uint32_t word = value_cell(ctx, c.Area, c.Index);
    set_value_cell(ctx, c.Area, c.Index, value != 0 ? word | mask : word & ~mask);
    return;
  }
  if (c.Area <= AREA_U || (c.Area == AREA_T && m.Def.Type == SpType::Boolean)) {
    write_bit(ctx, c.Area, c.Index, value != 0 ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
    return;
  }
  // A timer's value reads as its remaining time, and is written as its
  // preset, as the link writes it.
  if (c.Area == AREA_T) {
    ctx.Timers[c.Index].Preset = value;
    return;
  }
  set_value_cell(ctx, c.Area, c.Index, value);
}
