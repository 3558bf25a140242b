#pragma once
#include <cstdint>

#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

// Write kinds of write_bit.
constexpr std::uint8_t WRITE_RESET = 0;
constexpr std::uint8_t WRITE_SET = 1;
constexpr std::uint8_t WRITE_INVERT = 2;
constexpr std::uint8_t WRITE_FORCE_1 = 3;   // only with OUTSIDE_OFFSET
constexpr std::uint8_t WRITE_FORCE_0 = 4;   // only with OUTSIDE_OFFSET
constexpr std::uint8_t WRITE_RELEASE = 5;   // only with OUTSIDE_OFFSET

// force_variable modes.
constexpr std::uint8_t FORCE_TO_0 = 0;
constexpr std::uint8_t FORCE_TO_1 = 1;
constexpr std::uint8_t FORCE_RELEASE = 2;

// force_state results.
constexpr int FORCED_TO_1 = 0x80;
constexpr int FORCED_TO_0 = 0x81;

// The write every program action and both outside writers make: by area and
// kind, one of the three below. Faults: 0x8008 area F or above 7; 0x8006
// index outside the area; and those of write_listed_bit. Returns 0, or -2
// from force_variable.
int write_bit(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index, std::uint8_t kind,
              std::int32_t offset);

// A bit variable (I, O, U, T, index inside the area): changes its written bit
// by kind 0..2 and lists the cell; another kind raises 0x8009; a full change
// list raises 0x8003 (the write stays).
void write_listed_bit(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                      std::uint8_t kind, std::int32_t offset);
// A whole C, M or L cell (index inside the area): kind 0 clears it, 1 sets
// every bit, 2 complements it, any other leaves it.
void write_whole_word(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                      std::uint8_t kind);
// An outside writer's kinds 3..5: force to 1, force to 0, release; the result
// of force_variable.
int force_from_outside(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                       std::uint8_t kind);

// Forces a bit of I, O or U (mode 0, 1) or releases it (mode 2). 0, or -2 when
// every slot is taken.
int force_variable(RuntimeContext& ctx, std::uint8_t area, std::uint16_t index, std::uint8_t mode);

// 0 not forced; FORCED_TO_1 or FORCED_TO_0.
int force_state(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index);

// End of pass: writes every forced value over what the pass wrote.
void apply_forces(RuntimeContext& ctx);

// Records that the written bit of `cell`, the bit cell `index` of area `area`
// (I, O, U, T; index inside the area), has just changed. The cell's pending
// second update from the last pass would undo this write's edge: one is
// cancelled, so the cell is updated only from the new list. Only how many
// updates a cell gets matters, not which entry is skipped. A full active list
// raises 0x8003; the write stays.
inline void list_change(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                        std::uint8_t* cell, std::int32_t offset) {
  const auto number = static_cast<std::uint16_t>(area * AREA_SIZE + index);
  ChangeList& retiring = ctx.Changes[ctx.ActiveList ^ 1u];
  if (retiring.Pending[number] > 0) --retiring.Pending[number];
  ChangeList& active = ctx.Changes[ctx.ActiveList];
  if (active.Count >= CHANGE_LIST_SIZE) [[unlikely]] {
    raise_fault(ctx, FAULT_CHANGES_FULL, ACTION_FAULT_BIT, offset);
    return;
  }
  active.Cells[active.Count++] = ListedCell{cell, number};
  ++active.Pending[number];
}

// The bit write of kind reset, set or invert on a bit cell inside its area:
// what write_bit does for it, written here so that the bit actions do their
// common write without a call. A write that leaves the written bit as it was
// changes nothing and lists nothing.
inline void write_bit_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                           std::uint8_t kind, std::int32_t offset) {
  std::uint8_t& cell = ctx.BitArea[area][index];
  const std::uint8_t old = cell;
  const std::uint8_t now = kind == WRITE_RESET ? static_cast<std::uint8_t>(old & ~WRITTEN_BIT)
                           : kind == WRITE_SET ? static_cast<std::uint8_t>(old | WRITTEN_BIT)
                                               : static_cast<std::uint8_t>(old ^ WRITTEN_BIT);
  if (now == old) return;
  cell = now;
  list_change(ctx, area, index, &cell, offset);
}

// Whether write_bit_cell may serve a write: a bit area and an index inside it.
inline bool is_bit_cell(const RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  return area <= AREA_T && index < ctx.AreaCount[area];
}

// End of pass: brings the state and previous bits of the listed cells up to
// date and swaps the lists.
void commit_changes(RuntimeContext& ctx);
