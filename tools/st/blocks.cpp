// Own function blocks. Each instance gets cells of its own: the block's
// members become variables named after the instance ("m1.speed"), declared
// where the instance is, nested instances inside. A call becomes a copy of
// the block's body in place, its names turned into the instance's: the
// inputs given are stored first, the body runs, the outputs given are read
// after it. A copy per call costs image space, but no step copies cells in
// or out and the body works on the instance's cells directly, so a pass runs
// as fast as the same logic written out by hand; the action set's CALL would
// save the space at the price of a copy of every member at every call.
#include <cctype>
#include <map>
#include <set>

#include "tools/st/ast.hpp"

std::unique_ptr<Stmt> clone_stmt(const Stmt& s) {
  auto c = std::make_unique<Stmt>();
  c->Kind = s.Kind;
  c->Pos = s.Pos;
  if (s.Target) c->Target = clone_expr(*s.Target);
  if (s.Value) c->Value = clone_expr(*s.Value);
  if (s.To) c->To = clone_expr(*s.To);
  if (s.By) c->By = clone_expr(*s.By);
  c->Instance = s.Instance;
  for (const ExprPtr& i : s.InstanceIndex) c->InstanceIndex.push_back(clone_expr(*i));
  for (const FbArg& a : s.FbArgs) {
    FbArg b;
    b.Name = a.Name;
    b.Pos = a.Pos;
    b.Output = a.Output;
    if (a.Value) b.Value = clone_expr(*a.Value);
    c->FbArgs.push_back(std::move(b));
  }
  for (const ExprPtr& e : s.Conds) c->Conds.push_back(e ? clone_expr(*e) : nullptr);
  for (const StmtList& b : s.Bodies) c->Bodies.push_back(clone_list(b));
  for (const CaseBranch& b : s.Branches) {
    CaseBranch d;
    for (const CaseLabel& l : b.Labels) {
      CaseLabel m;
      if (l.Low) m.Low = clone_expr(*l.Low);
      if (l.High) m.High = clone_expr(*l.High);
      d.Labels.push_back(std::move(m));
    }
    d.Body = clone_list(b.Body);
    c->Branches.push_back(std::move(d));
  }
  c->Else = clone_list(s.Else);
  c->HasElse = s.HasElse;
  return c;
}

StmtList clone_list(const StmtList& list) {
  StmtList out;
  for (const auto& s : list) out.push_back(clone_stmt(*s));
  return out;
}

Decl clone_decl(const Decl& d) {
  Decl c;
  c.Name = d.Name;
  c.Spelling = d.Spelling;
  c.Pos = d.Pos;
  c.Type = d.Type;
  c.TypePos = d.TypePos;
  c.Location = d.Location;
  c.LocationPos = d.LocationPos;
  c.Section = d.Section;
  c.Role = d.Role;
  c.Dims = d.Dims;
  if (d.Init) c.Init = clone_expr(*d.Init);
  for (const ExprPtr& v : d.InitList) c.InitList.push_back(clone_expr(*v));
  c.AliasOf = d.AliasOf;
  return c;
}

ExprPtr name_expr(const std::string& name, const std::string& spelling, SrcPos at) {
  auto e = std::make_unique<Expr>();
  e->Kind = E_NAME;
  e->Pos = at;
  e->Name = name;
  e->Spelling = spelling;
  return e;
}

// The value a VAR_TEMP starts each call with when it is given none.
ExprPtr zero_of(const std::string& type, SrcPos at) {
  auto e = std::make_unique<Expr>();
  e->Pos = at;
  e->Kind = type == "BOOL" ? E_BOOL : type == "REAL" ? E_REAL : type == "TIME" ? E_TIME : E_INT;
  return e;
}

std::unique_ptr<Stmt> assignment(ExprPtr target, ExprPtr value, SrcPos at) {
  auto s = std::make_unique<Stmt>();
  s->Kind = S_ASSIGN;
  s->Pos = at;
  s->Target = std::move(target);
  s->Value = std::move(value);
  return s;
}

namespace {

const Decl* member(const BlockDef& b, const std::string& name) {
  for (const Decl& d : b.Decls)
    if (d.Name == name) return &d;
  return nullptr;
}

// Names inside one call's copy of a body: the block's members are the
// instance's, an in-out is the caller's variable.
struct Scope {
  std::string Key, Spelled;
  std::set<std::string> Members;
  std::map<std::string, const Expr*> InOut;
};

struct Expander {
  Program& P;
  std::vector<StMessage>& Msg;
  std::map<std::string, const BlockDef*> Defs;
  std::map<std::string, const BlockDef*> Instances;  // "M1", "M1.VALVE" -> its block
  std::map<std::string, std::string> Spelled;        // "M1.VALVE" -> "m1.valve"

  void error(SrcPos p, const std::string& t) { add_message(Msg, p, ST_ERROR, t); }

  bool holds(const BlockDef& b, const std::string& target, std::set<std::string>& seen) {
    for (const Decl& d : b.Decls) {
      auto it = Defs.find(d.Type);
      if (it == Defs.end()) continue;
      if (d.Type == target) return true;
      if (seen.insert(d.Type).second && holds(*it->second, target, seen)) return true;
    }
    return false;
  }

  void flatten(const BlockDef& b, const std::string& key, const std::string& spelled, std::vector<Decl>& out) {
    for (const Decl& d : b.Decls) {
      if (d.Role == ROLE_IN_OUT || d.Role == ROLE_EXTERNAL) continue;  // the caller's, or the program's
      if (!d.Location.empty() && !b.Program) error(d.LocationPos, "a function block's variables are placed by the compiler, not with AT");
      Decl c = clone_decl(d);
      c.Name = key + "." + d.Name;
      c.Spelling = spelled + "." + d.Spelling;
      // A temporary is set at every call, not once; only a program's
      // variables keep their locations.
      if (d.Role == ROLE_TEMP) {
        c.Role = ROLE_VAR;
        c.Init.reset();
      }
      if (!b.Program) c.Location.clear();
      auto it = Defs.find(d.Type);
      if (it != Defs.end()) {
        if (d.Section == SEC_CONSTANT) error(d.Pos, "a function block instance cannot be CONSTANT");
        Instances[c.Name] = it->second;
        Spelled[c.Name] = c.Spelling;
        flatten(*it->second, c.Name, c.Spelling, out);
        continue;
      }
      out.push_back(std::move(c));
    }
  }

  // An input of a top-level instance that is called once, given a variable
  // the call cannot write (a located input, or any variable when no block
  // inside names a global and no in-out of the call is bound to it), never
  // written by the body nor named outside it, is read by the body straight
  // from that variable: the store into the instance's cell, and the cell, go
  // (the symbol file names the variable's cell for it). So a block on a push
  // button costs what the same logic written out does, its edge test
  // included. Given a constant, the body reads the constant (a timer's PT is
  // then its preset, stored once) and the member's cell is set to it once.
  // An output given to a variable that only this call writes, written by the
  // body at its top level on every call and never read back, is written
  // straight into that variable.
  std::map<std::string, int> CallCount;       // top-level instance -> calls
  std::set<std::string> ReadOutside;          // "INST.MEMBER" named outside its block
  std::map<std::string, const Expr*> Direct;  // "INST.MEMBER" -> the input variable or constant it reads
  std::map<std::string, const Decl*> Inputs;  // the program's located inputs
  std::map<std::string, const Decl*> Plain;   // the program's variables that are not arrays
  std::map<std::string, int> Writes;          // how often the program's statements name a variable as written

  static bool located_input(const Decl& d) {
    const std::string& l = d.Location;
    return (l.rfind("%I", 0) == 0 || (l.size() > 1 && l[0] == 'I' && std::isdigit(static_cast<unsigned char>(l[1])) != 0))
           && d.Dims.empty();
  }

  void count(const StmtList& list) {
    for (const auto& s : list) {
      if (s->Kind == S_FB_CALL) ++CallCount[s->Instance];
      if (s->Target && s->Target->Kind == E_NAME) ++Writes[s->Target->Name];
      for (const FbArg& a : s->FbArgs)
        if (a.Value && a.Value->Kind == E_NAME) ++Writes[a.Value->Name];  // an output's target, or an in-out
      for (const Expr* e : {s->Target.get(), s->Value.get(), s->To.get(), s->By.get()}) outside(e);
      for (const ExprPtr& c : s->Conds) outside(c.get());
      for (const FbArg& a : s->FbArgs) outside(a.Value.get());
      for (const CaseBranch& b : s->Branches) count(b.Body);
      for (const StmtList& b : s->Bodies) count(b);
      count(s->Else);
    }
  }

  void outside(const Expr* e) {
    if (e == nullptr) return;
    if (e->Kind == E_FIELD) ReadOutside.insert(e->Name + "." + e->Field);
    for (const ExprPtr& a : e->Args) {
      if (e->Kind == E_CALL && a && a->Kind == E_NAME) ++Writes[a->Name];  // an own function's in-out may write it
      outside(a.get());
    }
  }

  // Whether the block's body may change its member `name`: written, a loop's
  // variable, an output's target or an in-out (of a nested block or an own
  // function) bound to it. Anything not plainly read counts as a change.
  bool changes(const BlockDef& b, const StmtList& list, const std::string& name) const {
    for (const auto& s : list) {
      if (s->Target && s->Target->Name == name) return true;
      for (const FbArg& a : s->FbArgs) {
        if (!a.Value || !mentions(*a.Value, name)) continue;
        if (a.Output) return true;
        const Decl* nested = member(b, s->Instance);
        auto def = nested != nullptr ? Defs.find(nested->Type) : Defs.end();
        if (def != Defs.end()) {
          const Decl* m = member(*def->second, a.Name);
          if (m == nullptr || m->Role == ROLE_IN_OUT) return true;
        }
      }
      for (const Expr* e : {s->Value.get(), s->To.get(), s->By.get()})
        if (e != nullptr && calls_with(*e, name)) return true;
      for (const ExprPtr& c : s->Conds)
        if (calls_with(*c, name)) return true;
      for (const CaseBranch& br : s->Branches)
        if (changes(b, br.Body, name)) return true;
      for (const StmtList& body : s->Bodies)
        if (changes(b, body, name)) return true;
      if (changes(b, s->Else, name)) return true;
    }
    return false;
  }

  // Whether the body reads its member `name` anywhere (not as a target).
  static bool reads(const StmtList& list, const std::string& name) {
    for (const auto& s : list) {
      for (const Expr* e : {s->Value.get(), s->To.get(), s->By.get()})
        if (e != nullptr && mentions(*e, name)) return true;
      if (s->Target && s->Target->Kind != E_NAME && mentions(*s->Target, name)) return true;
      for (const ExprPtr& c : s->Conds)
        if (c && mentions(*c, name)) return true;
      for (const FbArg& a : s->FbArgs)
        if (a.Value && !a.Output && mentions(*a.Value, name)) return true;
      for (const CaseBranch& b : s->Branches) {
        for (const CaseLabel& l : b.Labels)
          if ((l.Low && mentions(*l.Low, name)) || (l.High && mentions(*l.High, name))) return true;
        if (reads(b.Body, name)) return true;
      }
      for (const StmtList& b : s->Bodies)
        if (reads(b, name)) return true;
      if (reads(s->Else, name)) return true;
    }
    return false;
  }

  static bool returns(const StmtList& list) {
    for (const auto& s : list) {
      if (s->Kind == S_RETURN) return true;
      for (const CaseBranch& b : s->Branches)
        if (returns(b.Body)) return true;
      for (const StmtList& b : s->Bodies)
        if (returns(b)) return true;
      if (returns(s->Else)) return true;
    }
    return false;
  }

  static bool mentions(const Expr& e, const std::string& name) {
    if ((e.Kind == E_NAME || e.Kind == E_FIELD || e.Kind == E_INDEX) && e.Name == name) return true;
    for (const ExprPtr& a : e.Args)
      if (a && mentions(*a, name)) return true;
    return false;
  }

  // A function called with the member among its arguments might bind it to
  // an in-out.
  static bool calls_with(const Expr& e, const std::string& name) {
    if (e.Kind == E_CALL)
      for (const ExprPtr& a : e.Args)
        if (a && a->Kind == E_NAME && a->Name == name) return true;
    for (const ExprPtr& a : e.Args)
      if (a && calls_with(*a, name)) return true;
    return false;
  }

  // Whether a block, or a block inside it, names a global (VAR_EXTERNAL):
  // then its body may write variables of the program.
  bool reaches_globals(const BlockDef& b, std::set<std::string>& seen) const {
    for (const Decl& d : b.Decls) {
      if (d.Role == ROLE_EXTERNAL) return true;
      auto nested = Defs.find(d.Type);
      if (nested != Defs.end() && seen.insert(d.Type).second && reaches_globals(*nested->second, seen)) return true;
    }
    return false;
  }

  // Whether the body assigns `name` at its top level, on every call.
  static bool writes_always(const StmtList& list, const std::string& name) {
    for (const auto& s : list)
      if (s->Kind == S_ASSIGN && s->Target && s->Target->Kind == E_NAME && s->Target->Name == name) return true;
    return false;
  }

  // A literal that is plainly a value of `type`: the body may read it in
  // the member's place without a conversion or a range to check.
  static bool constant_of(const Expr& e, const std::string& type) {
    if (e.Kind == E_TIME) return type == "TIME";
    if (e.Kind == E_BOOL) return type == "BOOL";
    if (e.Kind == E_REAL) return type == "REAL";
    if (e.Kind != E_INT || !e.Name.empty()) return false;
    if (type == "INT") return e.Int >= -32768 && e.Int <= 32767;
    if (type == "DINT") return e.Int >= -2147483648LL && e.Int <= 2147483647LL;
    return false;
  }

  void choose_direct(std::vector<Decl>& decls) {
    count(P.Body);
    for (const Decl& d : decls) {
      if (located_input(d)) Inputs[d.Name] = &d;
      if (d.Dims.empty() && Instances.count(d.Name) == 0) Plain[d.Name] = &d;
    }
    find_direct(P.Body);
    for (Decl& d : decls) {
      auto it = Direct.find(d.Name);
      if (it == Direct.end()) continue;
      // A constant keeps the member's cell, set once: the watch shows it.
      if (it->second->Kind == E_NAME) d.AliasOf = it->second->Name;
      else d.Init = clone_expr(*it->second);
    }
  }

  void find_direct(const StmtList& list) {
    for (const auto& s : list) {
      if (s->Kind == S_FB_CALL && CallCount[s->Instance] == 1) {
        auto inst = Instances.find(s->Instance);
        if (inst != Instances.end() && s->Instance.find('.') == std::string::npos) {
          const BlockDef& b = *inst->second;
          // What the body may write besides its members: the variables given
          // to its in-outs, and globals when it has externals.
          std::set<std::string> seen;
          const bool externals = reaches_globals(b, seen);
          std::set<std::string> shared;
          for (const FbArg& a : s->FbArgs) {
            const Decl* d = member(b, a.Name);
            if (d != nullptr && d->Role == ROLE_IN_OUT && a.Value && a.Value->Kind == E_NAME) shared.insert(a.Value->Name);
          }
          for (const FbArg& a : s->FbArgs) {
            if (!a.Value) continue;
            const Decl* d = member(b, a.Name);
            const std::string key = s->Instance + "." + a.Name;
            if (d == nullptr || !d->Dims.empty() || ReadOutside.count(key) != 0) continue;
            auto var = a.Value->Kind == E_NAME ? Plain.find(a.Value->Name) : Plain.end();
            const bool same = var != Plain.end() && var->second->Type == d->Type && shared.count(a.Value->Name) == 0;
            bool fits = false;
            if (a.Output) {
              // The body writes the output straight into its target when the
              // target is only this call's, the body writes the output on every
              // call and never reads it back.
              fits = d->Role == ROLE_OUTPUT && same && !externals && !d->Init && Writes[a.Value->Name] == 1
                     && writes_always(b.Body, d->Name) && !returns(b.Body) && !reads(b.Body, d->Name);
            } else if (d->Role == ROLE_INPUT && a.Value->Kind == E_NAME) {
              // A located input is never written by the program; another
              // variable, only outside the call, unless the body reaches it.
              fits = same && (Inputs.count(a.Value->Name) != 0 || !externals);
            } else if (d->Role == ROLE_INPUT) {
              fits = d->Section == SEC_VAR && constant_of(*a.Value, d->Type);  // a RETAIN one takes no initial value
            }
            if (fits && (a.Output || !changes(b, b.Body, d->Name))) Direct[key] = a.Value.get();
          }
        }
      }
      for (const CaseBranch& b : s->Branches) find_direct(b.Body);
      for (const StmtList& b : s->Bodies) find_direct(b);
      find_direct(s->Else);
    }
  }

  void rename(ExprPtr& e, const Scope* sc) {
    if (!e) return;
    for (ExprPtr& a : e->Args) rename(a, sc);
    if (sc != nullptr && e->Kind == E_INDEX && sc->Members.count(e->Name) != 0) {
      e->Name = sc->Key + "." + e->Name;
      e->Spelling = sc->Spelled + "." + e->Spelling;
    }
    if (sc != nullptr && (e->Kind == E_NAME || e->Kind == E_FIELD)) {
      auto io = sc->InOut.find(e->Name);
      if (io != sc->InOut.end()) {
        if (e->Kind == E_NAME) {
          const SrcPos at = e->Pos;
          e = clone_expr(*io->second);
          e->Pos = at;
          return;
        }
        e->Name = io->second->Name;
        e->Spelling = io->second->Spelling;
      } else if (sc->Members.count(e->Name) != 0) {
        e->Name = sc->Key + "." + e->Name;
        e->Spelling = sc->Spelled + "." + e->Spelling;
      }
    }
    // A member of an own block's instance, read or written from outside.
    if (e->Kind == E_FIELD) {
      auto it = Instances.find(e->Name);
      if (it == Instances.end()) return;
      const Decl* d = member(*it->second, e->Field);
      if (d == nullptr || d->Role == ROLE_IN_OUT || d->Role == ROLE_EXTERNAL) {
        error(e->Pos, it->second->Spelling + " has no member " + (e->FieldSpelling.empty() ? e->Field : e->FieldSpelling));
        e->Kind = E_ERROR;
        return;
      }
      e->Kind = E_NAME;
      e->Spelling += "." + d->Spelling;
      e->Name += "." + e->Field;
      e->Field.clear();
    }
  }

  void rewrite(StmtList& list, const Scope* sc) {
    for (auto& s : list) rewrite_stmt(s, sc);
  }

  void rewrite_stmt(std::unique_ptr<Stmt>& s, const Scope* sc) {
    rename(s->Target, sc);
    rename(s->Value, sc);
    rename(s->To, sc);
    rename(s->By, sc);
    for (ExprPtr& c : s->Conds) rename(c, sc);
    for (FbArg& a : s->FbArgs) rename(a.Value, sc);
    for (CaseBranch& b : s->Branches) {
      for (CaseLabel& l : b.Labels) {
        rename(l.Low, sc);
        rename(l.High, sc);
      }
      rewrite(b.Body, sc);
    }
    for (StmtList& b : s->Bodies) rewrite(b, sc);
    rewrite(s->Else, sc);
    if (s->Kind != S_FB_CALL) return;
    // A block's body calls its own instances only: an instance of the
    // program named there is out of its reach (and, were it the block's own
    // instance, its copy would hold itself without end).
    const bool member = sc != nullptr && sc->Members.count(s->Instance) != 0;
    if (member) s->Instance = sc->Key + "." + s->Instance;
    if (Instances.count(s->Instance) == 0) return;
    if (sc == nullptr || member) {
      s = expand_call(*s);
      return;
    }
    error(s->Pos, "'" + Spelled.at(s->Instance) + "' is not an instance of this block: a block calls its own instances");
    const SrcPos at = s->Pos;
    s = std::make_unique<Stmt>();  // reported: nothing is left to compile
    s->Kind = S_INLINE;
    s->Pos = at;
    s->Bodies.emplace_back();
  }

  // inputs := the values given; the body (where a RETURN ends); the targets
  // given := the outputs.
  std::unique_ptr<Stmt> expand_call(Stmt& call) {
    const BlockDef& b = *Instances.at(call.Instance);
    Scope sc{call.Instance, Spelled.at(call.Instance), {}, {}};
    for (const Decl& d : b.Decls)
      if (d.Role != ROLE_IN_OUT && d.Role != ROLE_EXTERNAL) sc.Members.insert(d.Name);
    auto out = std::make_unique<Stmt>();
    out->Kind = S_INLINE;
    out->Pos = call.Pos;
    out->Bodies.emplace_back();
    StmtList& steps = out->Bodies[0];
    std::vector<std::pair<const Decl*, FbArg*>> outputs;
    for (FbArg& a : call.FbArgs) {
      const Decl* d = member(b, a.Name);
      const bool fits = d != nullptr
                        && (a.Output ? d->Role == ROLE_OUTPUT : d->Role == ROLE_INPUT || d->Role == ROLE_IN_OUT);
      if (!fits) {
        error(a.Pos, b.Spelling + " has no " + (a.Output ? "output " : "input ") + a.Name);
        continue;
      }
      if (a.Output && Direct.count(sc.Key + "." + d->Name) != 0) {
        sc.InOut[d->Name] = a.Value.get();  // the body writes the target itself
      } else if (a.Output) {
        outputs.emplace_back(d, &a);
      } else if (d->Role == ROLE_IN_OUT) {
        if (a.Value->Kind == E_NAME) sc.InOut[d->Name] = a.Value.get();
        else error(a.Value->Pos, "VAR_IN_OUT " + d->Spelling + " needs a variable");
      } else if (Direct.count(sc.Key + "." + d->Name) != 0) {
        sc.InOut[d->Name] = a.Value.get();  // read straight from the input given
      } else {
        steps.push_back(assignment(name_expr(sc.Key + "." + d->Name, sc.Spelled + "." + d->Spelling, a.Pos),
                                   std::move(a.Value), a.Pos));
      }
    }
    bool complete = true;
    for (const Decl& d : b.Decls) {
      if (d.Role == ROLE_IN_OUT && sc.InOut.count(d.Name) == 0) {
        error(call.Pos, b.Spelling + " call needs its VAR_IN_OUT " + d.Spelling);
        complete = false;
      }
      if (d.Role == ROLE_TEMP && Defs.count(d.Type) == 0)
        steps.push_back(assignment(name_expr(sc.Key + "." + d.Name, sc.Spelled + "." + d.Spelling, d.Pos),
                                   d.Init ? clone_expr(*d.Init) : zero_of(d.Type, d.Pos), d.Pos));
    }
    if (!complete) return out;  // the body would name a variable that is not there
    auto body = std::make_unique<Stmt>();
    body->Kind = S_INLINE;
    body->Pos = call.Pos;
    body->Bodies.push_back(clone_list(b.Body));
    rewrite(body->Bodies[0], &sc);
    steps.push_back(std::move(body));
    for (auto& [d, a] : outputs)
      steps.push_back(assignment(std::move(a->Value), name_expr(sc.Key + "." + d->Name, sc.Spelled + "." + d->Spelling, a->Pos), a->Pos));
    return out;
  }

  void run() {
    for (const BlockDef& b : P.Blocks) {
      if (b.Name.empty()) continue;
      if (!Defs.emplace(b.Name, &b).second) error(b.Pos, "FUNCTION_BLOCK " + b.Spelling + " is declared twice");
    }
    if (Defs.empty()) return;
    bool recursive = false;
    for (const auto& [name, b] : Defs) {
      std::set<std::string> seen;
      if (holds(*b, name, seen)) {
        error(b->Pos, "FUNCTION_BLOCK " + b->Spelling + " holds an instance of itself: a block's cells would never end");
        recursive = true;
      }
    }
    std::vector<Decl> decls;
    for (Decl& d : P.Decls) {
      auto it = Defs.find(d.Type);
      if (it == Defs.end()) {
        decls.push_back(std::move(d));
        continue;
      }
      if (recursive) continue;
      if (!d.Location.empty()) error(d.LocationPos, "a function block instance is placed by the compiler, not with AT");
      if (d.Section == SEC_CONSTANT) error(d.Pos, "a function block instance cannot be CONSTANT");
      Instances[d.Name] = it->second;
      Spelled[d.Name] = d.Spelling;
      flatten(*it->second, d.Name, d.Spelling, decls);
    }
    if (!recursive) choose_direct(decls);
    P.Decls = std::move(decls);
    if (recursive) {
      P.Body.clear();
      return;
    }
    rewrite(P.Body, nullptr);
  }
};

}  // namespace

void expand_blocks(Program& p, std::vector<StMessage>& messages) {
  Expander x{p, messages, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  x.run();
}
