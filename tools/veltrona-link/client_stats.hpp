#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client_args.hpp"
#include "controller/cycle_stats.hpp"
#include "link_session.hpp"

// The cycle statistics a run-time started with "-STATS=<n>" keeps in
// L[n + 1] on, read and shown by "veltrona-link stats --at L<n>".

// "L100" (either case) or "100": the reset request's index, whose figures
// must fit in the long area. 0; -1 not such a name; -2 the figures would
// not fit.
int parse_stats_at(std::string_view text, std::int32_t& first);

// The table: one line per figure, "\n" at each end.
std::vector<std::string> format_stats(const std::uint32_t (&values)[STATS_FIELD_COUNT]);

// Reads the figures after L[first]. An exit status.
int read_stats(LinkSession& s, std::uint16_t first, std::uint32_t (&values)[STATS_FIELD_COUNT]);

// The command: --reset first (when given) writes the reset request and
// waits until the run-time has taken it; then the table once, or again and
// again with --watch (--count, --interval). An exit status.
int command_stats(LinkSession& s, const ClientOptions& o);
