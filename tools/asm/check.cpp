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
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& x, const Finding& y) { return x.Offset < y.Offset; });
}

std::string format_finding(const Finding& f) {
  std::string s = hex4(f.Offset) + ": " + f.Text;
  if (f.Fault != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " (fault 0x%04X)", static_cast<unsigned>(f.Fault));
    s += buf;
  }
  return s;
}
