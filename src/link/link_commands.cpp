// The command processor: dispatch by command code, identification, run
// control and the no-operation command.
#include <cstring>

#include "controller/run_cycle.hpp"
#include "link/link.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"

// Dispatches on the first byte only; the handlers get the whole request, command code included,
// with its length, and check the rest themselves.
void process_command(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                     std::uint32_t length) {
  // A frame with a declared length is never empty, but a caller may be.
  if (length == 0) {
    send_rejected(link);
    return;
  }
  switch (request[0]) {
    case CMD_IDENTIFY: handle_identify(link, length); break;
    case CMD_RUN_CONTROL: handle_run_control(ctx, link, request, length); break;
    case CMD_READ_AREA: handle_read_area(ctx, link, request, length); break;
    case CMD_WRITE_VARIABLE: handle_write_variable(ctx, link, request, length); break;
    // The transfer commands share one handler, which still finds the command code in request[0] to
    // tell them apart.
    case CMD_DOWNLOAD_BEGIN:
    case CMD_DOWNLOAD_BLOCK:
    case CMD_DOWNLOAD_END:
    case CMD_SET_IDENTITY:
    case CMD_READ_BLOCK:
    case CMD_COMPARE_IDENTITY:
    case CMD_FILE_BEGIN:
    case CMD_FILE_BLOCK:
    case CMD_FILE_END:
    case CMD_CLEAR_FILES: handle_transfer(ctx, link, request, length); break;
    // Accepted at whatever length, since bytes after the command code are not looked at.
    case CMD_NOP:
      // The hook's result does not matter to the programming environment.
      io_scan(ctx);
      send_done(link);
      break;
    default: send_rejected(link); break;
  }
}

// Fills the reply straight into the link's frame buffer: status, block size with the low byte
// first, identification code, then the fixed-width string field.
void handle_identify(LinkState& link, std::uint32_t length) {
  if (length != 1) {
    send_rejected(link);
    return;
  }
  std::uint8_t* reply = reply_payload(link);
  reply[0] = REPLY_DONE;
  put_u16le(reply + 1, link.Kind == LINK_SERIAL ? LINK_BLOCK_SIZE_SERIAL : LINK_BLOCK_SIZE_TCP);
  reply[3] = IDENTIFICATION_CODE;
  // The buffer is reused between replies, so the whole field is zeroed first; otherwise old bytes
  // would go out behind a shorter string.
  std::memset(reply + 4, 0, IDENTIFICATION_STRING_SIZE);
  std::memcpy(reply + 4, IDENTIFICATION_STRING, std::strlen(IDENTIFICATION_STRING));
  send_built_reply(link, IDENTIFY_REPLY_SIZE);
}

// Only sets flags in the context and answers; the reply confirms that the request was noted, not
// that a cycle or cold start has finished. Stop needs RunFlag set, start and single cycle need it
// clear, and a mismatch is declined without changing anything.
void handle_run_control(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                        std::uint32_t length) {
  if (length != 2) {
    send_rejected(link);
    return;
  }
  const bool running = ctx.RunFlag != 0;
  switch (request[1]) {
    case RUN_STOP:
      if (!running) return send_declined(link);
      ctx.RunFlag = 0;
      return send_done(link);
    case RUN_START:
      if (running) return send_declined(link);
      ctx.RunFlag = 1;
      return send_done(link);
    case RUN_ONE_CYCLE:
      if (running) return send_declined(link);
      // A flag, not a count: two requests before it is consumed still leave it at 1.
      ctx.StepRequest = 1;
      return send_done(link);
    case RUN_COLD_START:
      // Taken whether running or stopped, and RunFlag keeps its value.
      ctx.ColdStartRequest = 1;
      return send_done(link);
    case RUN_STATUS: {
      // No program pass runs while a download is open, whatever RunFlag says.
      const bool passing = running && !link_download_open(link);
      const std::uint8_t reply[2] = {REPLY_DONE, static_cast<std::uint8_t>(passing ? 1 : 0)};
      return send_reply(link, reply, 2);
    }
    default: return send_rejected(link);
  }
}
