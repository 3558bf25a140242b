#pragma once
#include <cstddef>
#include <cstdint>

struct RuntimeContext;

// Function codes served.
constexpr std::uint8_t FC_READ_COILS = 1;
constexpr std::uint8_t FC_READ_DISCRETE_INPUTS = 2;
constexpr std::uint8_t FC_READ_HOLDING_REGISTERS = 3;
constexpr std::uint8_t FC_READ_INPUT_REGISTERS = 4;
constexpr std::uint8_t FC_WRITE_SINGLE_COIL = 5;
constexpr std::uint8_t FC_WRITE_SINGLE_REGISTER = 6;
constexpr std::uint8_t FC_WRITE_MULTIPLE_COILS = 15;
constexpr std::uint8_t FC_WRITE_MULTIPLE_REGISTERS = 16;
constexpr std::uint8_t FC_READ_WRITE_REGISTERS = 23;

// Exception codes.
constexpr std::uint8_t ILLEGAL_FUNCTION = 1;
constexpr std::uint8_t ILLEGAL_DATA_ADDRESS = 2;
constexpr std::uint8_t ILLEGAL_DATA_VALUE = 3;

// The largest protocol data unit (function code and data) either way.
constexpr std::size_t MODBUS_PDU_MAX = 253;

// Answers one request PDU against the variables: the reply PDU goes into
// reply (room for MODBUS_PDU_MAX bytes) and its length is returned, always at
// least 2 (an exception is the function code with 0x80 and the exception
// code). pdu_size 0 is answered as ILLEGAL FUNCTION of function 0.
std::size_t answer_modbus_request(RuntimeContext& ctx, const std::uint8_t* pdu,
                                  std::size_t pdu_size, std::uint8_t* reply);
