// Variable reads and writes, forcing included.
#include <bit>
#include <cstring>

#include "controller/stored_files.hpp"
#include "link/link.hpp"
#include "memory/bit_write.hpp"
#include "memory/bytes.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

void read_bits(const RuntimeContext& ctx, LinkState& link, std::uint8_t area,
               std::uint16_t first, std::uint16_t count, bool with_force) {
  std::uint8_t* reply = reply_payload(link);
  const std::uint32_t bits = with_force ? 2u * count : count;
  // The last, partly filled byte is always sent, even when it holds nothing.
  const std::uint32_t bytes = bits / 8 + 1;
  std::memset(reply, 0, bytes + 1);
  const std::uint8_t* cells = ctx.BitArea[area];
  std::uint32_t bit = 0;
  auto put = [&](bool on) {
    if (on) reply[1 + bit / 8] = static_cast<std::uint8_t>(reply[1 + bit / 8] | 1u << (bit % 8));
    ++bit;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t index = std::uint32_t{first} + i;
    put((cells[index] & STATE_BIT) != 0);
    if (with_force) put(force_state(ctx, area, static_cast<std::uint16_t>(index)) != 0);
  }
  send_built_reply(link, 1 + bytes);
}

// The link alone reads the timer presets, as a ninth area code.
std::uint32_t value_at(const RuntimeContext& ctx, std::uint8_t code, std::uint32_t index) {
  return code == AREA_TIMER_PRESETS ? ctx.Timers[index].Preset : value_cell(ctx, code, index);
}

void read_values(const RuntimeContext& ctx, LinkState& link, std::uint8_t code,
                 std::uint16_t first, std::uint16_t count) {
  const std::uint32_t width = (code == AREA_C || code == AREA_M) ? 2 : 4;
  std::uint8_t* reply = reply_payload(link);
  reply[0] = REPLY_DONE;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t v = value_at(ctx, code, std::uint32_t{first} + i);
    std::uint8_t* at = reply + 1 + i * width;
    if (width == 2) {
      put_u16le(at, static_cast<std::uint16_t>(v));
    } else {
      put_u32le(at, v);
    }
  }
  send_built_reply(link, 1 + std::uint32_t{count} * width);
}

std::uint32_t area_size(const RuntimeContext& ctx, std::uint8_t code) {
  return code == AREA_TIMER_PRESETS ? ctx.AreaCount[AREA_T] : ctx.AreaCount[code];
}

// The request length each area's write takes, 0 for an area with none.
std::uint32_t write_length(std::uint8_t area) {
  switch (area) {
    case AREA_I:
    case AREA_O:
    case AREA_U: return 5;
    case AREA_C:
    case AREA_M: return 6;
    case AREA_T:
    case AREA_F:
    case AREA_L: return 8;
    default: return 0;
  }
}

bool write_valid(const RuntimeContext& ctx, const std::uint8_t* request, std::uint32_t length) {
  const std::uint8_t area = request[1];
  return write_length(area) != 0 && length == write_length(area)
      && get_u16le(request + 2) < ctx.AreaCount[area];
}

// While a download is open, a value write is also kept as a preset, so the
// value comes back with the program at every start. A variable has one
// record however often it is written: a later write replaces it. False
// when the record could not be written.
bool record_preset(TransferState& t, const std::uint8_t* request) {
  const std::uint8_t area = request[1];
  const std::uint32_t width = (area == AREA_C || area == AREA_M) ? 2 : 4;
  const std::uint16_t index = get_u16le(request + 2);
  const std::uint32_t value = width == 2 ? get_u16le(request + 4) : get_u32le(request + 4);
  const char* file = t.PresetsPending ? PENDING_PRESET_FILE_NAME : PRESET_FILE_NAME;
  std::uint32_t& at = t.PresetAt[(area - PRESET_AREA_FIRST) * AREA_SIZE + index];
  std::int64_t offset = at == 0 ? -1 : std::int64_t{at} - 1;
  if (put_preset_record(file, offset, area, index, value) != PresetWrite::Ok) return false;
  at = static_cast<std::uint32_t>(offset + 1);
  return true;
}

// A write that write_valid has passed, by the link's own rules: a timer
// write sets its preset, word values come as 16 bits and the others as 32.
void write_value(RuntimeContext& ctx, const std::uint8_t* request) {
  const std::uint8_t area = request[1];
  const std::uint16_t index = get_u16le(request + 2);
  switch (area) {
    case AREA_I:
    case AREA_O:
    case AREA_U:
      // Whatever write_bit makes of it (a full force table, an unknown kind)
      // shows in the system variables, not on the link.
      write_bit(ctx, area, index, request[4], OUTSIDE_OFFSET);
      return;
    case AREA_T: ctx.Timers[index].Preset = get_u32le(request + 4); return;
    case AREA_C:
    case AREA_M: set_value_cell(ctx, area, index, get_u16le(request + 4)); return;
    default: set_value_cell(ctx, area, index, get_u32le(request + 4)); return;
  }
}

}  // namespace

void handle_read_area(const RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                      std::uint32_t length) {
  if (length != READ_AREA_PAYLOAD) return send_rejected(link);
  const std::uint8_t code = request[1] & AREA_CODE_MASK;
  const bool with_force = (request[1] & WITH_FORCE_STATE) != 0;
  const std::uint16_t first = get_u16le(request + 2);
  const std::uint16_t count = get_u16le(request + 4);
  if (code > AREA_TIMER_PRESETS || !range_fits(first, count, area_size(ctx, code))) {
    return send_rejected(link);
  }
  if (code <= AREA_U) {
    if (count > READ_MAX_BITS) return send_rejected(link);
    return read_bits(ctx, link, code, first, count, with_force);
  }
  if (std::uint32_t{count} * 4 > READ_MAX_VALUE_BYTES) return send_rejected(link);
  read_values(ctx, link, code, first, count);
}

void handle_write_variable(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                           std::uint32_t length) {
  // A refused write leaves no preset record behind.
  if (length < 4 || !write_valid(ctx, request, length)) return send_rejected(link);
  const std::uint8_t area = request[1];
  if (link.Transfer.DownloadOpen && area >= PRESET_AREA_FIRST
      && !record_preset(link.Transfer, request)) {
    return send_rejected(link);
  }
  write_value(ctx, request);
  send_done(link);
}
