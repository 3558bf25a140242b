#pragma once
#include <cstdint>

struct RuntimeContext;

// Fault codes shown in M21 and on the status line.
constexpr std::uint16_t FAULT_OPCODE = 0x8001;          // opcode not 0x80..0xB7
constexpr std::uint16_t FAULT_MODE = 0x8002;            // mode above 10, or no routine for the pair
constexpr std::uint16_t FAULT_CHANGES_FULL = 0x8003;    // active change list full
constexpr std::uint16_t FAULT_NO_PROGRAM = 0x8004;      // no image loaded
constexpr std::uint16_t FAULT_COMBINATION = 0x8005;     // combination code 3
constexpr std::uint16_t FAULT_BOUNDS = 0x8006;          // index or walk position outside its area or the image
constexpr std::uint16_t FAULT_KIND = 0x8007;            // test kind 8..15
constexpr std::uint16_t FAULT_BIT_AREA = 0x8008;        // bit write on F or an area above 7
constexpr std::uint16_t FAULT_WRITE_KIND = 0x8009;      // write kind not valid for a bit area
constexpr std::uint16_t FAULT_SENSE = 0x800A;           // sense 6..15
constexpr std::uint16_t FAULT_OPERAND_SOURCE = 0x800B;  // comparison source not valid for its kind
constexpr std::uint16_t FAULT_CALL_STACK = 0x800C;      // call stack overflow or underflow
constexpr std::uint16_t FAULT_WATCHDOG = 0x800D;        // pass outlasted the watchdog

// Fault class bits (U9, U10).
constexpr std::uint16_t ACTION_FAULT_BIT = 9;
constexpr std::uint16_t PROGRAM_FAULT_BIT = 10;

// The offset a fault carries when it comes from a write of the link, the web
// server or the force application rather than from an action record.
constexpr std::int32_t OUTSIDE_OFFSET = -1;

// The faults raised while a context's Tally points here. Both wrap.
struct FaultTally {
  std::uint32_t Raised = 0;
  std::uint32_t Watchdogs = 0;  // of them, FAULT_WATCHDOG
};

// Records a fault: the class bit and U12 to 0x70, the offset into L20, the code
// into M21, counts it in ctx.Tally, then fault_hook. The cells are written directly, so the fault bits
// carry no edge.
void raise_fault(RuntimeContext& ctx, std::uint16_t code, std::uint16_t bit, std::int32_t offset);

// The same, but L20 keeps its value (a missing program has no offset).
void raise_fault_keep_offset(RuntimeContext& ctx, std::uint16_t code, std::uint16_t bit);

// Where a fault reaction would be attached; does nothing here.
void fault_hook();

// True while the fault summary bit U12 shows a fault (any of 0x70).
bool fault_pending(const RuntimeContext& ctx);
