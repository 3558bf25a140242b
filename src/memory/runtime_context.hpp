#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <memory>

#include "platform/clock.hpp"

// Area numbers, the same in the program image, on the link, in the preset file
// and on the web server.
constexpr std::uint8_t AREA_I = 0;  // inputs
constexpr std::uint8_t AREA_O = 1;  // outputs
constexpr std::uint8_t AREA_U = 2;  // internal and system bits
constexpr std::uint8_t AREA_T = 3;  // timers (their bits, or their TimerCell)
constexpr std::uint8_t AREA_C = 4;  // counters, 16 bits
constexpr std::uint8_t AREA_M = 5;  // words, 16 bits
constexpr std::uint8_t AREA_F = 6;  // floats
constexpr std::uint8_t AREA_L = 7;  // longs, 32 bits
constexpr std::uint32_t AREA_COUNT = 8;

constexpr std::uint32_t AREA_SIZE = 10000;
constexpr std::uint32_t TIMER_COUNT = 100;

// BitCell flags. A cell at 0x70 reads "on" through every sense and is no edge,
// which is why the run-time writes its own system bits as 0x70 or 0x00.
constexpr std::uint8_t WRITTEN_BIT = 0x10;
constexpr std::uint8_t STATE_BIT = 0x20;
constexpr std::uint8_t PREVIOUS_BIT = 0x40;
constexpr std::uint8_t OLDER_BIT = 0x80;
constexpr std::uint8_t BIT_ON = 0x70;
constexpr std::uint8_t BIT_OFF = 0x00;

// System variables.
constexpr std::uint16_t U_FIRST_PASS = 0;
constexpr std::uint16_t U_ACTION_FAULT = 9;
constexpr std::uint16_t U_PROGRAM_FAULT = 10;
constexpr std::uint16_t U_RUN = 11;
constexpr std::uint16_t U_FAULT = 12;
constexpr std::uint16_t U_TIME_BASE = 30;  // U30..U34
constexpr std::uint16_t U_CLOCK_READ = 36;
constexpr std::uint16_t U_CLOCK_SET = 37;
constexpr std::uint16_t U_FORCING = 39;
constexpr std::uint16_t U_FORCE_VALUE = 40;  // U40..U55
constexpr std::uint16_t M_MILLISECONDS = 1;
constexpr std::uint16_t M_TENTHS = 4;
constexpr std::uint16_t M_SECOND = 5;
constexpr std::uint16_t M_MINUTE = 6;
constexpr std::uint16_t M_HOUR = 7;
constexpr std::uint16_t M_DAY = 8;
constexpr std::uint16_t M_FAULT_CODE = 21;
constexpr std::uint16_t M_TIME_BASE_COUNT = 30;   // M30..M34
constexpr std::uint16_t M_TIME_BASE_PERIOD = 35;  // M35..M39
constexpr std::uint16_t M_MONTH = 51;
constexpr std::uint16_t M_YEAR = 52;
constexpr std::uint16_t M_FORCE_SLOT = 146;  // M146..M161
constexpr std::uint16_t L_FAULT_OFFSET = 20;

constexpr std::uint32_t CHANGE_LIST_SIZE = 1024;
constexpr std::uint32_t FORCE_SLOTS = 16;
constexpr std::uint32_t CALL_STACK_SIZE = 1024;
constexpr std::uint32_t ACTION_TABLE_SIZE = 616;
constexpr std::uint32_t DEFAULT_WATCHDOG_MS = 1000;

// A position in the image that is no position: ReturnPosition when no return
// is pending.
constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

struct TimerCell {
  std::uint32_t Preset;     // milliseconds to run
  std::uint32_t Remaining;  // milliseconds still to run
};

// Bit cells numbered across the four bit areas: area * AREA_SIZE + index.
constexpr std::uint32_t BIT_CELL_COUNT = 3 * AREA_SIZE + TIMER_COUNT;

struct ListedCell {
  std::uint8_t* Cell;
  std::uint16_t Number;  // the cell's number across the bit areas
};

// The bit cells written since the last end-of-pass update, once per change.
struct ChangeList {
  std::array<ListedCell, CHANGE_LIST_SIZE> Cells;
  std::uint32_t Count;
  // Per cell number: how many of this list's entries for the cell still
  // count. Cancelling an entry lowers this instead of searching the list, so a
  // write costs the same however full the lists are.
  std::array<std::uint16_t, BIT_CELL_COUNT> Pending;
};

// Return positions, kept as byte offsets into the image.
struct CallStack {
  std::array<std::uint32_t, CALL_STACK_SIZE> Positions;
  std::uint32_t Depth;
};

struct RuntimeContext;
struct FaultTally;

// An action routine: (context, a, b, offset of the action record, condition).
using ActionFn = void (*)(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b,
                          std::int32_t offset, std::uint32_t condition);

// The entry of pairs without a routine: fault 0x8002 (U9) whatever the
// condition. Every entry of a new context holds it until the interpreter's
// table is copied in, so no context ever has an empty entry.
void default_action(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                    std::uint32_t condition);

constexpr std::array<ActionFn, ACTION_TABLE_SIZE> table_of_defaults() {
  std::array<ActionFn, ACTION_TABLE_SIZE> t{};
  for (ActionFn& f : t) f = &default_action;
  return t;
}

// The whole state of the controller. One instance lives for the process; every
// test makes a fresh one. Nothing in it is allocated after start but Image.
struct RuntimeContext {
  std::array<std::uint32_t, AREA_COUNT> AreaCount;

  // The eight areas. The timer area is the TimerCell records followed by one
  // bit cell per timer.
  std::array<std::uint8_t, AREA_SIZE> I;
  std::array<std::uint8_t, AREA_SIZE> O;
  std::array<std::uint8_t, AREA_SIZE> U;
  std::array<TimerCell, TIMER_COUNT> Timers;
  std::array<std::uint8_t, TIMER_COUNT> TimerBits;
  std::array<std::uint16_t, AREA_SIZE> C;
  std::array<std::uint16_t, AREA_SIZE> M;
  std::array<float, AREA_SIZE> F;
  std::array<std::uint32_t, AREA_SIZE> L;

  // The bit cells of areas I, O, U and T by area number, for tests and writes.
  std::array<std::uint8_t*, 4> BitArea;

  std::uint16_t WordAccumulator;
  std::uint32_t LongAccumulator;
  float FloatAccumulator;
  std::uint32_t SpareFlag1;
  std::uint32_t LessFlag;
  std::uint32_t SpareFlag2;
  std::uint32_t EqualFlag;

  std::uint32_t StepRequest;
  std::uint32_t ColdStartRequest;
  std::uint32_t RunFlag;

  std::unique_ptr<std::uint8_t[]> Image;
  std::uint32_t ImageSize;

  // How an action redirects the walk: a byte distance from its own record
  // (-1: none), the offset of the record after the current step, and the
  // offset a return resumes at (NO_POSITION: none).
  std::int32_t JumpDisplacement;
  std::uint32_t NextPosition;
  std::uint32_t ReturnPosition;

  std::array<ChangeList, 2> Changes;
  std::uint32_t ActiveList;  // index into Changes of the list taking this pass's writes

  CallStack Calls;

  std::uint32_t TimerReference;     // tick up to which the timers are counted down
  std::uint32_t TimeBaseReference;  // tick up to which the time bases are counted
  std::uint32_t WatchdogMs;         // longest pass before it is cut off
  Clock Time;  // tick and local time source (manual in tests)

  // A copy of the interpreter's one constant table (action_table()), kept
  // here so that the walk reaches it in one load.
  std::array<ActionFn, ACTION_TABLE_SIZE> Actions = table_of_defaults();

  // Where raise_fault counts the faults it raises (see fault.hpp); null: not
  // counted. The counts live with their reader, so the controller's own
  // state is the same whether or not anyone counts.
  FaultTally* Tally;
};

// Clears the record, sets the area counts and requests a cold start. Leaves
// the area contents alone. Returns 0.
int init_runtime_context(RuntimeContext& ctx);

// A zeroed context on the heap, initialised as at start (the action table is
// filled by the interpreter: see make_controller).
std::unique_ptr<RuntimeContext> make_runtime_context();

// The one place that maps an area to its value cells. T, C, M, F, L as a
// 32-bit pattern: the timer's Remaining, C and M zero-extended, F its bit
// pattern. The index is the caller's to check.
inline std::uint32_t value_cell(const RuntimeContext& ctx, std::uint8_t area,
                                std::uint32_t index) {
  switch (area) {
    case AREA_T: return ctx.Timers[index].Remaining;
    case AREA_C: return ctx.C[index];
    case AREA_M: return ctx.M[index];
    case AREA_F: return std::bit_cast<std::uint32_t>(ctx.F[index]);
    default: return ctx.L[index];
  }
}

// Stores a 32-bit pattern into a C or M cell (its low 16 bits), an F cell
// (as its bit pattern) or an L cell; other areas are left alone. Outside
// writers decide for themselves what a write to a timer means.
inline void set_value_cell(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                           std::uint32_t value) {
  switch (area) {
    case AREA_C: ctx.C[index] = static_cast<std::uint16_t>(value); break;
    case AREA_M: ctx.M[index] = static_cast<std::uint16_t>(value); break;
    case AREA_F: ctx.F[index] = std::bit_cast<float>(value); break;
    case AREA_L: ctx.L[index] = value; break;
    default: break;
  }
}

// Reads one variable for display: 0, or -1 when the index is outside the area.
// I, O, U show the previous bit; T the timer's Remaining; C, M zero-extended;
// F and L their 32-bit patterns.
int read_variable(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index,
                  std::uint32_t& value);

// True when index names an element of area (0..7).
inline bool index_in_area(const RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  return area < AREA_COUNT && index < ctx.AreaCount[area];
}
