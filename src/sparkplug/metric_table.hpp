#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sparkplug/sparkplug_config.hpp"

struct RuntimeContext;

// What the node reports and what changed since it last said so. The main
// thread samples every metric between two cycles and records each change in
// the store; the node's publisher takes the records from there. Everything is
// sized at start: nothing grows while the controller runs.

// Where a metric's value comes from: a cell, or a figure of the controller
// itself.
enum class MetricSource : std::uint8_t { Cell, RunFlag, LastCycleUs, LongestCycleUs, Rebirth };

struct Metric {
  MetricConfig Def;
  MetricSource Source = MetricSource::Cell;
  std::uint64_t Alias = 0;
  std::uint32_t Seen = 0;      // the value at the last sample
  std::uint32_t Recorded = 0;  // the value last recorded, the deadband's reference
  std::uint64_t PendingAt = 0;  // absolute store position of its open record, + 1; 0: none
};

// The controller's figures that are not cells.
struct ControllerFigures {
  bool Running = false;
  std::uint32_t LastCycleUs = 0;
  std::uint32_t LongestCycleUs = 0;
};

constexpr const char* REBIRTH_METRIC = "Node Control/Rebirth";
// The fixed metrics come first, so their aliases never move.
constexpr std::size_t CONTROLLER_METRICS = 6;

struct MetricTable {
  std::vector<Metric> Metrics;  // fixed ones, then the file's in order
};

// The controller's metrics and Rebirth, then every configured one; aliases
// are positions from 1.
void build_metric_table(const SparkplugConfig& config, MetricTable& table);

// The value as its wire type holds it: 0/1 for Boolean, sign-extended
// integers, a float's bit pattern.
std::uint32_t read_metric(const RuntimeContext& ctx, const Metric& m, const ControllerFigures& f);

// Whether value has moved past m's deadband from what was last recorded.
bool past_deadband(const Metric& m, std::uint32_t value);

struct ChangeRecord {
  std::uint64_t TimestampMs = 0;
  std::uint32_t Value = 0;
  std::uint16_t Metric = 0;      // index into the table
  bool Historical = false;       // recorded while no host was told
};

// A ring of change records. While the node is born, a word's change
// replaces its own record that is still waiting (only the newest value
// matters within one publish interval); a bit's every change is kept, so an
// edge that went back is still reported. While no broker takes them, every
// change is kept, up to Limit records; the rest are counted, never stored.
struct ChangeStore {
  std::vector<ChangeRecord> Ring;
  std::uint64_t Taken = 0;   // absolute position of the oldest record
  std::uint64_t Added = 0;   // absolute position after the newest
  std::uint32_t Limit = 0;   // records kept while offline
  std::uint64_t Overflow = 0;  // records refused since start
};

void open_change_store(ChangeStore& store, std::uint32_t store_max, std::size_t metric_count);
std::size_t stored_count(const ChangeStore& store);
const ChangeRecord& stored_at(const ChangeStore& store, std::size_t i);  // 0: oldest
void drop_oldest(ChangeStore& store, std::size_t count);

enum class SampleResult { Ok, Overflowed };

// Looks at every metric once; records what changed past its deadband.
// Overflowed when at least one change did not fit.
SampleResult sample_metrics(const RuntimeContext& ctx, const ControllerFigures& f,
                            MetricTable& table, ChangeStore& store, bool born,
                            std::uint64_t now_ms);

// After a birth every metric's current value has been told: the references
// start again from there.
void mark_all_told(MetricTable& table, const RuntimeContext& ctx, const ControllerFigures& f);

// The cell pattern a command's value gives for m, or false when it is
// outside m's type.
enum class CommandValue : std::uint8_t { Ok, WrongKind, OutOfRange };
struct WireValue {
  enum Kind : std::uint8_t { None, Int, Long, Float, Double, Bool } Kind = None;
  std::uint64_t Integer = 0;
  double Real = 0;
};
CommandValue command_value(const Metric& m, const WireValue& v, std::uint32_t& value);

// Writes value into m's cell between two passes, as the programming link
// does: bits through write_bit (so edges and forcing behave the same), a
// word's bit in its word, a timer's preset, other cells whole.
void write_metric(RuntimeContext& ctx, const Metric& m, std::uint32_t value);
