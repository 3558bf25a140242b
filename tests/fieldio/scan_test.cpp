// The two io_scan steps against a device whose worker is played by the test.
#include <gtest/gtest.h>

#include <string>

#include "tools/asm/asm.hpp"
#include "controller/run_cycle.hpp"
#include "fieldio/field_io.hpp"
#include "fieldio/io_devices.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"

namespace {

IoConfig one_device() {
  IoDeviceConfig d;
  d.Name = "d";
  d.Host = "127.0.0.1";
  d.Reads.push_back({ModbusTable::DiscreteInputs, 0, 3, {AREA_I, 10}, true});
  d.Reads.push_back({ModbusTable::HoldingRegisters, 0, 2, {AREA_M, 300}, true});
  d.Writes.push_back({ModbusTable::Coils, 0, 2, {AREA_O, 4}, true});
  d.Writes.push_back({ModbusTable::HoldingRegisters, 0, 1, {AREA_C, 7}, true});
  d.StatusBit = {true, {AREA_U, 200}};
  d.StatusWord = {true, {AREA_M, 200}};
  d.PollTimeLong = {true, {AREA_L, 200}};
  IoConfig c;
  c.Devices.push_back(d);
  return c;
}

// What a worker publishes after a poll.
void publish(FieldDevice& dev, std::vector<std::uint16_t> inputs, bool online,
             std::uint32_t errors) {
  std::lock_guard hold(dev.Exchange.Lock);
  dev.Exchange.Inputs = std::move(inputs);
  ++dev.Exchange.InputsVersion;
  dev.Exchange.Online = online;
  dev.Exchange.Errors = errors;
  dev.Exchange.PollUs = 1234;
}

TEST(FieldScan, InputsGoInAsBitWritesAndWords) {
  auto ctx = make_controller();
  FieldDevices devices;
  prepare_field_devices(devices, one_device());
  FieldDevice& dev = *devices.Devices[0];
  publish(dev, {1, 0, 1, 0x1234, 0xBEEF}, true, 2);
  take_field_inputs(*ctx, devices);
  EXPECT_EQ(ctx->I[10], WRITTEN_BIT);  // the written bit now, the state bit after the pass
  EXPECT_EQ(ctx->I[11], 0);
  EXPECT_EQ(ctx->I[12], WRITTEN_BIT);
  EXPECT_EQ(ctx->M[300], 0x1234);
  EXPECT_EQ(ctx->M[301], 0xBEEF);
  EXPECT_EQ(ctx->U[200], WRITTEN_BIT);  // a bit write like the inputs
  EXPECT_EQ(ctx->M[200], 2);
  EXPECT_EQ(ctx->L[200], 1234u);
  commit_changes(*ctx);
  EXPECT_EQ(ctx->I[10] & (STATE_BIT | PREVIOUS_BIT), STATE_BIT);  // a rising edge

  // Cleared by someone else (a cold start): the input follows the device
  // again with no new poll; words are only written by a new poll.
  ctx->I[10] = 0;
  ctx->M[300] = 5;
  take_field_inputs(*ctx, devices);
  EXPECT_EQ(ctx->I[10] & WRITTEN_BIT, WRITTEN_BIT);
  EXPECT_EQ(ctx->M[300], 5);

  publish(dev, {0, 0, 1, 0, 0}, false, 3);
  take_field_inputs(*ctx, devices);
  EXPECT_EQ(ctx->I[10] & WRITTEN_BIT, 0);
  EXPECT_EQ(ctx->U[200] & WRITTEN_BIT, 0);
  EXPECT_EQ(ctx->M[200], 3);
}

// While the controller runs every device gets the program's outputs; while
// it does not, a "zero" device gets zeros and a "hold" device the variables.
TEST(FieldScan, OutputsAreTheStateBitsAndWordsOrZerosWhenStopped) {
  struct Case {
    bool ZeroOnStop;
    bool Running;
    std::vector<std::uint16_t> Expected;
  };
  const Case cases[] = {
      {true, true, {1, 0, 99}},
      {false, true, {1, 0, 99}},
      {true, false, {0, 0, 0}},
      {false, false, {1, 0, 99}},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    IoConfig config = one_device();
    config.Devices[0].ZeroOnStop = c.ZeroOnStop;
    FieldDevices devices;
    prepare_field_devices(devices, config);
    ctx->O[4] = BIT_ON;
    ctx->O[5] = WRITTEN_BIT;  // set during a pass that has not ended: not yet an output
    ctx->C[7] = 99;
    give_field_outputs(*ctx, devices, c.Running);
    EXPECT_EQ(devices.Devices[0]->Exchange.Outputs, c.Expected)
        << c.ZeroOnStop << " " << c.Running;
  }
}

// Through the cycle: a single cycle asked for while stopped, and a program
// that runs while a download is open, send a "zero" device nothing of the
// program's; a "hold" device gets what the cycle left.
TEST(FieldScan, NoCycleOutsideRunReachesAZeroDevice) {
  struct Case {
    const char* Name;
    bool Running;
    bool Step;
    bool DownloadOpen;
    std::uint16_t Zero;  // what the "zero" and the "hold" device get for O4
    std::uint16_t Hold;
  };
  const Case cases[] = {
      {"running", true, false, false, 1, 1},
      {"a single cycle while stopped", false, true, false, 0, 1},
      {"a download open", true, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    auto ctx = make_controller();
    std::vector<std::uint8_t> image;
    std::vector<AsmError> errors;
    ASSERT_EQ(assemble("    SET O4\n", image, errors), 0);
    load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
    ctx->RunFlag = c.Running ? 1 : 0;
    ctx->StepRequest = c.Step ? 1 : 0;
    IoConfig config = one_device();
    config.Devices.push_back(config.Devices[0]);
    config.Devices[1].ZeroOnStop = false;
    FieldIo io;
    prepare_field_devices(io.Devices, config);
    io.DevicesRunning = true;  // the test plays the workers
    run_cycle(*ctx);
    field_io_outputs(*ctx, io, c.DownloadOpen, "link");
    EXPECT_EQ(io.Devices.Devices[0]->Exchange.Outputs[0], c.Zero) << c.Name;
    EXPECT_EQ(io.Devices.Devices[1]->Exchange.Outputs[0], c.Hold) << c.Name;
  }
}

// A program that counts a station's drop-outs on the falling edge of its
// status bit counts every one of them.
TEST(FieldScan, AProgramCountsDropOutsOnTheStatusBitsEdge) {
  auto ctx = make_controller();
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  ASSERT_EQ(assemble("    INC C0 IF FALL U200\n    INC C1 IF RISE U200\n", image, errors), 0);
  load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
  ctx->RunFlag = 1;
  FieldDevices devices;
  prepare_field_devices(devices, one_device());
  FieldDevice& dev = *devices.Devices[0];
  const bool online[] = {true, true, false, false, true, false, true, true, false};
  for (const bool on : online) {
    publish(dev, {0, 0, 0, 0, 0}, on, 0);
    take_field_inputs(*ctx, devices);
    run_cycle(*ctx);
  }
  run_cycle(*ctx);  // the last drop-out's edge shows in the pass after its write
  EXPECT_EQ(ctx->C[0], 3);
  EXPECT_EQ(ctx->C[1], 3);
}

}  // namespace
