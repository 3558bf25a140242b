// Steps and their encoding into the image, and the driver of the passes.
#include <map>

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
