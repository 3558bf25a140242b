/*
 * Writes variables, holds chosen bits at forced values and, at the end of a pass, turns written
 * bits into new states. Writes enter at write_bit, which sends forces to the slot table, whole
 * words straight to their cells and single bits through write_bit_cell onto the active change
 * list. The slot table lives in the M and U areas themselves, beside other variables. At the end
 * of a pass apply_forces has to run before commit_changes, so that forced values are on the list
 * commit_changes works through.
 */
#include "memory/bit_write.hpp"

namespace {

constexpr std::uint16_t SLOT_TAG_MASK = 0xC000;
constexpr std::uint16_t SLOT_INDEX_MASK = 0x3FFF;

// Tag of a forceable area in a slot word: I 0x4000, O 0x8000, U 0xC000; other
// areas never occupy a slot.
std::uint16_t slot_word(std::uint8_t area, std::uint16_t index) {
  if (area > AREA_U) return 0;
  return static_cast<std::uint16_t>(((area + 1u) << 14) | (index & SLOT_INDEX_MASK));
}

bool forcing_active(const RuntimeContext& ctx) { return (ctx.U[U_FORCING] & STATE_BIT) != 0; }

// Whether a slot holds this variable: same tag and index. A variable of an
// area that takes no slot is never found.
bool slot_holds(std::uint16_t word, std::uint8_t area, std::uint16_t index) {
  const std::uint16_t wanted = slot_word(area, index);
  return wanted != 0 && word == wanted;
}

template <typename T>
void write_word(T& cell, std::uint8_t kind) {
  if (kind == WRITE_RESET) cell = 0;
  else if (kind == WRITE_SET) cell = static_cast<T>(~T{0});
  else if (kind == WRITE_INVERT) cell = static_cast<T>(~cell);
}

// Moves every bit one place up and keeps the written bit where it was: the old state becomes the
// previous bit and the written bit becomes the state. A change therefore needs two updates to
// settle, and between them state and previous differ, which is the edge.
void update_cell(std::uint8_t* cell) {
  const std::uint8_t c = *cell;
  *cell = static_cast<std::uint8_t>((c & WRITTEN_BIT) | ((c << 1) & 0xFF));
}

}  // namespace

// Needs a kind of 3 to 5, as write_bit ensures, because kind - 3 indexes MODES. The index is
// checked before it is narrowed: 0x10005 would otherwise become 5 and force another variable.
int force_from_outside(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                       std::uint8_t kind) {
  static constexpr std::uint8_t MODES[] = {FORCE_TO_1, FORCE_TO_0, FORCE_RELEASE};
  if (index >= 0x10000u) return 0;  // no variable has such an index: nothing to force
  return force_variable(ctx, area, static_cast<std::uint16_t>(index), MODES[kind - WRITE_FORCE_1]);
}

void write_whole_word(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                      std::uint8_t kind) {
  switch (area) {
    case AREA_C: write_word(ctx.C[index], kind); break;
    case AREA_M: write_word(ctx.M[index], kind); break;
    default: write_word(ctx.L[index], kind); break;
  }
}

void write_listed_bit(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                      std::uint8_t kind, std::int32_t offset) {
  if (kind > WRITE_INVERT) {
    raise_fault(ctx, FAULT_WRITE_KIND, PROGRAM_FAULT_BIT, offset);
    return;
  }
  write_bit_cell(ctx, area, index, kind, offset);
}

int write_bit(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index, std::uint8_t kind,
              std::int32_t offset) {
  // Forces leave before the area and index checks, so they raise no fault here. Kinds 3 to 5 with
  // a program offset go on instead and, on a bit area, end as a write kind fault.
  if (offset == OUTSIDE_OFFSET && kind >= WRITE_FORCE_1 && kind <= WRITE_RELEASE) {
    return force_from_outside(ctx, area, index, kind);
  }
  // The area has to be checked first, since it indexes AreaCount below.
  if (area == AREA_F || area >= AREA_COUNT) {
    raise_fault(ctx, FAULT_BIT_AREA, PROGRAM_FAULT_BIT, offset);
    return 0;
  }
  if (index >= ctx.AreaCount[area]) {
    raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
    return 0;
  }
  if (area == AREA_C || area == AREA_M || area == AREA_L) {
    write_whole_word(ctx, area, index, kind);
  } else {
    write_listed_bit(ctx, area, index, kind, offset);
  }
  return 0;
}

int force_variable(RuntimeContext& ctx, std::uint8_t area, std::uint16_t index, std::uint8_t mode) {
  std::uint16_t* slots = ctx.M.data() + M_FORCE_SLOT;
  std::uint8_t* values = ctx.U.data() + U_FORCE_VALUE;
  const std::uint8_t value = mode == FORCE_TO_1 ? BIT_ON : BIT_OFF;
  if (mode == FORCE_RELEASE) {
    if (!forcing_active(ctx)) return 0;
    bool any_left = false;
    // The scan does not stop at a match: it must see the whole table to know whether another force
    // is left and forcing stays on.
    for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) {
      if (slot_holds(slots[s], area, index)) slots[s] = 0;
      if (slots[s] & SLOT_TAG_MASK) any_left = true;
    }
    if (!any_left) ctx.U[U_FORCING] = BIT_OFF;
    return 0;
  }
  if (!forcing_active(ctx)) {
    // While forcing is off the slots may hold stale words; these would become live forces once the
    // flag is set.
    for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) slots[s] = 0;
    slots[0] = slot_word(area, index);
    ctx.U[U_FORCING] = BIT_ON;
    values[0] = value;
    return 0;
  }
  for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) {
    if ((slots[s] & SLOT_TAG_MASK) == 0 || slot_holds(slots[s], area, index)) {
      if (area <= AREA_U) slots[s] = slot_word(area, index);
      values[s] = value;
      return 0;
    }
  }
  // No slot is free and none holds this variable; the table is unchanged.
  return -2;
}

int force_state(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index) {
  if (!forcing_active(ctx)) return 0;
  for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) {
    if (slot_holds(ctx.M[M_FORCE_SLOT + s], area, index)) {
      // Both results are nonzero, so a bit forced to 0 still counts as forced.
      return (ctx.U[U_FORCE_VALUE + s] & PREVIOUS_BIT) ? FORCED_TO_1 : FORCED_TO_0;
    }
  }
  return 0;
}

void apply_forces(RuntimeContext& ctx) {
  if (!forcing_active(ctx)) return;
  for (std::uint32_t s = 0; s < FORCE_SLOTS; ++s) {
    const std::uint16_t word = ctx.M[M_FORCE_SLOT + s];
    const std::uint16_t tag = word >> 14;
    if (tag == 0) continue;
    const std::uint8_t kind = (ctx.U[U_FORCE_VALUE + s] & STATE_BIT) ? WRITE_SET : WRITE_RESET;
    // Undoes slot_word: 0xC003 has tag 3, so area 2 and index 3. Kinds 0 and 1 take the ordinary
    // write path, so a forced change is listed and shows an edge like any other.
    write_bit(ctx, static_cast<std::uint8_t>(tag - 1), word & SLOT_INDEX_MASK, kind, OUTSIDE_OFFSET);
  }
}

void commit_changes(RuntimeContext& ctx) {
  ChangeList& retiring = ctx.Changes[ctx.ActiveList ^ 1u];
  // Second update for cells changed in the pass before. A bit set then and reset now has had its
  // count lowered by list_change, so it gets one update here in all: state 0, previous 1. Two
  // would make both 0 and lose the falling edge.
  for (std::uint32_t i = 0; i < retiring.Count; ++i) {
    const ListedCell& listed = retiring.Cells[i];
    std::uint16_t& pending = retiring.Pending[listed.Number];
    if (pending == 0) continue;  // cancelled by a write of the pass now ending
    --pending;
    update_cell(listed.Cell);
  }
  retiring.Count = 0;  // every Pending count of it is back to 0
  ChangeList& active = ctx.Changes[ctx.ActiveList];
  for (std::uint32_t i = 0; i < active.Count; ++i) update_cell(active.Cells[i].Cell);
  // The active list keeps its entries and Pending counts, and becomes the retiring list of the
  // next pass.
  ctx.ActiveList ^= 1u;
}
