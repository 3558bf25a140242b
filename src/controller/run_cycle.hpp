#pragma once

struct RuntimeContext;

// The input/output hook. There is no physical input/output layer: I and O are
// written only by programs, the link and the web server. Returns 0.
int io_scan(RuntimeContext& ctx);

// One controller cycle: the requested cold start, one pass when in run or a
// single cycle was asked for (a pass that leaves a fault stops the run), then
// the cycle services.
void run_cycle(RuntimeContext& ctx);

// A cycle while the program may not run (a download is filling the image):
// the requested cold start and the cycle services, but no pass. A requested
// single cycle stays requested until a pass may run again.
void run_cycle_without_pass(RuntimeContext& ctx);
