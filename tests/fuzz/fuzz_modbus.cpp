// Arbitrary bytes as a Modbus/TCP client's stream to the server: frames are
// taken off the receive queue and answered against a controller, in pieces
// as a socket would deliver them; and every input is also one request PDU.
// Nothing may read or write outside its buffers, and a reply never exceeds
// the protocol's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fieldio/modbus_request.hpp"
#include "fieldio/modbus_server.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"

namespace {

RuntimeContext& controller() {
  static const std::unique_ptr<RuntimeContext> ctx = make_controller();
  return *ctx;
}

void feed_stream(RuntimeContext& ctx, const std::uint8_t* data, std::size_t size) {
  auto c = std::make_unique<ModbusConnection>();
  // Pieces of 1 to 64 bytes, the size taken from the data itself.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] % 64);
    const std::size_t room = MODBUS_RECEIVE_QUEUE - c->ReceivedCount;
    const std::size_t n = std::min(piece, room);
    std::copy_n(data + at, n, c->Received.begin() + static_cast<std::ptrdiff_t>(c->ReceivedCount));
    c->ReceivedCount += n;
    at += piece;
    if (!answer_queued_requests(ctx, *c, MODBUS_REQUESTS_PER_LOOK)) return;
    c->UnsentCount = 0;  // as if the socket took everything
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RuntimeContext& ctx = controller();
  std::uint8_t reply[MODBUS_PDU_MAX];
  const std::size_t n =
      answer_modbus_request(ctx, data, std::min(size, MODBUS_PDU_MAX), reply);
  if (n < 2 || n > MODBUS_PDU_MAX) std::abort();
  feed_stream(ctx, data, size);
  // The end of a pass, so bit writes listed by coil writes never pile up.
  run_pass(ctx);
  return 0;
}
