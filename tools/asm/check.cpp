// The checker walks an image as the interpreter does and reports what the
// run-time would fault on, and what it leaves to the compiler: indexes inside
// their areas, jump targets on steps, OR groups closed, the end marker.
#include <algorithm>
#include <cstdio>

#include "memory/fault.hpp"
#include "tools/asm/asm.hpp"

namespace {

void add(std::vector<Finding>& out, std::uint32_t offset, std::uint16_t fault, std::string text) {
  out.push_back(Finding{offset, fault, std::move(text)});
}

std::string hex4(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

// Codes 1 open or continue a group, code 2 closes it; a group must close
// before an AND entry or the end of the list, and a close needs an open group.
void check_groups(const std::uint8_t* image, const std::vector<Element>& list,
                  std::vector<Finding>& out) {
  bool open = false;
  std::uint32_t opened_at = 0;
  for (const Element& e : list) {
    const std::uint8_t code = image[e.Offset] & 3u;
    if (code == CODE_OR) {
      if (!open) opened_at = e.Offset;
      open = true;
    } else if (code == CODE_OR_CLOSE) {
      if (!open) add(out, e.Offset, 0, "test entry closes an OR group that was not opened");
      open = false;
    } else if (code == CODE_AND && open) {
      add(out, opened_at, 0,
          "OR group left open: the entry at " + hex4(e.Offset) + " ANDs before it closes");
      open = false;
    }
  }
  if (open) add(out, opened_at, 0, "OR group left open at the end of the test list");
}

struct Step {
  std::uint32_t Offset;
  ActionSpec Action;
  bool Valid;
  bool Unconditional;
};

bool is_flow(const Step& s) {
  return s.Valid && (s.Action.Mode == Displacement || s.Action.Opcode == RET);
}

// A jump target must be an action record or the end marker of the walk. An
// unconditional backward jump over steps that can never leave the loop keeps
// the pass going until the watchdog cuts it off.
void check_targets(const std::vector<Step>& steps, const std::vector<std::uint32_t>& starts,
                   std::uint32_t size, std::vector<Finding>& out) {
  // flow_before[i]: how many steps before step i can redirect the walk.
  std::vector<std::uint32_t> flow_before(steps.size() + 1, 0);
  for (std::size_t i = 0; i < steps.size(); ++i)
    flow_before[i + 1] = flow_before[i] + (is_flow(steps[i]) ? 1 : 0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.Valid || s.Action.Mode != Displacement) continue;
    const std::int64_t to
        = std::int64_t{s.Offset} + std::int64_t{static_cast<std::int16_t>(s.Action.Operand)} * 4;
    const char* name = opcode_name(s.Action.Opcode);
    if (to < 0 || to >= std::int64_t{size}) {
      add(out, s.Offset, FAULT_BOUNDS,
          std::string(name) + " target " + std::to_string(to) + " is outside the image");
      continue;
    }
    const auto target = static_cast<std::uint32_t>(to);
    if (!std::binary_search(starts.begin(), starts.end(), target)) {
      add(out, s.Offset, 0,
          std::string(name) + " target " + hex4(target)
              + " is not an action record or the end marker");
      continue;
    }
    if (s.Action.Opcode != JUMP || !s.Unconditional || target > s.Offset) continue;
    const auto first
        = std::lower_bound(steps.begin(), steps.end(), target,
                           [](const Step& x, std::uint32_t v) { return x.Offset < v; });
    const auto k = static_cast<std::size_t>(first - steps.begin());
    if (flow_before[i] == flow_before[k])
      add(out, s.Offset, FAULT_WATCHDOG,
          "endless loop: this JUMP always goes back and nothing between leaves");
  }
}

// The accumulators as a set of bits.
constexpr std::uint8_t ACC_WORD = 1;
constexpr std::uint8_t ACC_LONG = 2;
constexpr std::uint8_t ACC_FLOAT = 4;

// The accumulator an operand selects: C and M words, L longs (T timers for
// LOAD and STORE), F floats, and the three kinds of constant.
std::uint8_t operand_accumulator(const ActionSpec& a) {
  switch (a.Mode) {
    case Direct:
    case Indexed:
      if (a.Nibble == 4 || a.Nibble == 5) return ACC_WORD;
      if (a.Nibble == 7 || (a.Nibble == 3 && a.Opcode != CMP)) return ACC_LONG;
      return a.Nibble == 6 ? ACC_FLOAT : 0;
    case WordConstant: return ACC_WORD;
    case LongConstant: return ACC_LONG;
    case FloatConstant: return ACC_FLOAT;
    default: return 0;
  }
}

// The accumulators an action sets without reading them first.
std::uint8_t loaded_by(const ActionSpec& a) {
  switch (a.Opcode) {
    case LOAD:
    case RET: return operand_accumulator(a);
    case SET:
    case RESET: return a.Mode == WordAcc ? ACC_WORD : a.Mode == LongAcc ? ACC_LONG : 0;
    case LOAD_MINUS_ONE:
    case FLOAT_TO_WORD:
    case LONG_TO_WORD:
    case BITS_TO_WORD: return ACC_WORD;
    case WORD_TO_FLOAT: return ACC_FLOAT;
    case WORD_TO_LONG: return ACC_LONG;
    default: return 0;
  }
}

// The accumulator a store, comparison or conversion takes its value from.
std::uint8_t read_by(const ActionSpec& a) {
  switch (a.Opcode) {
    case STORE:
    case CMP: return operand_accumulator(a);
    case TEST: return a.Mode == WordConstant ? ACC_WORD : a.Mode == LongConstant ? ACC_LONG : 0;
    case FLOAT_TO_WORD: return ACC_FLOAT;
    case WORD_TO_FLOAT:
    case WORD_TO_LONG: return ACC_WORD;
    case LONG_TO_WORD: return ACC_LONG;
    default: return 0;
  }
}

const char* accumulator_name(std::uint8_t acc) {
  return acc == ACC_WORD ? "word" : acc == ACC_LONG ? "long" : "float";
}

std::size_t step_at(const std::vector<Step>& steps, std::uint32_t offset) {
  return static_cast<std::size_t>(
      std::lower_bound(steps.begin(), steps.end(), offset,
                       [](const Step& x, std::uint32_t v) { return x.Offset < v; })
      - steps.begin());
}

std::int64_t jump_target(const Step& s) {
  return std::int64_t{s.Offset} + std::int64_t{static_cast<std::int16_t>(s.Action.Operand)} * 4;
}

// What each step loads, counting a CALL as loading what its subroutine loads
// up to its first RET.
std::vector<std::uint8_t> step_loads(const std::vector<Step>& steps) {
  std::vector<std::uint8_t> loads(steps.size(), 0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].Valid) loads[i] = loaded_by(steps[i].Action);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.Valid || s.Action.Opcode != CALL || s.Action.Mode != Displacement) continue;
    for (std::size_t k = step_at(steps, static_cast<std::uint32_t>(std::max<std::int64_t>(
             0, jump_target(s))));
         k < steps.size(); ++k) {
      loads[i] |= loaded_by(steps[k].Action);
      if (steps[k].Action.Opcode == RET) break;
    }
  }
  return loads;
}

// A store, comparison or conversion whose accumulator no earlier action of
// the pass loads works on what the last pass left there (0 after the
// start): "LOAD 5000" then "STORE T0" stores the long accumulator, not the
// word constant. Earlier means before it in the image, or inside a loop that
// jumps back over it.
void check_accumulators(const std::vector<Step>& steps, std::vector<Finding>& out) {
  const std::vector<std::uint8_t> loads = step_loads(steps);
  std::vector<std::uint8_t> loaded(steps.size(), 0);
  std::uint8_t before = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    loaded[i] = before;
    before |= loads[i];
  }
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const Step& s = steps[j];
    if (!s.Valid || s.Action.Mode != Displacement || s.Action.Opcode == CALL) continue;
    const std::int64_t to = jump_target(s);
    if (to < 0 || to > std::int64_t{s.Offset}) continue;
    std::uint8_t in_loop = 0;
    const std::size_t first = step_at(steps, static_cast<std::uint32_t>(to));
    for (std::size_t k = first; k <= j; ++k) in_loop |= loads[k];
    for (std::size_t k = first; k <= j; ++k) loaded[k] |= in_loop;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].Valid) continue;
    const std::uint8_t acc = read_by(steps[i].Action);
    if (acc == 0 || (loaded[i] & acc) != 0) continue;
    Finding f{steps[i].Offset, 0,
              std::string(opcode_name(steps[i].Action.Opcode)) + " uses the "
                  + accumulator_name(acc)
                  + " accumulator, which no earlier action of the pass loads: it holds what "
                    "the last pass left there (0 after the start)"};
    f.Warning = true;
    out.push_back(std::move(f));
  }
}

}  // namespace

void check_image(const std::uint8_t* image, std::uint32_t size, std::vector<Finding>& out) {
  std::vector<Element> elements;
  walk_image(image, size, elements);
  std::vector<Step> steps;
  std::vector<std::uint32_t> starts;
  std::vector<Element> list;
  std::vector<Problem> problems;
  bool ended = false;
  auto close_list = [&]() {
    check_groups(image, list, out);
    if (!steps.empty()) steps.back().Unconditional = list.empty();
    list.clear();
  };
  for (const Element& e : elements) {
    switch (e.Kind) {
      case ELEMENT_ORPHAN_TEST: break;  // entries before the first record are never evaluated
      case ELEMENT_TEST: {
        problems.clear();
        test_problems(decode_test(image + e.Offset), problems);
        for (const Problem& p : problems) add(out, e.Offset, p.Fault, "test entry: " + p.Text);
        list.push_back(e);
        break;
      }
      case ELEMENT_ACTION: {
        close_list();
        const ActionSpec a = decode_action(image + e.Offset);
        problems.clear();
        action_problems(a, problems);
        for (const Problem& p : problems) add(out, e.Offset, p.Fault, "action: " + p.Text);
        steps.push_back(Step{e.Offset, a, problems.empty(), true});
        starts.push_back(e.Offset);
        break;
      }
      case ELEMENT_END:
        close_list();
        starts.push_back(e.Offset);
        ended = true;
        break;
      case ELEMENT_TRUNCATED:
        add(out, e.Offset, FAULT_BOUNDS, "the image ends inside a record or entry");
        break;
      default: break;
    }
  }
  if (!ended) {
    close_list();
    add(out, size, FAULT_BOUNDS, "no end marker: the walk runs off the end of the image");
  }
  check_targets(steps, starts, size, out);
  check_accumulators(steps, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& x, const Finding& y) { return x.Offset < y.Offset; });
}

bool image_clean(const std::vector<Finding>& findings) {
  return std::all_of(findings.begin(), findings.end(), [](const Finding& f) { return f.Warning; });
}

std::string format_finding(const Finding& f) {
  std::string s = hex4(f.Offset) + (f.Warning ? ": warning: " : ": ") + f.Text;
  if (f.Fault != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " (fault 0x%04X)", static_cast<unsigned>(f.Fault));
    s += buf;
  }
  return s;
}
