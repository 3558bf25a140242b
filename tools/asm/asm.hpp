#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_encoder.hpp"

// The program tools: a text form of program images, the assembler that turns
// it into bytes, the disassembler that prints any image back as that text, and
// the checker that finds what the run-time would fault on.

// The parts of an image as the interpreter's walk meets them, in image order.
enum ElementKind : std::uint8_t {
  ELEMENT_ORPHAN_TEST,  // test entry before the first action record
  ELEMENT_ACTION,       // action record
  ELEMENT_TEST,         // test entry of the action before it
  ELEMENT_END,          // the end marker
  ELEMENT_TRAILING,     // bytes after the end marker
  ELEMENT_TRUNCATED,    // a record or entry cut off by the end of the image
};

struct Element {
  std::uint8_t Kind;
  std::uint32_t Offset;
  std::uint32_t Length;
};

// Splits an image into elements. A list of elements without ELEMENT_END is an
// image without an end marker.
void walk_image(const std::uint8_t* image, std::uint32_t size, std::vector<Element>& out);

ActionSpec decode_action(const std::uint8_t* record);
TestSpec decode_test(const std::uint8_t* entry);

// Something wrong with one record or entry: the fault the run-time raises for
// it, or 0 for what the run-time leaves to the compiler.
struct Problem {
  std::uint16_t Fault;
  std::string Text;
};

// What is wrong with a record or entry taken on its own (not its place in the
// image): appended to `out`; none means valid.
void action_problems(const ActionSpec& a, std::vector<Problem>& out);
void test_problems(const TestSpec& t, std::vector<Problem>& out);

// The text form of a valid record or entry, without the test list or the
// connector before a test.
std::string action_text(const ActionSpec& a, const std::string& target_label);
std::string test_text(const TestSpec& t);

// One error of the assembler.
struct AsmError {
  std::uint32_t Line;
  std::uint32_t Column;
  std::string Text;
};

// Builds the image of a program text. Returns 0, or -1 when the text has
// errors (listed in `errors`, in line order; `image` is then left empty).
int assemble(const std::string& text, std::vector<std::uint8_t>& image,
             std::vector<AsmError>& errors);

// "file:line:column: error: text".
std::string format_error(const std::string& file, const AsmError& e);

// The program text of any image, one step per line, each with its offset in a
// comment. Building the text gives back the same bytes.
std::string disassemble(const std::uint8_t* image, std::uint32_t size);

// One finding of the checker, at the offset of the record or entry concerned.
struct Finding {
  std::uint32_t Offset;
  std::uint16_t Fault;
  std::string Text;
  // A warning points at a likely mistake the run-time carries out without a
  // fault; the image still counts as clean.
  bool Warning = false;
};

// Everything in the image that the run-time would fault on or that a compiler
// must ensure, and the warnings, in offset order. An image is clean when
// every finding is a warning.
void check_image(const std::uint8_t* image, std::uint32_t size, std::vector<Finding>& out);

// True when no finding is more than a warning.
bool image_clean(const std::vector<Finding>& findings);

// "0010: text (fault 0x8007)", or "0010: warning: text".
std::string format_finding(const Finding& f);
