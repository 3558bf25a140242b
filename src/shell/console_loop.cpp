#include "shell/console_loop.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "interp/pass.hpp"
#include "link/link.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "shell/keys.hpp"
#include "shell/options.hpp"
#include "shell/run_cycle.hpp"
#include "shell/stored_files.hpp"
#include "web/web_server.hpp"

namespace {

// Everything the console loop keeps, made once in console_main.
struct Shell {
  StartOptions Options;
  std::unique_ptr<RuntimeContext> Ctx;
  std::unique_ptr<LinkState> Link;
  StopSignals Signals;
  ConsoleInput Keys;
  KeyDecoder Decoder;
  StatusLine Status;
  WebServer Web;
  std::uint32_t PassCounter = 1;
  std::uint32_t InputTick = 0;  // tick of the last look at keys and signals
};

constexpr std::size_t KEY_READ_SIZE = 32;

void print(const char* text) { console_write_all(text, std::strlen(text)); }

void print_with_name(const char* format, const char* name) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, format, name);
  if (n > 0) print(text);
}

void load_stored_program(RuntimeContext& ctx) {
  if (!program_file_exists() || load_program_file(ctx) != 0) return;
  print_with_name("%s LOADED, SWITCH TO RUN MODE\n", PROGRAM_FILE_NAME);
  if (preset_file_exists()) {
    print("PRD FILE EXISTS...");
    print_with_name(load_preset_file(ctx) != 0 ? "ERROR LOAFING %s\n" : "%s LOADED\n",
                    PRESET_FILE_NAME);
  }
  ctx.RunFlag = 1;
}

// A web server that cannot start (its port taken, say) leaves the controller
// running without it.
void start_web_server(Shell& sh) {
  const bool started =
      web_server_init(sh.Web, sh.Options.WebPassword.data(), PAGE_DIRECTORY) == 0
      && web_server_start(sh.Web, sh.Options.HttpPort, sh.Options.BindAddress) == 0;
  print(started ? "VELTRONA WEB SERVER INITIALIZED\n"
                : "VELTRONA WEB SERVER INITILIZATION FAILED\n");
}

// 0 when started; otherwise the exit status.
int start_up(Shell& sh, int argc, char** argv) {
  read_options(sh.Options, argc, argv);
  open_stop_signals(sh.Signals);
  // The controller is made whole or not at all: no context is the failed
  // initialisation.
  sh.Ctx = make_controller();
  if (!sh.Ctx) {
    print("VELTRONA INTERPRETOR INITIALIZATION FAILED\n");
    return -1;
  }
  sh.Ctx->WatchdogMs = sh.Options.WatchdogMs;
  sh.Link = make_link_state();
  if (link_open(*sh.Link, sh.Options) < 0) {
    print("VELTRONA COMMUNICATION INITIALIZATION FAILED\n");
    return -2;
  }
  if (io_scan(*sh.Ctx) < 0) {
    print("VELTRONA I/O INITIALIZATION FAILED\n");
    return -3;
  }
  print("VELTRONA RT WIN32 CONSOLE LOADED\n");
  start_web_server(sh);
  if (sh.Options.WebPasswordTooLong) {
    print("VELTRONA WEB PASSWORD TOO LONG, AT MOST 63 CHARACTERS: NO PASSWORD SET\n");
  }
  // A page directory that cannot be made leaves the controller able to run;
  // only page uploads and requests fail, and they answer for themselves.
  std::error_code ec;
  std::filesystem::create_directory(PAGE_DIRECTORY, ec);
  load_stored_program(*sh.Ctx);
  open_console_input(sh.Keys);
  return 0;
}

void show_status(Shell& sh, std::uint32_t now) {
  const RuntimeContext& ctx = *sh.Ctx;
  show_status_line(sh.Status, ctx.RunFlag ? 'R' : 'S', fault_pending(ctx) ? 'E' : ' ',
                   ctx.M[M_FAULT_CODE], sh.PassCounter, now);
}

// True when Esc was pressed.
bool handle_keys(Shell& sh, std::uint32_t now) {
  std::uint8_t bytes[KEY_READ_SIZE];
  std::uint8_t keys[KEY_READ_SIZE + 1];
  const std::size_t count = read_console_keys(sh.Keys, bytes, KEY_READ_SIZE);
  const std::size_t n = decode_keys(sh.Decoder, bytes, count, now, keys);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == KEY_ESC) return true;
    if (keys[i] == 'R') sh.Ctx->RunFlag = 1;
    if (keys[i] == 'S') sh.Ctx->RunFlag = 0;
  }
  return false;
}

// Looking at the keyboard and the signals costs system calls; once per
// millisecond is as quick as anyone can tell and keeps the pass rate high.
bool stop_requested(Shell& sh, std::uint32_t now) {
  if (now == sh.InputTick) return false;
  sh.InputTick = now;
  return stop_signal_arrived(sh.Signals) || handle_keys(sh, now);
}

int shut_down(Shell& sh) {
  web_server_stop(sh.Web);
  io_scan(*sh.Ctx);
  link_close(*sh.Link);
  fault_hook();
  return 0;
}

void console_pass(Shell& sh, std::uint32_t now) {
  RuntimeContext& ctx = *sh.Ctx;
  show_status(sh, now);
  ++sh.PassCounter;
  link_poll(ctx, *sh.Link);
  ctx.LoopWord1 = 0;
  ctx.LoopWord2 = 0;
  ctx.LoopWord3 = 200;
  io_scan(ctx);
  // An image still being downloaded is never run.
  if (link_download_open(*sh.Link)) {
    run_cycle_without_pass(ctx);
  } else {
    run_cycle(ctx);
  }
  io_scan(ctx);
  web_server_poll(ctx, sh.Web);
}

int console_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  for (;;) {
    const std::uint32_t now = tick_ms();
    console_pass(sh, now);
    if (stop_requested(sh, now)) return shut_down(sh);
  }
}

}  // namespace

int console_main(int argc, char** argv) {
  Shell sh;
  const int status = start_up(sh, argc, argv);
  if (status != 0) return status;
  return console_loop(sh);
}
