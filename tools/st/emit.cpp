// Steps and their encoding into the image, and the driver of the passes.
#include <map>
#include <set>

#include "tools/st/compiler.hpp"

namespace stc {

int Compiler::new_label() {
  LabelAt.push_back(-1);
  return static_cast<int>(LabelAt.size()) - 1;
}

void Compiler::emit(const ActionSpec& a, const Cond& c) {
  if (c.Const == 0 && !acts_always(a)) return;
  Step s;
  s.A = a;
  if (c.Const == 0 && (a.Opcode == ASSIGN || a.Opcode == ASSIGN_NOT))
    s.A.Opcode = a.Opcode == ASSIGN ? ASSIGN_NOT : ASSIGN;
  if (c.Const == -1) s.C = c.C;
  s.Line = Line;
  Steps.push_back(std::move(s));
}

void Compiler::jump(int label, const Cond& c) {
  if (c.Const == 0) return;
  emit(act(JUMP, Displacement), c);
  Steps.back().Target = label;
}

namespace {

using BitKey = std::pair<std::uint16_t, std::uint8_t>;  // word M, bit

// The step at or after i that runs: the first not deleted, or n (also for a
// label past the end: code compiled for its errors only is cut off after).
std::size_t live(const std::vector<Step>& steps, std::size_t i) {
  while (i < steps.size() && steps[i].Deleted) ++i;
  return std::min(i, steps.size());
}

bool is_bit_copy_target(const ActionSpec& a) {
  if (a.Opcode != ASSIGN && a.Opcode != ASSIGN_NOT) return false;
  return a.Mode == WordBit || (a.Mode == Direct && (a.Nibble == AREA_I || a.Nibble == AREA_O || a.Nibble == AREA_U));
}

// A test that cannot raise a fault: no indirect operand.
bool plain_test(const TestSpec& t) { return t.Source != SOURCE_INDIRECT && !t.Indirect; }

}  // namespace

// `ASSIGN X IF c` followed by `ASSIGN Y IF X` (a copy, not its negation), where X is a bit of a
// standard block or the compiler's and nothing else reads it or its word:
// the first step writes Y and the copy goes (a nested TON's Q handed to the
// own block's output is the common case: a step a pass per instance).
void Compiler::forward_bit_copies() {
  std::set<BitKey> own;
  for (const auto& entry : Fbs)
    for (const Loc* l : {&entry.second.Q, &entry.second.Q2})
      if (l->Kind == LOC_WORDBIT) own.insert({l->Index, l->Bit});
  for (const Loc& l : ScratchBits) own.insert({l.Index, l.Bit});
  if (own.empty()) return;
  // Who reads and writes each own bit, and which own words are used whole.
  std::map<BitKey, int> reads, writes;
  std::set<std::uint16_t> whole;
  for (const Step& s : Steps) {
    if (s.Deleted) continue;
    const ActionSpec& a = s.A;
    // Steps that move many cells at once, or run code elsewhere, could reach
    // any bit: then nothing is forwarded.
    if (a.Opcode == WORD_TO_BITS || a.Opcode == BITS_TO_WORD || a.Opcode == CALL || a.Opcode == RET
        || a.Opcode == EXT_CALL_1 || a.Opcode == EXT_CALL_2)
      return;
    if (a.Mode == WordBit) ++writes[{a.Operand, a.Nibble}];
    // A store of the whole word (the first pass setting its bits) reads nothing.
    if ((a.Mode == Direct || a.Mode == Indexed) && a.Nibble == AREA_M && !(a.Opcode == STORE && a.Mode == Direct))
      whole.insert(a.Operand);
    for (const Clause& cl : s.C)
      for (const TestSpec& t : cl) {
        if (t.Source == SOURCE_WORD_BIT) ++reads[{t.Index, t.KindOrBit}];
        if ((t.Source == SOURCE_VARIABLE || t.Source == SOURCE_INDIRECT) && t.KindOrBit == KIND_M) whole.insert(t.Index);
        if (t.KindOrBit >= KIND_C && t.SecondSource == SECOND_M) whole.insert(t.Operand);
      }
  }
  std::vector<bool> labelled(Steps.size() + 1, false);
  for (int at : LabelAt)
    if (at >= 0) labelled[live(Steps, static_cast<std::size_t>(at))] = true;
  for (std::size_t i = live(Steps, 0); i < Steps.size(); i = live(Steps, i + 1)) {
    Step& first = Steps[i];
    if ((first.A.Opcode != ASSIGN && first.A.Opcode != ASSIGN_NOT) || first.A.Mode != WordBit) continue;
    const BitKey x{first.A.Operand, first.A.Nibble};
    const std::size_t j = live(Steps, i + 1);
    if (j >= Steps.size() || labelled[j] || own.count(x) == 0 || whole.count(x.first) != 0) continue;
    Step& copy = Steps[j];
    if (!is_bit_copy_target(copy.A) || copy.C.size() != 1 || copy.C[0].size() != 1) continue;
    const TestSpec& t = copy.C[0][0];
    if (t.Source != SOURCE_WORD_BIT || t.Index != x.first || t.KindOrBit != x.second) continue;
    if (t.Sense != SENSE_STATE && t.Sense != SENSE_NOT_STATE) continue;
    // Only a copy of the value itself: X's name is then shown at Y.
    if ((copy.A.Opcode == ASSIGN_NOT) != (t.Sense == SENSE_NOT_STATE)) continue;
    if (reads[x] != 1 || writes[x] != 1) continue;
    if (copy.A.Mode == WordBit && copy.A.Operand == x.first && copy.A.Nibble == x.second) continue;
    Loc y;
    if (copy.A.Mode == WordBit) {
      y.Kind = LOC_WORDBIT;
      y.Area = AREA_M;
      y.Index = copy.A.Operand;
      y.Bit = copy.A.Nibble;
    } else {
      y.Kind = LOC_BIT;
      y.Area = copy.A.Nibble;
      y.Index = copy.A.Operand;
    }
    const std::uint8_t opcode = first.A.Opcode;  // X := c, or NOT c
    first.A = copy.A;
    first.A.Opcode = opcode;
    copy.Deleted = true;
    Forwarded[x] = y;
  }
  // A bit forwarded to one that was itself forwarded shows the last.
  for (auto& entry : Forwarded)
    for (int k = 0; k < 8 && entry.second.Kind == LOC_WORDBIT; ++k) {
      auto next = Forwarded.find({entry.second.Index, entry.second.Bit});
      if (next == Forwarded.end()) break;
      entry.second = next->second;
    }
}

Loc Compiler::shown_at(const Loc& l) const {
  if (l.Kind != LOC_WORDBIT) return l;
  auto it = Forwarded.find({l.Index, l.Bit});
  return it == Forwarded.end() ? l : it->second;
}

// A jump to the step that would run next anyway (the last branch of a CASE)
// is a step a pass for nothing; its tests raise no fault, so it goes.
void Compiler::drop_jumps_to_next() {
  for (std::size_t i = live(Steps, 0); i < Steps.size(); i = live(Steps, i + 1)) {
    Step& s = Steps[i];
    if (s.A.Opcode != JUMP || s.Target < 0) continue;
    const int at = LabelAt[static_cast<std::size_t>(s.Target)];
    if (at < 0 || live(Steps, static_cast<std::size_t>(at)) != live(Steps, i + 1)) continue;
    bool plain = true;
    for (const Clause& cl : s.C)
      for (const TestSpec& t : cl) plain = plain && plain_test(t);
    if (plain) s.Deleted = true;
  }
}

bool Compiler::encode(StProgram& out) {
  const std::size_t n = Steps.size();
  std::vector<std::uint32_t> at(n + 1, 0);
  std::uint32_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at[i] = pos;
    if (Steps[i].Deleted) continue;
    const std::uint8_t m = Steps[i].A.Mode;
    pos += (m == LongConstant || m == FloatConstant) ? 8 : 4;
    pos += clauses_bytes(Steps[i].C);
  }
  at[n] = pos;
  auto target = [&](int label) {
    std::size_t i = static_cast<std::size_t>(std::max(0, LabelAt[static_cast<std::size_t>(label)]));
    i = std::min(i, n);
    while (i < n && Steps[i].Deleted) ++i;
    return at[i];
  };
  ImageBuilder b;
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Step& s = Steps[i];
    if (s.Deleted) continue;
    const std::uint32_t rec = add_action(b, s.A);
    out.Map.push_back({rec, s.Line});
    for (const Clause& cl : s.C) {
      for (std::size_t k = 0; k < cl.size(); ++k) {
        TestSpec t = cl[k];
        t.Code = cl.size() == 1 ? CODE_AND : k + 1 == cl.size() ? CODE_OR_CLOSE : CODE_OR;
        add_test(b, t);
      }
    }
    if (s.Target >= 0 && !set_displacement(b, rec, target(s.Target)) && ok) {
      error(SrcPos{s.Line, 1}, "a jump here is longer than the action set can reach (128 KiB)");
      ok = false;
    }
  }
  add_end(b);
  out.Image = std::move(b.Bytes);
  return ok;
}

// The passes, in order: declarations (types and located cells), the type of
// every expression, what the program does with its instances, the cells of
// everything else, then code, warnings, encoding and the checker.
void Compiler::run(const Program& p, StProgram& out) {
  out.Name = p.Name;
  declare(p);
  resolve(p);
  scan(p.Body, true);
  finish_scan();
  allocate(p);
  inline_edges(p.Body);
  EndLabel = new_label();
  prologue();
  statements(p.Body);
  place(EndLabel);
  forward_bit_copies();
  drop_jumps_to_next();
  mark_written(p.Body);
  warnings();
  collect_symbols(p, out);
  if (std::any_of(Msg.begin(), Msg.end(), [](const StMessage& m) { return m.Severity == ST_ERROR; })) return;
  if (!encode(out)) return;
  std::vector<Finding> findings;
  check_image(out.Image.data(), static_cast<std::uint32_t>(out.Image.size()), findings);
  for (const Finding& f : findings)
    error(SrcPos{1, 1}, "internal error: the image fails the checker: " + format_finding(f));
}

}  // namespace stc

using stc::Compiler;


namespace {

// Lines are numbered through all files while compiling, file k's from
// first[k]; what leaves the compiler names the file and its own line.
constexpr std::uint32_t FILE_LINES = 1u << 24;  // lines a file may have

std::uint16_t file_of_line(std::uint32_t& line) {
  if (line == 0) return 0;
  const auto k = static_cast<std::uint16_t>((line - 1) / FILE_LINES);
  line -= k * FILE_LINES;
  return k;
}

// A VAR_EXTERNAL names a VAR_GLOBAL of the configuration, which gives its
// cell and initial value; the global comes first in the declarations, so
// that the program's cells follow the configuration's.
void link_globals(Program& p, std::vector<StMessage>& messages) {
  std::map<std::string, std::string> globals;  // name -> type
  for (const Decl& d : p.Decls)
    if (d.Role == ROLE_GLOBAL) globals.emplace(d.Name, d.Type);
  std::vector<Decl> ordered;
  for (Decl& d : p.Decls)
    if (d.Role == ROLE_GLOBAL) ordered.push_back(std::move(d));
  for (Decl& d : p.Decls) {
    if (d.Role == ROLE_GLOBAL) continue;
    auto g = globals.find(d.Name);
    if (d.Role == ROLE_EXTERNAL && g != globals.end()) {
      if (g->second != d.Type)
        add_message(messages, d.TypePos, ST_ERROR, "'" + d.Spelling + "' is " + g->second + " in VAR_GLOBAL, not " + d.Type);
      continue;
    }
    ordered.push_back(std::move(d));
  }
  p.Decls = std::move(ordered);
}

// From the units as parsed to one program of elementary variables and
// statements: globals, arrays of instances, types, blocks, functions.
void expand_units(Program& p, std::vector<StMessage>& messages) {
  link_globals(p, messages);
  expand_instance_arrays(p, messages);
  check_arrays(p, messages);
  resolve_types(p, messages);
  expand_blocks(p, messages);
  expand_functions(p, messages);
}

// The tasks of the program instances: their INTERVAL is the cycle the
// run-time must be started with, one cycle for all of them.
void configure(const Program& p, StProgram& out) {
  const TaskDecl* chosen = nullptr;
  for (const InstanceDecl& in : p.Instances) {
    if (in.Task.empty()) continue;
    const TaskDecl* task = nullptr;
    for (const TaskDecl& t : p.Tasks)
      if (t.Name == in.Task) task = &t;
    if (task == nullptr) {
      add_message(out.Messages, in.Pos, ST_ERROR, "no TASK named " + in.TaskSpelling);
      continue;
    }
    if (task->IntervalMs < 0) continue;
    if (chosen != nullptr && chosen->IntervalMs != task->IntervalMs) {
      add_message(out.Messages, in.Pos, ST_ERROR,
                  "the run-time runs one cycle: " + in.Spelling + "'s task runs every " + std::to_string(task->IntervalMs)
                      + " ms, another program's every " + std::to_string(chosen->IntervalMs) + " ms");
      return;
    }
    chosen = task;
  }
  if (chosen == nullptr) return;
  if (chosen->IntervalMs > 3600000) {
    add_message(out.Messages, chosen->Pos, ST_ERROR, "INTERVAL above T#1h: the run-time's cycle is at most 3600000 ms");
    return;
  }
  out.CycleMs = chosen->IntervalMs;
  add_message(out.Messages, chosen->Pos, ST_NOTE,
              "the task runs every " + std::to_string(chosen->IntervalMs) + " ms: start the run-time with -CYCLE="
                  + std::to_string(chosen->IntervalMs));
}

}  // namespace

StResult compile_st(const std::string& text, const StOptions& options, StProgram& out) {
  return compile_st_files(std::vector<std::string>{text}, options, out);
}

StResult compile_st_files(const std::vector<std::string>& texts, const StOptions& options, StProgram& out) {
  out = StProgram{};
  if (texts.empty() || texts.size() > 1000) {
    out.Messages.push_back(StMessage{1, 1, ST_ERROR, "give from 1 to 1000 files", 0});
    return StResult::Errors;
  }
  // The compiler holds every token, node and step at once, about a hundred
  // times the text; past this size a text is refused rather than let take
  // the machine's memory (its image would not fit a controller either).
  std::size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  if (total > ST_MAX_SOURCE_BYTES) {
    out.Messages.push_back(StMessage{1, 1, ST_ERROR,
                                     "the sources are " + std::to_string(total) + " bytes: at most "
                                         + std::to_string(ST_MAX_SOURCE_BYTES) + " (4 MiB) are compiled",
                                     0});
    return StResult::Errors;
  }
  std::vector<std::uint32_t> first;
  for (std::size_t k = 0; k < texts.size(); ++k) first.push_back(static_cast<std::uint32_t>(k) * FILE_LINES + 1);
  Program p;
  parse_program(texts, first, p, out.Messages);
  const bool syntax_ok = std::none_of(out.Messages.begin(), out.Messages.end(),
                                      [](const StMessage& m) { return m.Severity == ST_ERROR; });
  const bool library = p.Programs.empty();
  if (library && !options.CheckOnly) add_message(out.Messages, p.End, ST_ERROR, "no PROGRAM: one of the files must hold the program");
  const Unused unused = find_unused(p);
  join_programs(p, out.Messages);
  if (!library) {
    expand_units(p, out.Messages);
    configure(p, out);
    if (syntax_ok || !p.Decls.empty() || !p.Body.empty()) {
      Compiler c{options, out.Messages};
      c.run(p, out);
    }
  }
  // Blocks and functions the program does not use are compiled once on a
  // program of their own, for their faults only.
  if (syntax_ok && !unused.empty()) {
    std::vector<StMessage> scratch;
    Program q;
    parse_program(texts, first, q, scratch);
    scratch.clear();
    probe_unused(q, unused);
    expand_units(q, scratch);
    StProgram probe;
    Compiler c{options, scratch};
    c.run(q, probe);
    for (StMessage& m : scratch)
      if (m.Severity == ST_ERROR) out.Messages.push_back(std::move(m));
  }
  // Declarations, types and code report in passes of their own; the user
  // reads them in the order of the text.
  std::stable_sort(out.Messages.begin(), out.Messages.end(), [](const StMessage& a, const StMessage& b) {
    return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
  });
  // A fault inside an own block's body is found in every copy of it.
  out.Messages.erase(std::unique(out.Messages.begin(), out.Messages.end(),
                                 [](const StMessage& a, const StMessage& b) {
                                   return a.Line == b.Line && a.Column == b.Column && a.Severity == b.Severity && a.Text == b.Text;
                                 }),
                     out.Messages.end());
  for (StMessage& m : out.Messages) m.File = file_of_line(m.Line);
  for (StMapEntry& e : out.Map) e.File = file_of_line(e.Line);
  const bool failed = std::any_of(out.Messages.begin(), out.Messages.end(),
                                  [](const StMessage& m) { return m.Severity == ST_ERROR; });
  if (failed || options.CheckOnly) {
    out.Image.clear();
    out.Map.clear();
    return failed ? StResult::Errors : StResult::Ok;
  }
  return StResult::Ok;
}
