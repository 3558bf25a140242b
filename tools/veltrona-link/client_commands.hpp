#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client_args.hpp"
#include "client_symbols.hpp"
#include "client_text.hpp"
#include "link_session.hpp"

// Exit statuses of veltrona-link.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;        // unexpected reply, or a compare found a difference
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_CONNECTION = 3;
constexpr int EXIT_REJECTED = 4;      // REPLY_REJECTED
constexpr int EXIT_DECLINED = 5;      // REPLY_DECLINED
constexpr int EXIT_NO_ANSWER = 6;     // time-out or closed connection
constexpr int EXIT_FILE = 7;
constexpr int EXIT_NOT_CLEAN = 8;     // download: the image has findings or the source errors
constexpr int EXIT_STOPPED = 9;       // run, reset-fault: the controller stopped on a fault

// The exit status for a session result and the reply it brought, having
// printed why on stderr when it is not REPLY_DONE. `what` names the request
// ("write M5"); `declined_why` says what REPLY_DECLINED means for it.
int check_done(const LinkSession& s, int session_result, const std::string& what,
               const char* declined_why = "the request does not apply now");

// Every command prints its result on stdout and returns an exit status.
int command_identify(LinkSession& s);
int command_status(LinkSession& s, const ClientOptions& o);
int command_run_control(LinkSession& s, std::uint8_t sub_code);
int command_reset_fault(LinkSession& s);
int command_download(LinkSession& s, const ClientOptions& o, const std::string& path);
int command_compare(LinkSession& s, const ClientOptions& o, const std::string& path);
int command_readback(LinkSession& s, const ClientOptions& o, const std::string& path);
int command_read(LinkSession& s, const std::vector<WatchItem>& items);
int command_write(LinkSession& s, const std::vector<WriteItem>& items);
int command_watch(LinkSession& s, const ClientOptions& o, const std::vector<WatchItem>& items);
int command_upload(LinkSession& s, const ClientOptions& o, const std::string& path);
int command_clear_pages(LinkSession& s);

// Reads every range into table lines (appended to lines). An exit status.
int read_ranges(LinkSession& s, const std::vector<VariableRange>& ranges,
                std::vector<std::string>& lines);

// Reads one range's values. An exit status.
int read_range_values(LinkSession& s, const VariableRange& range,
                      std::vector<VariableValue>& values);

// The block size a transfer uses: the option, or the one the station names
// in its identification. An exit status; block is set on EXIT_DONE.
int transfer_block_size(LinkSession& s, const ClientOptions& o, std::uint32_t& block);

// The image a download sends: a ".vasm" source is assembled, anything else is
// read as an image; either must pass the checker (warnings are shown and
// pass) unless `force`. An exit status; nothing goes on the link.
int prepare_download(const std::string& path, bool force, std::vector<std::uint8_t>& image);

// Downloads bytes as a program with the given tag, verifies and has it
// stored. show_progress draws a bar on stdout. An exit status.
int download_image(LinkSession& s, const std::vector<std::uint8_t>& image, const std::string& tag,
                   std::uint32_t block, bool show_progress);
