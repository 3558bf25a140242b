// Own functions. A call in an expression becomes the variable of its result:
// before the statement that holds the call, the call's inputs and locals are
// set (to the values given, else their initial values) and a copy of the
// body runs on variables of that call's own ("clamp#2.tmp"). Conditions that
// are worked out again and again keep that: a WHILE whose condition calls a
// function computes it at the top of every round, a REPEAT at the end of its
// body. The run-time has no stack for a function's variables, so a function
// that calls itself, directly or through others, is refused.
#include <algorithm>
#include <map>
#include <set>

#include "tools/st/ast.hpp"

namespace {

std::unique_ptr<Stmt> stmt(StmtKind k, SrcPos at) {
  auto s = std::make_unique<Stmt>();
  s->Kind = k;
  s->Pos = at;
  return s;
}

// A call's names: the function's own variables and its result are the
// call's; an in-out is the caller's variable.
struct CallScope {
  std::map<std::string, std::pair<std::string, std::string>> Own;  // name -> (key, spelling)
  std::map<std::string, const Expr*> InOut;
};

struct FunctionExpander {
  Program& P;
  std::vector<StMessage>& Msg;
  std::map<std::string, const BlockDef*> Defs;
  std::vector<const BlockDef*> Calling;  // the functions being expanded, outermost first
  std::vector<Decl> Added;
  std::map<std::string, int> Calls;
  std::map<std::string, std::string> Types;  // the type of every variable that is not an array

  void error(SrcPos p, const std::string& t) { add_message(Msg, p, ST_ERROR, t); }

  void rename(ExprPtr& e, const CallScope& sc) {
    if (!e) return;
    for (ExprPtr& a : e->Args) rename(a, sc);
    if (e->Kind != E_NAME && e->Kind != E_FIELD && e->Kind != E_INDEX) return;
    auto io = sc.InOut.find(e->Name);
    if (io != sc.InOut.end() && e->Kind == E_NAME) {
      const SrcPos at = e->Pos;
      e = clone_expr(*io->second);
      e->Pos = at;
      return;
    }
    if (io != sc.InOut.end() && e->Kind == E_INDEX && io->second->Kind == E_NAME) {
      e->Name = io->second->Name;  // an element of the caller's array
      e->Spelling = io->second->Spelling;
      return;
    }
    auto own = sc.Own.find(e->Name);
    if (own == sc.Own.end()) return;
    e->Name = own->second.first;
    e->Spelling = own->second.second;
  }

  void rename_list(StmtList& list, const CallScope& sc) {
    for (auto& s : list) {
      rename(s->Target, sc);
      rename(s->Value, sc);
      rename(s->To, sc);
      rename(s->By, sc);
      for (ExprPtr& c : s->Conds) rename(c, sc);
      for (FbArg& a : s->FbArgs) rename(a.Value, sc);
      for (CaseBranch& b : s->Branches) rename_list(b.Body, sc);
      for (StmtList& b : s->Bodies) rename_list(b, sc);
      rename_list(s->Else, sc);
    }
  }

  // Whether a body may change its variable `name`: written, a loop's
  // variable, or an argument of a call (an own function's in-out).
  bool changes(const StmtList& list, const std::string& name) const {
    for (const auto& s : list) {
      if (s->Target && s->Target->Name == name) return true;
      for (const FbArg& a : s->FbArgs)
        if (a.Output && a.Value && a.Value->Name == name) return true;
      for (const Expr* e : {s->Value.get(), s->To.get(), s->By.get()})
        if (e != nullptr && passed(*e, name)) return true;
      for (const ExprPtr& c : s->Conds)
        if (c && passed(*c, name)) return true;
      for (const CaseBranch& b : s->Branches)
        if (changes(b.Body, name)) return true;
      for (const StmtList& b : s->Bodies)
        if (changes(b, name)) return true;
      if (changes(s->Else, name)) return true;
    }
    return false;
  }

  // Whether a body calls, directly or through others, a function with an
  // in-out or an external, which could write a variable of the caller's.
  bool calls_sharing(const StmtList& list, std::set<std::string>& visited) const {
    for (const auto& s : list) {
      for (const Expr* e : {s->Target.get(), s->Value.get(), s->To.get(), s->By.get()})
        if (e != nullptr && expr_sharing(*e, visited)) return true;
      for (const ExprPtr& c : s->Conds)
        if (c && expr_sharing(*c, visited)) return true;
      for (const FbArg& a : s->FbArgs)
        if (a.Value && expr_sharing(*a.Value, visited)) return true;
      for (const CaseBranch& b : s->Branches)
        if (calls_sharing(b.Body, visited)) return true;
      for (const StmtList& b : s->Bodies)
        if (calls_sharing(b, visited)) return true;
      if (calls_sharing(s->Else, visited)) return true;
    }
    return false;
  }

  bool expr_sharing(const Expr& e, std::set<std::string>& visited) const {
    if (e.Kind == E_CALL) {
      auto it = Defs.find(e.Name);
      if (it != Defs.end() && visited.insert(e.Name).second) {
        for (const Decl& d : it->second->Decls)
          if (d.Role == ROLE_EXTERNAL || d.Role == ROLE_IN_OUT) return true;
        if (calls_sharing(it->second->Body, visited)) return true;
      }
    }
    for (const ExprPtr& a : e.Args)
      if (a && expr_sharing(*a, visited)) return true;
    return false;
  }

  bool passed(const Expr& e, const std::string& name) const {
    if (e.Kind == E_CALL && Defs.count(e.Name) != 0)
      for (const ExprPtr& a : e.Args)
        if (a && a->Kind == E_NAME && a->Name == name) return true;
    for (const ExprPtr& a : e.Args)
      if (a && passed(*a, name)) return true;
    return false;
  }

  void declare(const std::string& key, const std::string& spelled, const std::string& type, SrcPos at,
               const Decl* like = nullptr) {
    Decl d;
    d.Name = key;
    d.Spelling = spelled;
    d.Pos = at;
    d.TypePos = at;
    d.Type = type;
    if (like != nullptr) {
      d.Dims = like->Dims;
      for (const ExprPtr& v : like->InitList) d.InitList.push_back(clone_expr(*v));
    }
    if (d.Dims.empty()) Types[key] = type;
    Added.push_back(std::move(d));
  }

  // An array of the call's own starts the call at its initial values, element
  // by element (the elements given none at 0).
  void array_start(const Decl& d, const std::string& key, const std::string& spelled, SrcPos at, StmtList& pre) {
    std::vector<std::int64_t> index;
    for (const auto& dim : d.Dims) index.push_back(dim.first);
    for (std::size_t k = 0;; ++k) {
      auto element = std::make_unique<Expr>();
      element->Kind = E_INDEX;
      element->Pos = at;
      element->Name = key;
      element->Spelling = spelled;
      for (std::int64_t i : index) {
        auto n = std::make_unique<Expr>();
        n->Kind = E_INT;
        n->Pos = at;
        n->Int = i;
        element->Args.push_back(std::move(n));
      }
      pre.push_back(assignment(std::move(element), k < d.InitList.size() ? clone_expr(*d.InitList[k]) : zero_of(d.Type, at), at));
      std::size_t dim = d.Dims.size();
      while (dim > 0 && index[dim - 1] == d.Dims[dim - 1].second) {
        index[dim - 1] = d.Dims[dim - 1].first;
        --dim;
      }
      if (dim == 0) return;
      ++index[dim - 1];
    }
  }

  // Calls of own functions in e become their results; their code goes to pre.
  void lift(ExprPtr& e, StmtList& pre) {
    if (!e) return;
    for (ExprPtr& a : e->Args) lift(a, pre);
    if (e->Kind != E_CALL) return;
    auto it = Defs.find(e->Name);
    if (it != Defs.end()) e = expand_call(*it->second, *e, pre);
  }

  ExprPtr expand_call(const BlockDef& f, Expr& call, StmtList& pre) {
    if (std::find(Calling.begin(), Calling.end(), &f) != Calling.end()) {
      std::string chain;
      for (const BlockDef* c : Calling) chain += c->Spelling + " -> ";
      error(call.Pos, "FUNCTION " + f.Spelling + " calls itself (" + chain + f.Spelling
                          + "): the run-time has no stack for a function's variables, so recursion is refused");
      auto bad = std::make_unique<Expr>();
      bad->Kind = E_ERROR;
      bad->Pos = call.Pos;
      return bad;
    }
    const std::string n = std::to_string(++Calls[f.Name]);
    const std::string key = f.Name + "#" + n, spelled = f.Spelling + "#" + n;
    CallScope sc;
    sc.Own[f.Name] = {key, spelled};
    declare(key, spelled, f.Result, call.Pos);
    std::vector<const Decl*> inputs;
    bool shares = false;  // an in-out or an external: the body may write a caller's variable
    for (const Decl& d : f.Decls) {
      shares |= d.Role == ROLE_EXTERNAL || d.Role == ROLE_IN_OUT;
      if (d.Role == ROLE_EXTERNAL) continue;
      if (d.Role == ROLE_INPUT || d.Role == ROLE_IN_OUT) inputs.push_back(&d);
      if (d.Role == ROLE_IN_OUT) continue;
      sc.Own[d.Name] = {key + "." + d.Name, spelled + "." + d.Spelling};
      if (!d.Location.empty()) error(d.LocationPos, "a function's variables are placed by the compiler, not with AT");
    }
    std::set<std::string> visited;
    shares = shares || calls_sharing(f.Body, visited);
    std::map<std::string, ExprPtr> given;
    std::vector<std::pair<const Decl*, ExprPtr>> outputs;  // output => target, after the body
    for (std::size_t i = 0; i < call.Args.size(); ++i) {
      const std::string& name = i < call.ArgNames.size() ? call.ArgNames[i] : std::string();
      if (!name.empty() && name[0] == '>') {
        const Decl* out = nullptr;
        for (const Decl& d : f.Decls)
          if (d.Role == ROLE_OUTPUT && d.Name == name.substr(1)) out = &d;
        if (out == nullptr) error(call.Args[i]->Pos, f.Spelling + " has no output " + name.substr(1));
        else if (call.Args[i]->Kind != E_NAME && call.Args[i]->Kind != E_INDEX && call.Args[i]->Kind != E_FIELD)
          error(call.Args[i]->Pos, "an output goes to a variable");
        else outputs.emplace_back(out, std::move(call.Args[i]));
        continue;
      }
      const Decl* d = nullptr;
      if (name.empty() && i < inputs.size()) d = inputs[i];
      for (const Decl* in : inputs)
        if (!name.empty() && in->Name == name) d = in;
      if (d == nullptr) {
        error(call.Args[i]->Pos, name.empty() ? f.Spelling + " takes " + std::to_string(inputs.size()) + " inputs"
                                              : f.Spelling + " has no input " + name);
        continue;
      }
      given[d->Name] = std::move(call.Args[i]);
    }
    pre.push_back(assignment(name_expr(key, spelled, call.Pos), zero_of(f.Result, call.Pos), call.Pos));
    for (const Decl& d : f.Decls) {
      if (d.Role == ROLE_EXTERNAL) continue;
      auto g = given.find(d.Name);
      if (d.Role == ROLE_IN_OUT) {
        if (g != given.end() && g->second->Kind == E_NAME) sc.InOut[d.Name] = g->second.get();
        else error(call.Pos, f.Spelling + " needs a variable for its VAR_IN_OUT " + d.Spelling);
        continue;
      }
      // An input given a variable of its own type that the body only reads
      // is read from that variable: the copy would hold the same value.
      if (d.Role == ROLE_INPUT && !shares && g != given.end() && g->second->Kind == E_NAME && d.Dims.empty()) {
        auto type = Types.find(g->second->Name);
        if (type != Types.end() && type->second == d.Type && !changes(f.Body, d.Name)) {
          sc.InOut[d.Name] = g->second.get();
          continue;
        }
      }
      declare(key + "." + d.Name, spelled + "." + d.Spelling, d.Type, d.Pos, &d);
      if (!d.Dims.empty() && (g == given.end() || g->second->Kind != E_NAME)) {
        if (g != given.end()) error(g->second->Pos, f.Spelling + "'s " + d.Spelling + " is an array: give it an array variable");
        array_start(d, key + "." + d.Name, spelled + "." + d.Spelling, call.Pos, pre);
        continue;
      }
      ExprPtr value = g != given.end() ? std::move(g->second) : d.Init ? clone_expr(*d.Init) : zero_of(d.Type, d.Pos);
      pre.push_back(assignment(name_expr(key + "." + d.Name, spelled + "." + d.Spelling, call.Pos), std::move(value), call.Pos));
    }
    auto body = stmt(S_INLINE, call.Pos);
    body->Bodies.push_back(clone_list(f.Body));
    rename_list(body->Bodies[0], sc);
    Calling.push_back(&f);
    process(body->Bodies[0]);
    Calling.pop_back();
    pre.push_back(std::move(body));
    for (auto& [d, target] : outputs)
      pre.push_back(assignment(std::move(target), name_expr(key + "." + d->Name, spelled + "." + d->Spelling, call.Pos), call.Pos));
    return name_expr(key, spelled, call.Pos);
  }

  void process(StmtList& list) {
    StmtList out;
    for (auto& s : list) {
      StmtList pre;
      if (s->Kind == S_WHILE || s->Kind == S_REPEAT) {
        lift(s->Value, pre);
        process(s->Bodies[0]);
        if (!pre.empty()) loop_with_calls(*s, pre);
        out.push_back(std::move(s));
        continue;
      }
      lift(s->Value, pre);
      lift(s->To, pre);
      lift(s->By, pre);
      for (ExprPtr& c : s->Conds) lift(c, pre);
      for (FbArg& a : s->FbArgs)
        if (!a.Output) lift(a.Value, pre);
      for (StmtList& b : s->Bodies) process(b);
      for (CaseBranch& b : s->Branches) process(b.Body);
      process(s->Else);
      for (auto& p : pre) out.push_back(std::move(p));
      out.push_back(std::move(s));
    }
    list = std::move(out);
  }

  // WHILE c DO body: the calls, then EXIT when c fails, at the top of every
  // round. REPEAT body UNTIL c: the calls at the end of the body.
  void loop_with_calls(Stmt& s, StmtList& pre) {
    if (s.Kind == S_REPEAT) {
      for (auto& p : pre) s.Bodies[0].push_back(std::move(p));
      return;
    }
    auto not_c = std::make_unique<Expr>();
    not_c->Kind = E_UNARY;
    not_c->Op = StOp::Not;
    not_c->Pos = s.Value->Pos;
    not_c->Args.push_back(std::move(s.Value));
    auto leave = stmt(S_IF, s.Pos);
    leave->Conds.push_back(std::move(not_c));
    leave->Bodies.emplace_back();
    leave->Bodies[0].push_back(stmt(S_EXIT, s.Pos));
    auto t = std::make_unique<Expr>();
    t->Kind = E_BOOL;
    t->Int = 1;
    t->Pos = s.Pos;
    s.Value = std::move(t);
    pre.push_back(std::move(leave));
    for (auto& b : s.Bodies[0]) pre.push_back(std::move(b));
    s.Bodies[0] = std::move(pre);
  }

  void run() {
    for (const BlockDef& f : P.Functions) {
      if (f.Name.empty() || f.Result.empty()) continue;
      if (!Defs.emplace(f.Name, &f).second) error(f.Pos, "FUNCTION " + f.Spelling + " is declared twice");
    }
    if (Defs.empty()) return;
    for (const Decl& d : P.Decls)
      if (d.Dims.empty()) Types[d.Name] = d.Type;
    process(P.Body);
    for (Decl& d : Added) P.Decls.push_back(std::move(d));
  }
};

}  // namespace

void expand_functions(Program& p, std::vector<StMessage>& messages) {
  FunctionExpander x{p, messages, {}, {}, {}, {}, {}};
  x.run();
}
