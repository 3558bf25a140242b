#pragma once
#include <cstdint>

struct RuntimeContext;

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

// Changes a bit variable's written bit (areas I, O, U, T) and lists the cell,
// or writes a whole C, M or L cell (0, all ones, complement). Kinds 3..5 with
// offset -1 force and release instead and return force_variable's result.
// Faults: 0x8008 area F or above 7; 0x8009 bad kind for a bit area; 0x8006
// index outside the area; 0x8003 active change list full (the write stays).
// Returns 0, or -2 from force_variable.
int write_bit(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index, std::uint8_t kind,
              std::int32_t offset);

// Forces a bit of I, O or U (mode 0, 1) or releases it (mode 2). 0, or -2 when
// every slot is taken.
int force_variable(RuntimeContext& ctx, std::uint8_t area, std::uint16_t index, std::uint8_t mode);

// 0 not forced; FORCED_TO_1 or FORCED_TO_0.
int force_state(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index);

// End of pass: writes every forced value over what the pass wrote.
void apply_forces(RuntimeContext& ctx);

// End of pass: brings the state and previous bits of the listed cells up to
// date and swaps the lists.
void commit_changes(RuntimeContext& ctx);
