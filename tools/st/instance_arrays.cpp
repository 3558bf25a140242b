// Arrays of block instances (t : ARRAY [1..4] OF TON). Each element is an
// instance of its own, named t[1], t[2], ... (t[1,2] in two dimensions), so
// that the rest of the compiler sees instances only. An element named with
// constant indexes is that instance. With a computed index a call, a read or
// a write becomes a CASE on the index with a branch per element; its ELSE
// reads a hidden array of the same bounds with the same index, so that an
// index out of bounds stops the program with the bounds fault at that line,
// as an element of any other array does.
#include <map>
#include <set>

#include "tools/st/ast.hpp"
#include "tools/st/compiler.hpp"

namespace {

struct InstanceArray {
  std::string Type, Spelling;
  std::vector<std::pair<std::int64_t, std::int64_t>> Dims;
};

// The type of a standard block's input or output, by name; empty when it has
// no such member.
std::string standard_member_type(const std::string& member) {
  if (member == "PT" || member == "ET") return "TIME";
  if (member == "PV" || member == "CV") return "INT";
  static const char* const BITS[] = {"IN", "Q", "Q1", "QU", "QD", "CU", "CD", "R", "LD", "S", "R1", "S1", "CLK"};
  for (const char* b : BITS)
    if (member == b) return "BOOL";
  return "";
}

bool constant_index(const Expr& e, std::int64_t& out) {
  if (e.Kind == E_INT && e.Name.empty()) {
    out = e.Int;
    return true;
  }
  if (e.Kind == E_UNARY && e.Op == StOp::Neg && e.Args[0] && e.Args[0]->Kind == E_INT && e.Args[0]->Name.empty()) {
    out = -e.Args[0]->Int;
    return true;
  }
  return false;
}

std::string index_text(const std::vector<std::int64_t>& k) {
  std::string out = "[";
  for (std::size_t i = 0; i < k.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(k[i]);
  return out + "]";
}

ExprPtr int_expr(std::int64_t v, SrcPos at) {
  auto e = std::make_unique<Expr>();
  e->Kind = E_INT;
  e->Pos = at;
  e->Int = v;
  return e;
}

struct Arrays {
  std::vector<StMessage>& Msg;
  const std::map<std::string, const BlockDef*>& Blocks;
  std::map<std::string, InstanceArray> Of;  // this unit's arrays of instances
  std::vector<Decl> Added;                  // the hidden variables
  int Selects = 0;

  void error(SrcPos p, const std::string& t) { add_message(Msg, p, ST_ERROR, t); }

  bool is_block(const std::string& type) const {
    for (const char* f : stc::FB_NAMES)
      if (type == f) return true;
    return Blocks.count(type) != 0;
  }

  std::string member_type(const InstanceArray& a, const std::string& field) const {
    const std::string first = field.substr(0, field.find('.'));
    auto b = Blocks.find(a.Type);
    if (b == Blocks.end()) return field == first ? standard_member_type(field) : "";
    for (const Decl& d : b->second->Decls)
      if (d.Name == first && field == first && d.Dims.empty() && !is_block(d.Type)) return d.Type;
    return "";
  }

  void declarations(std::vector<Decl>& decls) {
    std::vector<Decl> out;
    for (Decl& d : decls) {
      if (d.Dims.empty() || !is_block(d.Type)) {
        out.push_back(std::move(d));
        continue;
      }
      if (element_count(d.Dims) > 10000) {
        error(d.TypePos, "an ARRAY holds at most 10000 elements");
        continue;
      }
      if (!d.Location.empty()) error(d.LocationPos, "a function block instance is placed by the compiler, not with AT");
      Of[d.Name] = InstanceArray{d.Type, d.Spelling, d.Dims};
      std::vector<std::int64_t> k;
      for (const auto& dim : d.Dims) k.push_back(dim.first);
      for (;;) {
        Decl e;
        e.Name = d.Name + index_text(k);
        e.Spelling = d.Spelling + index_text(k);
        e.Pos = d.Pos;
        e.Type = d.Type;
        e.TypePos = d.TypePos;
        e.Section = d.Section;
        out.push_back(std::move(e));
        std::size_t i = k.size();
        while (i > 0 && k[i - 1] == d.Dims[i - 1].second) {
          k[i - 1] = d.Dims[i - 1].first;
          --i;
        }
        if (i == 0) break;
        ++k[i - 1];
      }
    }
    decls = std::move(out);
  }

  // The hidden array whose read raises the bounds fault, and where that read
  // goes, once an element is reached through a computed index. A table given
  // values counts as read only.
  std::set<std::string> Hidden;
  void hidden(const std::string& key, const InstanceArray& a, SrcPos at) {
    if (!Hidden.insert(key).second) return;
    Decl bounds;
    bounds.Name = bounds.Spelling = "#" + key + ".BOUNDS";
    bounds.Pos = bounds.TypePos = at;
    bounds.Type = "INT";
    bounds.Dims = a.Dims;
    bounds.InitList.push_back(int_expr(0, at));
    Added.push_back(std::move(bounds));
    Decl sink;
    sink.Name = sink.Spelling = "#" + key + ".SINK";
    sink.Pos = sink.TypePos = at;
    sink.Type = "INT";
    Added.push_back(std::move(sink));
  }

  // The element named by constant indexes, or false (with a message when
  // they are constant but out of bounds).
  bool element(const InstanceArray& a, const std::vector<ExprPtr>& index, SrcPos at, std::string& name,
               std::string& spelled, const std::string& key) {
    std::vector<std::int64_t> k;
    for (const ExprPtr& i : index) {
      std::int64_t v = 0;
      if (!i || !constant_index(*i, v)) return false;
      k.push_back(v);
    }
    if (k.size() != a.Dims.size()) {
      error(at, "'" + a.Spelling + "' has " + std::to_string(a.Dims.size()) + " dimension" + (a.Dims.size() == 1 ? "" : "s"));
      name = key;  // reported: leave it to the unknown-name path
      spelled = a.Spelling;
      return true;
    }
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (k[i] >= a.Dims[i].first && k[i] <= a.Dims[i].second) continue;
      error(index[i]->Pos, "index " + std::to_string(k[i]) + " is outside the bounds " + std::to_string(a.Dims[i].first)
                               + ".." + std::to_string(a.Dims[i].second) + " of '" + a.Spelling + "'");
      k[i] = a.Dims[i].first;  // reported: the first element stands in, with no second message
    }
    name = key + index_text(k);
    spelled = a.Spelling + index_text(k);
    return true;
  }

  // CASE index OF low: make(low); ... ELSE the bounds fault END_CASE; for two
  // dimensions a CASE on the second index in each branch of the first, each
  // ELSE reading the hidden array with both indexes.
  template <typename Make>
  std::unique_ptr<Stmt> dispatch(const std::string& key, const InstanceArray& a, const std::vector<ExprPtr>& index,
                                 SrcPos at, Make make) {
    hidden(key, a, at);
    std::vector<std::int64_t> k;
    return dispatch_level(key, a, index, at, make, k);
  }

  template <typename Make>
  std::unique_ptr<Stmt> dispatch_level(const std::string& key, const InstanceArray& a, const std::vector<ExprPtr>& index,
                                       SrcPos at, Make& make, std::vector<std::int64_t>& k) {
    const std::size_t d = k.size();
    auto c = std::make_unique<Stmt>();
    c->Kind = S_CASE;
    c->Pos = at;
    c->Value = clone_expr(*index[d]);
    for (std::int64_t v = a.Dims[d].first; v <= a.Dims[d].second; ++v) {
      CaseBranch b;
      CaseLabel l;
      l.Low = int_expr(v, at);
      b.Labels.push_back(std::move(l));
      k.push_back(v);
      if (d + 1 == a.Dims.size()) b.Body.push_back(make(key + index_text(k), a.Spelling + index_text(k)));
      else b.Body.push_back(dispatch_level(key, a, index, at, make, k));
      k.pop_back();
      c->Branches.push_back(std::move(b));
    }
    auto fault = std::make_unique<Expr>();
    fault->Kind = E_INDEX;
    fault->Pos = at;
    fault->Name = fault->Spelling = "#" + key + ".BOUNDS";
    for (const ExprPtr& i : index) fault->Args.push_back(clone_expr(*i));
    c->Else.push_back(assignment(name_expr("#" + key + ".SINK", "#" + key + ".SINK", at), std::move(fault), at));
    c->HasElse = true;
    return c;
  }

  // Computed indexes must be as many as the dimensions (constant ones were
  // counted by element()).
  bool index_count(const InstanceArray& a, std::size_t given, SrcPos at) {
    if (given == a.Dims.size()) return true;
    error(at, "'" + a.Spelling + "' has " + std::to_string(a.Dims.size()) + " dimension" + (a.Dims.size() == 1 ? "" : "s"));
    return false;
  }

  // The array an indexed name reaches, and its field after the indexes.
  const InstanceArray* array_of(const Expr& e, std::string& key, std::string& field) const {
    if (e.Kind != E_INDEX) return nullptr;
    const std::size_t dot = e.Name.find('.');
    key = e.Name.substr(0, dot);
    field = dot == std::string::npos ? "" : e.Name.substr(dot + 1);
    auto it = Of.find(key);
    return it == Of.end() ? nullptr : &it->second;
  }

  // Reads of elements in e: a constant one becomes the instance's member, a
  // computed one a variable set by a CASE placed in pre.
  void reads(ExprPtr& e, StmtList& pre) {
    if (!e) return;
    for (ExprPtr& a : e->Args) reads(a, pre);
    std::string key, field;
    const InstanceArray* a = array_of(*e, key, field);
    if (a == nullptr) return;
    const SrcPos at = e->Pos;
    if (field.empty()) {
      error(at, "'" + a->Spelling + "' holds block instances: name a member of an element, " + a->Spelling + "[...].Q");
      e->Kind = E_ERROR;
      return;
    }
    std::string name, spelled;
    if (element(*a, e->Args, at, name, spelled, key)) {
      e->Kind = E_FIELD;
      e->Name = name;
      e->Spelling = spelled;
      e->Field = field;
      e->Args.clear();
      return;
    }
    const std::string type = member_type(*a, field);
    if (!index_count(*a, e->Args.size(), at)) {
      e->Kind = E_ERROR;
      return;
    }
    if (type.empty()) {
      error(at, a->Type + " has no member " + field + " to read through a computed index");
      e->Kind = E_ERROR;
      return;
    }
    const std::string sel = "#" + key + ".SEL" + std::to_string(++Selects);
    Decl d;
    d.Name = d.Spelling = sel;
    d.Pos = d.TypePos = at;
    d.Type = type;
    Added.push_back(std::move(d));
    pre.push_back(dispatch(key, *a, e->Args, at, [&](const std::string& n, const std::string& s) {
      auto f = std::make_unique<Expr>();
      f->Kind = E_FIELD;
      f->Pos = at;
      f->Name = n;
      f->Spelling = s;
      f->Field = field;
      return assignment(name_expr(sel, sel, at), std::move(f), at);
    }));
    e = name_expr(sel, sel, at);
  }

  void body(StmtList& list) {
    StmtList out;
    for (auto& s : list) {
      StmtList pre;
      if (s->Kind == S_WHILE || s->Kind == S_REPEAT) {
        StmtList none;
        reads(s->Value, none);
        if (!none.empty()) error(s->Value->Pos, "a loop's condition reads an array of instances through a computed index: read it into a variable in the loop");
      } else {
        reads(s->Value, pre);
        reads(s->To, pre);
        reads(s->By, pre);
        for (ExprPtr& c : s->Conds) reads(c, pre);
        for (FbArg& a : s->FbArgs)
          if (!a.Output) reads(a.Value, pre);
      }
      for (StmtList& b : s->Bodies) body(b);
      for (CaseBranch& b : s->Branches) body(b.Body);
      body(s->Else);
      std::unique_ptr<Stmt> result = std::move(s);
      if (result->Kind == S_FB_CALL && !result->InstanceIndex.empty()) result = call(std::move(result));
      else if (result->Kind == S_ASSIGN && result->Target) result = write(std::move(result));
      for (auto& p : pre) out.push_back(std::move(p));
      if (result) out.push_back(std::move(result));
    }
    list = std::move(out);
  }

  std::unique_ptr<Stmt> call(std::unique_ptr<Stmt> s) {
    auto it = Of.find(s->Instance);
    if (it == Of.end()) {
      error(s->Pos, "'" + s->Instance + "' is not an array of block instances");
      return nullptr;
    }
    const InstanceArray& a = it->second;
    std::string name, spelled;
    if (element(a, s->InstanceIndex, s->Pos, name, spelled, s->Instance)) {
      s->Instance = name;
      s->InstanceIndex.clear();
      return s;
    }
    if (!index_count(a, s->InstanceIndex.size(), s->Pos)) return nullptr;
    const std::string key = s->Instance;
    return dispatch(key, a, s->InstanceIndex, s->Pos, [&](const std::string& n, const std::string&) {
      auto c = clone_stmt(*s);
      c->Instance = n;
      c->InstanceIndex.clear();
      return c;
    });
  }

  // t[2].PT := x, t[i].IN := x.
  std::unique_ptr<Stmt> write(std::unique_ptr<Stmt> s) {
    std::string key, field;
    const InstanceArray* a = array_of(*s->Target, key, field);
    if (a == nullptr) return s;
    Expr& t = *s->Target;
    std::string name, spelled;
    if (!field.empty() && element(*a, t.Args, t.Pos, name, spelled, key)) {
      t.Kind = E_FIELD;
      t.Name = name;
      t.Spelling = spelled;
      t.Field = field;
      t.Args.clear();
      return s;
    }
    if (field.empty()) {
      error(t.Pos, "'" + a->Spelling + "' holds block instances: write a member of an element");
      return nullptr;
    }
    if (!index_count(*a, t.Args.size(), t.Pos)) return nullptr;
    return dispatch(key, *a, t.Args, s->Pos, [&](const std::string& n, const std::string& sp) {
      auto f = std::make_unique<Expr>();
      f->Kind = E_FIELD;
      f->Pos = t.Pos;
      f->Name = n;
      f->Spelling = sp;
      f->Field = field;
      return assignment(std::move(f), clone_expr(*s->Value), s->Pos);
    });
  }

  void unit(std::vector<Decl>& decls, StmtList& list) {
    Of.clear();
    Added.clear();
    Hidden.clear();
    declarations(decls);
    if (Of.empty()) return;
    body(list);
    for (Decl& d : Added) decls.push_back(std::move(d));
  }
};

}  // namespace

void expand_instance_arrays(Program& p, std::vector<StMessage>& messages) {
  std::map<std::string, const BlockDef*> blocks;
  for (const BlockDef& b : p.Blocks) blocks.emplace(b.Name, &b);
  Arrays a{messages, blocks, {}, {}, 0, {}};
  a.unit(p.Decls, p.Body);
  for (BlockDef& b : p.Blocks) a.unit(b.Decls, b.Body);
}
