// What the node samples between cycles: values as the wire types hold them,
// deadbands, every edge of a bit, the bounded store, and command writes that
// take the link's path.
#include <gtest/gtest.h>

#include <bit>

#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"
#include "sparkplug/metric_table.hpp"

namespace {

// Samples a controller's memory into a bounded store of changes and writes command values back
// into it. A Node holds the memory, the metric table and the store; a test changes a cell, ends a
// pass if the cell is a bit, samples, and looks at the records from the oldest on. The born flag
// given to a sample decides whether a word's newer value replaces its waiting record or is added
// as history. Commands go the other way: command_value checks and converts, then write_metric
// stores.
MetricConfig metric(const char* name, const char* cell, SpType type, double deadband = 0,
                    bool writable = false) {
  MetricConfig m;
  m.Name = name;
  EXPECT_TRUE(parse_sp_cell(cell, m.Cell)) << cell;
  m.Type = type;
  m.Deadband = deadband;
  m.Writable = writable;
  return m;
}

struct Node {
  std::unique_ptr<RuntimeContext> Ctx = make_controller();
  ControllerFigures Figures;
  MetricTable Table;
  ChangeStore Store;

  // The order matters: the store is sized by the number of metrics, so the table is built first,
  // and the last call takes the present values as already told. Samples then store only what
  // changed since, and the counts in the tests start from 0.
  explicit Node(std::vector<MetricConfig> metrics, std::uint32_t store_max = 100) {
    SparkplugConfig c;
    c.Metrics = std::move(metrics);
    build_metric_table(c, Table);
    open_change_store(Store, store_max, Table.Metrics.size());
    mark_all_told(Table, *Ctx, Figures);
  }
  SampleResult sample(bool born, std::uint64_t now = 1) {
    return sample_metrics(*Ctx, Figures, Table, Store, born, now);
  }
  // The end of a pass: state bits follow written bits.
  void pass_end() { commit_changes(*Ctx); }
  // The configured metrics follow the fixed ones, so this needs a Node made with at least one
  // metric.
  const Metric& first() const { return Table.Metrics[CONTROLLER_METRICS]; }
};

TEST(SparkplugMetrics, TheFixedMetricsComeFirstWithSteadyAliases) {
  Node n({metric("a", "O0", SpType::Boolean)});
  ASSERT_EQ(n.Table.Metrics.size(), CONTROLLER_METRICS + 1);
  EXPECT_EQ(n.Table.Metrics[0].Def.Name, REBIRTH_METRIC);
  for (std::size_t i = 0; i < n.Table.Metrics.size(); ++i) {
    // Aliases are the position plus one, so 0 is never given out.
    EXPECT_EQ(n.Table.Metrics[i].Alias, i + 1);
  }
  EXPECT_EQ(n.first().Def.Name, "a");
}

TEST(SparkplugMetrics, ValuesReadAsTheirWireTypeHoldsThem) {
  struct Case { const char* Cell; SpType Type; std::uint32_t Raw; std::uint32_t Wire; };
  // Wire is the value widened to 32 bits. For 0x0180 the low byte is 0x80: as Int8 that is -128,
  // or 0xFFFFFF80, and as UInt8 it stays 0x80. In 0x8000 only bit 15 is set, so M1.15 reads 1 and
  // M1.14 reads 0.
  const Case cases[] = {
      {"M1", SpType::Int16, 0xFFFF, 0xFFFFFFFF},  // -1, sign-extended
      {"M1", SpType::UInt16, 0xFFFF, 0xFFFF},
      {"M1", SpType::Int8, 0x0180, 0xFFFFFF80},   // the low byte only
      {"M1", SpType::UInt8, 0x0180, 0x80},
      {"L1", SpType::Int32, 0x80000000, 0x80000000},
      {"M1.15", SpType::Boolean, 0x8000, 1},
      {"M1.14", SpType::Boolean, 0x8000, 0},
  };
  for (const Case& c : cases) {
    Node n({metric("a", c.Cell, c.Type)});
    // This writes the whole word, for the bit metrics too; picking out the bit is left to
    // read_metric.
    set_value_cell(*n.Ctx, n.first().Def.Cell.Area, n.first().Def.Cell.Index, c.Raw);
    EXPECT_EQ(read_metric(*n.Ctx, n.first(), n.Figures), c.Wire) << c.Cell;
  }
}

TEST(SparkplugMetrics, ABitReadsItsStateBitLikeTheLink) {
  Node n({metric("a", "U5", SpType::Boolean)});
  write_bit(*n.Ctx, AREA_U, 5, WRITE_SET, OUTSIDE_OFFSET);
  EXPECT_EQ(read_metric(*n.Ctx, n.first(), n.Figures), 0u);  // written, not yet the state
  n.pass_end();
  EXPECT_EQ(read_metric(*n.Ctx, n.first(), n.Figures), 1u);
}

// The trace: 106 is recorded and becomes the reference, 110 is only 4 away from it, 112 is 6 away
// and recorded, and 94 is 18 below, so the distance counts in both directions.
TEST(SparkplugMetrics, AWordIsRecordedOnlyPastItsDeadband) {
  struct Case { std::uint16_t Value; bool Recorded; };
  // From 100, deadband 5: a change of exactly 5 is not past it, of 6 it is,
  // and the reference moves only when one is recorded.
  const Case steps[] = {{104, false}, {105, false}, {106, true}, {110, false}, {112, true},
                        {94, true}};
  Node n({metric("a", "M7", SpType::Int16, 5)});
  n.Ctx->M[7] = 100;
  // This sample makes 100 the reference; its record is then dropped so that the steps start with
  // an empty store.
  n.sample(true);
  drop_oldest(n.Store, stored_count(n.Store));
  for (const Case& c : steps) {
    n.Ctx->M[7] = c.Value;
    const std::size_t before = stored_count(n.Store);
    // Sampled as not born, so each recorded change adds a record. While born, a newer value would
    // replace the waiting one and the count would not grow.
    n.sample(false);
    EXPECT_EQ(stored_count(n.Store) > before, c.Recorded) << c.Value;
  }
}

TEST(SparkplugMetrics, AFloatDeadbandCountsInItsOwnUnitsAndNaNIsAlwaysTold) {
  Node n({metric("a", "F1", SpType::Float, 0.5)});
  n.Ctx->F[1] = 1.0f;
  mark_all_told(n.Table, *n.Ctx, n.Figures);
  n.Ctx->F[1] = 1.4f;
  n.sample(false);
  EXPECT_EQ(stored_count(n.Store), 0u);
  // 1.4 was not recorded, so the distance is still taken from 1.0: 0.6, which is past 0.5.
  n.Ctx->F[1] = 1.6f;
  n.sample(false);
  EXPECT_EQ(stored_count(n.Store), 1u);
  // Any ordering comparison with NaN is false, so a plain test of the distance against the
  // deadband would never report it.
  n.Ctx->F[1] = std::bit_cast<float>(0x7FC00000u);
  n.sample(false);
  EXPECT_EQ(stored_count(n.Store), 2u);
}

TEST(SparkplugMetrics, BothEdgesOfAPulseWithinOneIntervalAreKept) {
  Node n({metric("a", "O3", SpType::Boolean)});
  // Sampled while born, where a word would keep one record; a bit must keep every edge, or the
  // pulse would be lost. The pass ends before each sample because a bit is read from its state.
  for (std::uint8_t kind : {WRITE_SET, WRITE_RESET, WRITE_SET}) {
    write_bit(*n.Ctx, AREA_O, 3, kind, OUTSIDE_OFFSET);
    n.pass_end();
    n.sample(true);
  }
  ASSERT_EQ(stored_count(n.Store), 3u);
  EXPECT_EQ(stored_at(n.Store, 0).Value, 1u);
  EXPECT_EQ(stored_at(n.Store, 1).Value, 0u);
  EXPECT_EQ(stored_at(n.Store, 2).Value, 1u);
}

TEST(SparkplugMetrics, WhileBornAWordKeepsOneRecordWithItsNewestValue) {
  Node n({metric("a", "M7", SpType::UInt16)});
  for (std::uint16_t v : {1, 2, 3}) {
    n.Ctx->M[7] = v;
    // The value doubles as the time, which shows that the surviving record carries the time of its
    // newest value.
    n.sample(true, v);
  }
  ASSERT_EQ(stored_count(n.Store), 1u);
  EXPECT_EQ(stored_at(n.Store, 0).Value, 3u);
  EXPECT_EQ(stored_at(n.Store, 0).TimestampMs, 3u);
  EXPECT_FALSE(stored_at(n.Store, 0).Historical);
}

// With room for 3, the changes to 1, 2 and 3 stay, and 4 and 5 are lost and counted. A full store
// keeps its oldest records and refuses the new ones.
TEST(SparkplugMetrics, OfflineEveryChangeIsKeptUpToTheLimitAndTheRestCounted) {
  Node n({metric("a", "M7", SpType::UInt16)}, 3);
  SampleResult last = SampleResult::Ok;
  for (std::uint16_t v = 1; v <= 5; ++v) {
    n.Ctx->M[7] = v;
    last = n.sample(false, v);
  }
  EXPECT_EQ(last, SampleResult::Overflowed);
  ASSERT_EQ(stored_count(n.Store), 3u);
  EXPECT_EQ(n.Store.Overflow, 2u);
  for (std::size_t i = 0; i < 3; ++i) {  // oldest first, each marked as history
    EXPECT_EQ(stored_at(n.Store, i).Value, i + 1);
    EXPECT_TRUE(stored_at(n.Store, i).Historical);
  }
}

TEST(SparkplugMetrics, TheRingWrapsWithoutLosingOrder) {
  Node n({metric("a", "M7", SpType::UInt16)}, 4);
  const std::size_t ring = n.Store.Ring.size();
  // Three times the ring's size in changes takes the write position past its end more than once.
  // The size is read from the store, so the test does not depend on how it follows from the limit.
  for (std::uint32_t v = 1; v <= 3 * ring; ++v) {
    n.Ctx->M[7] = static_cast<std::uint16_t>(v);
    n.sample(false, v);
    // Making room as soon as 4 records are held keeps the store from refusing any. One record
    // stays behind, so there is always a neighbour across the drop.
    if (stored_count(n.Store) == 4) drop_oldest(n.Store, 3);
  }
  ASSERT_GE(stored_count(n.Store), 1u);
  for (std::size_t i = 1; i < stored_count(n.Store); ++i) {
    // The values went up by one at a time, so a lost or misplaced record breaks this step.
    EXPECT_EQ(stored_at(n.Store, i).Value, stored_at(n.Store, i - 1).Value + 1);
  }
  EXPECT_EQ(n.Store.Overflow, 0u);
}

// Stored counts only where Result is Ok, since a refused value is not written.
struct WriteCase {
  const char* Cell;
  SpType Type;
  WireValue Value;
  CommandValue Result;
  std::uint32_t Stored;  // the cell afterwards (bits: the written bit)
};

TEST(SparkplugMetrics, CommandValuesAreCheckedAgainstTheMetricsType) {
  // Signed values arrive as two's complement in an unsigned number: 0xFFFF8000 is -32768, the
  // lowest Int16, while 32768 is one past the highest. Int8 -128 fills the whole word with its
  // sign, giving 0xFF80. 2.5 is 0x40200000 as a 32-bit float, and bit 4 of a word is 0x0010.
  const WriteCase cases[] = {
      {"M5", SpType::Int16, {WireValue::Int, 0xFFFF8000u, 0}, CommandValue::Ok, 0x8000},
      {"M5", SpType::Int16, {WireValue::Int, 32768, 0}, CommandValue::OutOfRange, 0},
      {"M5", SpType::UInt16, {WireValue::Int, 65535, 0}, CommandValue::Ok, 0xFFFF},
      {"M5", SpType::UInt8, {WireValue::Long, 256, 0}, CommandValue::OutOfRange, 0},
      {"M5", SpType::Int8, {WireValue::Long, std::uint64_t(-128), 0}, CommandValue::Ok, 0xFF80},
      {"L5", SpType::UInt32, {WireValue::Int, 0xFFFFFFFFu, 0}, CommandValue::Ok, 0xFFFFFFFF},
      {"L5", SpType::Int32, {WireValue::Float, 0, 1.0}, CommandValue::WrongKind, 0},
      {"F5", SpType::Float, {WireValue::Double, 0, 2.5}, CommandValue::Ok, 0x40200000},
      {"F5", SpType::Float, {WireValue::Int, 2, 0}, CommandValue::WrongKind, 0},
      {"M5.4", SpType::Boolean, {WireValue::Bool, 1, 0}, CommandValue::Ok, 0x0010},
      {"M5.4", SpType::Boolean, {WireValue::Int, 1, 0}, CommandValue::WrongKind, 0},
      {"T5", SpType::UInt32, {WireValue::Int, 1500, 0}, CommandValue::Ok, 1500},
  };
  for (const WriteCase& c : cases) {
    Node n({metric("a", c.Cell, c.Type, 0, true)});
    std::uint32_t value = 0;
    ASSERT_EQ(command_value(n.first(), c.Value, value), c.Result) << c.Cell;
    // The check must come before the write: value is meant for write_metric only after Ok.
    if (c.Result != CommandValue::Ok) continue;
    write_metric(*n.Ctx, n.first(), value);
    const SpCell& cell = n.first().Def.Cell;
    // Writing a timer metric changes its preset, so that is where the result is looked up.
    const std::uint32_t stored = cell.Area == AREA_T ? n.Ctx->Timers[cell.Index].Preset
                                                     : value_cell(*n.Ctx, cell.Area, cell.Index);
    EXPECT_EQ(stored, c.Stored) << c.Cell;
  }
}

TEST(SparkplugMetrics, ABitWriteTakesTheLinksPathSoForcingStillWins) {
  Node n({metric("a", "O2", SpType::Boolean, 0, true)});
  write_bit(*n.Ctx, AREA_O, 2, WRITE_FORCE_0, OUTSIDE_OFFSET);
  write_metric(*n.Ctx, n.first(), 1);
  EXPECT_EQ(n.Ctx->O[2] & WRITTEN_BIT, WRITTEN_BIT);  // written at once, as the link writes
  // Forces go in before the pass ends, because the state then follows the written bit, which the
  // command has just set to 1.
  apply_forces(*n.Ctx);
  n.pass_end();
  EXPECT_EQ(n.Ctx->O[2] & STATE_BIT, 0);  // the forcing holds it at 0
}

}  // namespace
