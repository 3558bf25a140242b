#pragma once
// The stored files are named without a directory: each test of them runs in
// a fresh folder of its own, with a fresh context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "memory/runtime_context.hpp"

namespace own_folder {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct InOwnFolder : ::testing::Test {
  fs::path previous = fs::current_path();
  fs::path dir;
  std::unique_ptr<RuntimeContext> ctx = make_runtime_context();

  void SetUp() override {
    char name[] = "/tmp/veltrona-stored-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
};

inline void write_file(const char* name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace own_folder
