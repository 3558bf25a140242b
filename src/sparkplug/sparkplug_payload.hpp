#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug/metric_table.hpp"

// Sparkplug B payloads: births, data and deaths encoded into one buffer made
// at start, commands decoded into a fixed arena. Protocol buffers come from
// protobuf-c, whose packing writes into the caller's buffer and whose
// decoding takes the caller's allocator, so neither allocates on its own.

struct Sparkplug__Metric;
struct Sparkplug__Payload;

// Records of one data message, at most; more wait for the next. Encoding
// is done between two cycles: 256 records take some 30 us there.
constexpr std::size_t DATA_RECORDS_MAX = 256;

// The generated records stay inside the encoder's own file.
struct EncoderSlots;
struct EncoderSlotsFree {
  void operator()(EncoderSlots* slots) const;
};

struct PayloadEncoder {
  std::unique_ptr<EncoderSlots, EncoderSlotsFree> Slots;
  std::vector<std::uint8_t> Buffer;
  std::size_t Size = 0;  // bytes of the last message in Buffer
};

void open_payload_encoder(PayloadEncoder& e, const MetricTable& table);

// NBIRTH: bdSeq, then every metric with name, alias, type, value and time.
void encode_birth(PayloadEncoder& e, const MetricTable& table, const std::uint32_t* values,
                  std::uint8_t bd_seq, std::uint64_t now_ms);
// NDATA of records [0, count) of the store, by alias. count at most
// DATA_RECORDS_MAX.
void encode_data(PayloadEncoder& e, const MetricTable& table, const ChangeStore& store,
                 std::size_t count, std::uint8_t seq, std::uint64_t now_ms);
// NDEATH: bdSeq alone.
void encode_death(PayloadEncoder& e, std::uint8_t bd_seq, std::uint64_t now_ms);

// The arena a command is decoded into; emptied before every decode. A
// command that needs more is refused, not half decoded.
constexpr std::size_t DECODE_ARENA_SIZE = 256 * 1024;
struct DecodeArena {
  alignas(16) std::array<std::uint8_t, DECODE_ARENA_SIZE> Bytes;
  std::size_t Used = 0;
};

// One metric of a command, as far as this node needs it.
struct CommandMetric {
  bool HasName = false;
  std::string Name;
  bool HasAlias = false;
  std::uint64_t Alias = 0;
  WireValue Value;
};

enum class CommandDecode { Ok, Malformed, TooMany };
constexpr std::size_t COMMAND_METRICS_MAX = 256;

CommandDecode decode_command(DecodeArena& arena, const std::uint8_t* data, std::size_t size,
                             std::vector<CommandMetric>& out);

// What a host application's STATE message says: {"online": true,
// "timestamp": ...}. False for anything else.
struct HostState {
  bool Online = false;
  std::uint64_t TimestampMs = 0;
};
bool parse_host_state(const std::uint8_t* data, std::size_t size, HostState& state);
