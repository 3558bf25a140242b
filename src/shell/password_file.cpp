#include "shell/password_file.hpp"

#include <cstdint>
#include <cstring>

#include "platform/read_only_file.hpp"

namespace {

// Room for the longest password, its line end ("\r\n") and one byte more to
// tell a longer file.
constexpr std::size_t READ_SIZE = WEB_PASSWORD_SIZE + 2;

// The length once one trailing line end is taken off; a NUL ends the text as
// it would end the option's value.
std::size_t password_length(const std::uint8_t* bytes, std::size_t count) {
  const void* nul = std::memchr(bytes, 0, count);
  if (nul != nullptr) count = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes);
  if (count > 0 && bytes[count - 1] == '\n') --count;
  if (count > 0 && bytes[count - 1] == '\r') --count;
  return count;
}

}  // namespace

PasswordFileRead read_web_password_file(const char* path,
                                        std::array<char, WEB_PASSWORD_SIZE>& password) {
  password.fill('\0');
  ReadOnlyFile file;
  std::uint64_t size = 0;
  if (open_regular_file(file, path, size) != 0) return PasswordFileRead::CannotOpen;
  std::uint8_t bytes[READ_SIZE + 1];
  const std::size_t count = read_file_bytes(file, bytes, sizeof bytes);
  const std::size_t length = password_length(bytes, count);
  if (length >= WEB_PASSWORD_SIZE) return PasswordFileRead::TooLong;
  std::memcpy(password.data(), bytes, length);
  std::memset(bytes, 0, sizeof bytes);
  return PasswordFileRead::Ok;
}
