#pragma once
#include <array>

#include "controller/options.hpp"

// The web password kept in a file ("-WEBPWFILE="), so that it shows neither in
// a process listing nor in the service's settings. The file holds the
// password; one line end after it (as an editor leaves it) is not part of it.
enum class PasswordFileRead {
  Ok,          // the password is set (empty when the file is)
  CannotOpen,  // missing, unreadable or no regular file: no password set
  TooLong,     // more than 63 characters: no password set, none is cut
};

PasswordFileRead read_web_password_file(const char* path,
                                        std::array<char, WEB_PASSWORD_SIZE>& password);
