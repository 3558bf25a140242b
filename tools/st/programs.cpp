// The program the image runs, made from the PROGRAMs of the files. Several
// PROGRAMs (or several instances of one) run as instances of blocks made
// from them, so that each keeps cells of its own and the block expansion
// gives them their names and their copies of the body.
#include <algorithm>
#include <map>
#include <set>

#include "tools/st/ast.hpp"

namespace {

std::string names_of(const std::vector<BlockDef>& programs) {
  std::string out;
  for (const BlockDef& u : programs) {
    if (u.Name.empty()) continue;
    out += (out.empty() ? "" : ", ") + u.Spelling;
  }
  return out;
}

void not_a_program(const InstanceDecl& in, const std::vector<BlockDef>& programs, std::vector<StMessage>& messages) {
  const std::string names = names_of(programs);
  add_message(messages, in.TypePos, ST_ERROR,
              "'" + in.TypeSpelling + "' is not a PROGRAM of these files"
                  + (names.empty() ? std::string(": they hold none") : " (" + names + ")"));
}

// One PROGRAM run once: it is the program, its variables keep their names.
void take_single(Program& p, std::vector<BlockDef>& programs, std::vector<StMessage>& messages) {
  BlockDef& u = programs[0];
  if (!p.Instances.empty() && p.Instances[0].Type != u.Name) not_a_program(p.Instances[0], programs, messages);
  p.Name = u.Spelling;
  p.Key = u.Name;
  p.Pos = u.Pos;
  for (Decl& d : u.Decls) p.Decls.push_back(std::move(d));
  p.Body = std::move(u.Body);
}

}  // namespace

void join_programs(Program& p, std::vector<StMessage>& messages) {
  std::vector<BlockDef> programs = std::move(p.Programs);
  p.Programs.clear();
  if (programs.empty()) return;
  if (programs.size() == 1 && p.Instances.size() <= 1) {
    take_single(p, programs, messages);
    return;
  }
  std::map<std::string, const BlockDef*> by_name;
  for (const BlockDef& u : programs) {
    if (u.Name.empty()) continue;
    if (!by_name.emplace(u.Name, &u).second) add_message(messages, u.Pos, ST_ERROR, "PROGRAM " + u.Spelling + " is declared twice");
  }
  for (const BlockDef& b : p.Blocks)
    if (by_name.count(b.Name) != 0)
      add_message(messages, b.Pos, ST_ERROR, "'" + b.Spelling + "' names a PROGRAM and a FUNCTION_BLOCK");
  // Without a configuration every PROGRAM runs, in the order of the files.
  std::vector<InstanceDecl> runs = p.Instances;
  if (runs.empty()) {
    for (const BlockDef& u : programs) {
      if (u.Name.empty()) continue;
      InstanceDecl in;
      in.Name = in.Type = u.Name;
      in.Spelling = in.TypeSpelling = u.Spelling;
      in.Pos = in.TypePos = u.Pos;
      runs.push_back(std::move(in));
    }
  }
  std::map<std::string, int> uses;
  std::set<std::string> instance_names;
  for (const InstanceDecl& in : runs) {
    if (by_name.count(in.Type) == 0) {
      not_a_program(in, programs, messages);
      continue;
    }
    if (!instance_names.insert(in.Name).second)
      add_message(messages, in.Pos, ST_ERROR, "the program instance " + in.Spelling + " is declared twice");
    ++uses[in.Type];
  }
  // A located variable is one cell: two instances would share it.
  for (const BlockDef& u : programs)
    for (const Decl& d : u.Decls)
      if (!d.Location.empty() && uses[u.Name] > 1)
        add_message(messages, d.LocationPos, ST_ERROR,
                    "'" + d.Spelling + "' has a location, so PROGRAM " + u.Spelling + " runs as one instance only");
  // VAR_EXTERNAL names a global; without a VAR_GLOBAL of that name the
  // programs that name it share one variable of their own.
  std::map<std::string, std::string> globals;
  for (const Decl& d : p.Decls)
    if (d.Role == ROLE_GLOBAL) globals.emplace(d.Name, d.Type);
  for (BlockDef& u : programs) {
    for (Decl& d : u.Decls) {
      if (d.Role == ROLE_IN_OUT) d.Role = ROLE_INPUT;  // nobody passes it: a variable written from outside
      if (d.Role != ROLE_EXTERNAL) continue;
      auto g = globals.find(d.Name);
      if (g != globals.end()) {
        if (g->second != d.Type)
          add_message(messages, d.TypePos, ST_ERROR, "'" + d.Spelling + "' is " + g->second + " elsewhere, not " + d.Type);
        continue;
      }
      globals.emplace(d.Name, d.Type);
      Decl shared = clone_decl(d);
      shared.Role = ROLE_GLOBAL;
      p.Decls.push_back(std::move(shared));
    }
  }
  p.Name = !p.Configuration.empty() ? p.Configuration : programs[0].Spelling;
  p.Key = p.Name;
  p.Pos = programs[0].Pos;
  for (const InstanceDecl& in : runs) {
    if (by_name.count(in.Type) == 0) continue;
    Decl d;
    d.Name = in.Name;
    d.Spelling = in.Spelling;
    d.Pos = in.Pos;
    d.Type = in.Type;
    d.TypePos = in.TypePos;
    p.Decls.push_back(std::move(d));
    auto call = std::make_unique<Stmt>();
    call->Kind = S_FB_CALL;
    call->Pos = in.Pos;
    call->Instance = in.Name;
    p.Body.push_back(std::move(call));
  }
  for (BlockDef& u : programs) {
    if (u.Name.empty()) continue;
    u.Program = true;
    p.Blocks.push_back(std::move(u));
  }
}

namespace {

void calls_in(const Expr* e, std::set<std::string>& out) {
  if (e == nullptr) return;
  if (e->Kind == E_CALL) out.insert(e->Name);
  for (const ExprPtr& a : e->Args) calls_in(a.get(), out);
}

void calls_in(const StmtList& list, std::set<std::string>& out) {
  for (const auto& s : list) {
    for (const Expr* e : {s->Target.get(), s->Value.get(), s->To.get(), s->By.get()}) calls_in(e, out);
    for (const ExprPtr& c : s->Conds) calls_in(c.get(), out);
    for (const FbArg& a : s->FbArgs) calls_in(a.Value.get(), out);
    for (const StmtList& b : s->Bodies) calls_in(b, out);
    for (const CaseBranch& b : s->Branches) calls_in(b.Body, out);
    calls_in(s->Else, out);
  }
}

std::unique_ptr<Stmt> stmt_at(StmtKind kind, SrcPos at) {
  auto s = std::make_unique<Stmt>();
  s->Kind = kind;
  s->Pos = at;
  return s;
}

Decl probe_variable(const std::string& name, const std::string& type, SrcPos at) {
  Decl d;
  d.Name = d.Spelling = name;
  d.Type = type;
  d.Pos = d.TypePos = at;
  return d;
}

}  // namespace

Unused find_unused(const Program& p) {
  std::set<std::string> types, called;
  auto note = [&](const std::vector<Decl>& decls) {
    for (const Decl& d : decls) types.insert(d.Type);
  };
  note(p.Decls);
  calls_in(p.Body, called);
  for (const auto* units : {&p.Blocks, &p.Functions, &p.Programs})
    for (const BlockDef& b : *units) {
      note(b.Decls);
      calls_in(b.Body, called);
    }
  Unused out;
  for (const BlockDef& b : p.Blocks)
    if (!b.Name.empty() && !b.Program && types.count(b.Name) == 0) out.Blocks.push_back(b.Name);
  for (const BlockDef& f : p.Functions)
    if (!f.Name.empty() && !f.Result.empty() && called.count(f.Name) == 0) out.Functions.push_back(f.Name);
  return out;
}

// Names with a '#' cannot clash with the user's. In-outs get variables of
// their own to be passed; every other input takes its initial value.
void probe_unused(Program& p, const Unused& unused) {
  p.Programs.clear();
  p.Instances.clear();
  p.Tasks.clear();
  p.Body.clear();
  p.Name = p.Key = "probe";
  // A VAR_EXTERNAL names a global of the program that uses the block; here
  // it is a variable of its own when the files declare none.
  std::set<std::string> globals;
  for (const Decl& d : p.Decls)
    if (d.Role == ROLE_GLOBAL) globals.insert(d.Name);
  for (const auto* units : {&p.Blocks, &p.Functions})
    for (const BlockDef& b : *units)
      for (const Decl& d : b.Decls)
        if (d.Role == ROLE_EXTERNAL && globals.insert(d.Name).second) {
          Decl g = probe_variable(d.Name, d.Type, d.Pos);
          g.Spelling = d.Spelling;
          g.Role = ROLE_GLOBAL;
          p.Decls.push_back(std::move(g));
        }
  for (const BlockDef& b : p.Blocks) {
    if (std::find(unused.Blocks.begin(), unused.Blocks.end(), b.Name) == unused.Blocks.end()) continue;
    const std::string instance = "probe#" + b.Name;
    p.Decls.push_back(probe_variable(instance, b.Name, b.Pos));
    auto call = stmt_at(S_FB_CALL, b.Pos);
    call->Instance = instance;
    for (const Decl& d : b.Decls) {
      if (d.Role != ROLE_IN_OUT) continue;
      p.Decls.push_back(probe_variable(instance + "." + d.Name, d.Type, d.Pos));
      FbArg a;
      a.Name = d.Name;
      a.Pos = b.Pos;
      a.Value = name_expr(instance + "." + d.Name, instance + "." + d.Spelling, b.Pos);
      call->FbArgs.push_back(std::move(a));
    }
    p.Body.push_back(std::move(call));
  }
  for (const BlockDef& f : p.Functions) {
    if (std::find(unused.Functions.begin(), unused.Functions.end(), f.Name) == unused.Functions.end()) continue;
    const std::string result = "probe#" + f.Name;
    p.Decls.push_back(probe_variable(result, f.Result, f.Pos));
    auto call = std::make_unique<Expr>();
    call->Kind = E_CALL;
    call->Pos = f.Pos;
    call->Name = f.Name;
    call->Spelling = f.Spelling;
    for (const Decl& d : f.Decls) {
      if (d.Role != ROLE_IN_OUT) continue;
      p.Decls.push_back(probe_variable(result + "." + d.Name, d.Type, d.Pos));
      call->Args.push_back(name_expr(result + "." + d.Name, result + "." + d.Spelling, f.Pos));
      call->ArgNames.push_back(d.Name);
    }
    p.Body.push_back(assignment(name_expr(result, result, f.Pos), std::move(call), f.Pos));
  }
}
