// TYPE declarations: each stands for an elementary type, so the rest of the
// compiler sees only those. An enumeration is held as an INT and its values
// are named constants.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "tools/st/ast.hpp"
#include "tools/st/types.hpp"

namespace {

ExprPtr int_literal(std::int64_t v, SrcPos at) {
  auto e = std::make_unique<Expr>();
  e->Kind = E_INT;
  e->Pos = at;
  e->Int = v;
  if (v < 0) {  // a negative value is the negation of a literal, as the parser makes it
    e->Int = -v;
    auto n = std::make_unique<Expr>();
    n->Kind = E_UNARY;
    n->Op = StOp::Neg;
    n->Pos = at;
    n->Args.push_back(std::move(e));
    return n;
  }
  return e;
}

Decl constant(const std::string& name, const std::string& spelling, SrcPos at, std::int64_t value) {
  Decl d;
  d.Name = name;
  d.Spelling = spelling;
  d.Pos = at;
  d.TypePos = at;
  d.Type = "INT";
  d.Section = SEC_CONSTANT;
  d.Init = int_literal(value, at);
  return d;
}

struct Types {
  std::map<std::string, const TypeDef*> Defs;
  std::vector<StMessage>& Msg;

  // The elementary type a name stands for, through aliases of aliases.
  const TypeDef* find(const std::string& name) const {
    auto it = Defs.find(name);
    return it == Defs.end() ? nullptr : it->second;
  }

  std::string base_of(const TypeDef& t) const {
    std::string base = t.Base;
    for (int hops = 0; hops < 16; ++hops) {
      const TypeDef* next = find(base);
      if (next == nullptr) return base;
      base = next->Base;
    }
    return base;
  }

  void apply(std::vector<Decl>& decls) const {
    for (Decl& d : decls) {
      const TypeDef* t = find(d.Type);
      if (t == nullptr || t->Struct) continue;
      d.Type = base_of(*t);
      // An array of an array type is one array of all their dimensions, the
      // outer first ([[1, 2], [3, 4]] in element order); a type's initial
      // values stand for every element of the arrays around it.
      std::vector<const TypeDef*> arrays;
      const TypeDef* link = t;
      for (int hops = 0; link != nullptr && hops < 16; ++hops, link = find(link->Base))  // aliases may name each other
        if (!link->Dims.empty()) arrays.push_back(link);
      if (!arrays.empty()) {
        std::uint32_t around = element_count(d.Dims);
        for (const TypeDef* u : arrays) {
          if (d.InitList.empty() && !u->InitList.empty() && around <= 10000)
            for (std::uint32_t k = 0; k < around; ++k)
              for (const ExprPtr& v : u->InitList) d.InitList.push_back(clone_expr(*v));
          d.Dims.insert(d.Dims.end(), u->Dims.begin(), u->Dims.end());
          around = element_count(d.Dims);
        }
        if (d.Dims.size() > 2) {
          add_message(Msg, d.TypePos, ST_ERROR, "an array has one or two dimensions");
          d.Dims.resize(2);  // reported: its uses are not reported again
        }
        continue;
      }
      if (d.Init || d.Section != SEC_VAR || !d.Location.empty()) continue;
      // The type's own initial value, else an enumeration's first value or
      // a subrange's lower bound.
      int hops = 0;
      for (const TypeDef* u = t; u != nullptr && hops < 16; u = find(u->Base), ++hops) {
        if (u->Init) d.Init = clone_expr(*u->Init);
        else if (!u->Values.empty()) d.Init = int_literal(u->Values[0].Value, d.Pos);
        else if (u->Low) d.Init = clone_expr(*u->Low);
        if (d.Init) break;
      }
    }
  }
};

// STRUCT variables become their members, each a variable of its own named
// by its path ("r.tl.x"); a member read or written is that variable, and a
// whole structure assigned is its members assigned one by one.
struct Structs {
  std::map<std::string, const TypeDef*> Defs;
  std::map<std::string, const TypeDef*> ArrayTypes;  // ARRAY types of structures
  std::vector<StMessage>& Msg;
  std::map<std::string, const TypeDef*> Paths;  // a structure-valued variable or member -> its type
  std::map<std::string, std::string> Spelled;   // every flattened name -> as declared
  // The cells one declaration's members take so far: a structure of
  // structures multiplies them, and past 10000 expanding stops.
  std::uint32_t Cells = 0;
  bool TooMany = false;
  std::set<const TypeDef*> Open;  // the structures being expanded, outermost first

  // The value given for member m in a STRUCT's initial value, if any.
  const Expr* given(const Expr* init, const std::string& member) {
    if (init == nullptr) return nullptr;
    for (std::size_t i = 0; i < init->ArgNames.size(); ++i)
      if (init->ArgNames[i] == member) return init->Args[i].get();
    return nullptr;
  }

  // Every member a STRUCT's initial value names must be one of t's, once.
  void check_init(const Expr& init, const TypeDef& t) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < init.ArgNames.size(); ++i) {
      const std::string& name = init.ArgNames[i];
      const bool known = std::any_of(t.Members.begin(), t.Members.end(), [&](const Decl& m) { return m.Name == name; });
      const std::string& shown = i < init.ArgSpellings.size() ? init.ArgSpellings[i] : name;
      if (!known) add_message(Msg, init.Args[i]->Pos, ST_ERROR, t.Spelling + " has no member " + shown);
      else if (!seen.insert(name).second) add_message(Msg, init.Args[i]->Pos, ST_ERROR, "member " + shown + " given twice");
    }
  }

  using Dims = std::vector<std::pair<std::int64_t, std::int64_t>>;
  using Chain = std::vector<const Expr*>;  // initial values, the one that counts first

  // A structure, or an array of them (`dims`), becomes its members: a member
  // of an array of structures is an array of its own over the same bounds
  // (followed by the member's own). `per` holds, for each element, the
  // initial values that name members: the variable's, then those its
  // enclosing types give; a member none names keeps its type's own value.
  void expand(const std::string& name, const std::string& spelled, const TypeDef& t, const Decl& base,
              std::vector<Decl>& out, int depth, const Dims& dims, const std::vector<Chain>& per) {
    Paths[name] = &t;
    Spelled[name] = spelled;
    if (depth > 16 || Open.count(&t) != 0) {
      add_message(Msg, base.Pos, ST_ERROR, depth > 16 ? "STRUCTs nested more than 16 deep" : "STRUCT " + t.Spelling + " holds itself");
      return;
    }
    if (TooMany) return;
    Open.insert(&t);
    for (const Chain& chain : per)
      for (const Expr* init : chain) check_init(*init, t);
    for (const Decl& m : t.Members) {
      const std::string n = name + "." + m.Name, sp = spelled + "." + m.Spelling;
      Dims mdims = dims;
      mdims.insert(mdims.end(), m.Dims.begin(), m.Dims.end());
      const std::size_t own = element_count(m.Dims);
      if (element_count(mdims) > 10000) {
        add_message(Msg, m.TypePos, ST_ERROR, "an ARRAY holds at most 10000 elements: " + sp + " would hold more");
        continue;
      }
      std::vector<Chain> mper;
      bool any = false;
      for (const Chain& chain : per) {
        for (std::size_t j = 0; j < own; ++j) {
          Chain values;
          for (const Expr* init : chain) {
            const Expr* v = given(init, m.Name);
            if (v == nullptr) continue;
            if (m.Dims.empty()) values.push_back(v);
            else if (j == 0) add_message(Msg, v->Pos, ST_ERROR, m.Spelling + " is an array: its initial values are a list in its type");
          }
          if (!m.Dims.empty() && j < m.InitList.size()) values.push_back(m.InitList[j].get());
          else if (m.Dims.empty() && m.Init) values.push_back(m.Init.get());
          any |= !values.empty();
          mper.push_back(std::move(values));
        }
      }
      auto inner = Defs.find(m.Type);
      if (inner != Defs.end()) {
        for (Chain& chain : mper) {
          Chain nested;
          for (const Expr* v : chain) {
            if (is_struct_init(v)) nested.push_back(v);
            else add_message(Msg, v->Pos, ST_ERROR, m.Spelling + " is a " + inner->second->Spelling + ": its value is (member := ...)");
          }
          chain = std::move(nested);
        }
        expand(n, sp, *inner->second, base, out, depth + 1, mdims, mper);
        if (TooMany) break;
        continue;
      }
      Cells += element_count(mdims);
      if (Cells > 10000) {
        add_message(Msg, base.TypePos, ST_ERROR, "'" + base.Spelling + "' would take more than 10000 cells");
        TooMany = true;
        break;
      }
      Decl c;
      c.Name = n;
      c.Spelling = sp;
      c.Pos = base.Pos;  // what is said of a member of this variable points at the variable
      c.Type = m.Type;
      c.TypePos = m.TypePos;
      c.Section = base.Section;
      c.Role = base.Role;
      c.Dims = mdims;
      for (Chain& chain : mper) {
        if (!chain.empty() && is_struct_init(chain[0])) {
          add_message(Msg, chain[0]->Pos, ST_ERROR, m.Spelling + " is not a STRUCT: its value is one value");
          chain.clear();
        }
      }
      if (mdims.empty()) {
        if (!mper.empty() && !mper[0].empty()) c.Init = clone_expr(*mper[0][0]);
      } else if (any) {
        for (const Chain& chain : mper) c.InitList.push_back(chain.empty() ? zero_of(m.Type, m.Pos) : clone_expr(*chain[0]));
      }
      Spelled[n] = sp;
      out.push_back(std::move(c));
    }
    Open.erase(&t);
  }

  void flatten(std::vector<Decl>& decls) {
    std::vector<Decl> out;
    for (Decl& d : decls) {
      // An ARRAY type of structures gives its bounds and values.
      auto at = ArrayTypes.find(d.Type);
      if (at != ArrayTypes.end()) {
        // Declared as an array of it: one array of all the dimensions, the
        // type's values standing for every element of the outer array.
        const std::uint32_t around = element_count(d.Dims);
        d.Type = at->second->Base;
        if (d.InitList.empty() && around <= 10000)
          for (std::uint32_t k = 0; k < around; ++k)
            for (const ExprPtr& v : at->second->InitList) d.InitList.push_back(clone_expr(*v));
        d.Dims.insert(d.Dims.end(), at->second->Dims.begin(), at->second->Dims.end());
        if (d.Dims.size() > 2) {
          add_message(Msg, d.TypePos, ST_ERROR, "an array has one or two dimensions");
          d.Dims.resize(2);  // reported: its uses are not reported again
        }
      }
      auto it = Defs.find(d.Type);
      if (it == Defs.end()) {
        if (is_struct_init(d.Init.get())) {
          add_message(Msg, d.Init->Pos, ST_ERROR, "'" + d.Spelling + "' is not a STRUCT: its initial value is one value");
          d.Init.reset();
        }
        out.push_back(std::move(d));
        continue;
      }
      if (!d.Location.empty()) add_message(Msg, d.LocationPos, ST_ERROR, "a STRUCT variable is placed by the compiler, not with AT");
      const std::size_t n = element_count(d.Dims);
      if (n > 10000) {
        add_message(Msg, d.TypePos, ST_ERROR, "an ARRAY holds at most 10000 elements");
        continue;
      }
      std::vector<Chain> per(n);
      if (d.Dims.empty()) {
        if (is_struct_init(d.Init.get())) per[0].push_back(d.Init.get());
        else if (d.Init)
          add_message(Msg, d.Init->Pos, ST_ERROR, "'" + d.Spelling + "' is a " + it->second->Spelling + ": its initial value is (member := ...)");
      } else {
        if (d.InitList.size() > n)
          add_message(Msg, d.InitList[n]->Pos, ST_ERROR, "'" + d.Spelling + "' has " + std::to_string(n) + " elements: "
                                                             + std::to_string(d.InitList.size()) + " initial values are too many");
        for (std::size_t k = 0; k < d.InitList.size() && k < n; ++k) {
          if (is_struct_init(d.InitList[k].get())) per[k].push_back(d.InitList[k].get());
          else add_message(Msg, d.InitList[k]->Pos, ST_ERROR, "an element of '" + d.Spelling + "' is a " + it->second->Spelling + ": its value is (member := ...)");
        }
      }
      // The members of an array of structures are named "pts[].x".
      Cells = 0;
      TooMany = false;
      Open.clear();
      expand(d.Name, d.Dims.empty() ? d.Spelling : d.Spelling + "[]", *it->second, d, out, 0, d.Dims, per);
    }
    decls = std::move(out);
  }

  void rename(ExprPtr& e) {
    if (!e) return;
    for (ExprPtr& a : e->Args) rename(a);
    if (e->Kind != E_FIELD || Paths.count(e->Name) == 0) return;
    const std::string full = e->Name + "." + e->Field;
    auto sp = Spelled.find(full);
    if (sp == Spelled.end()) {
      add_message(Msg, e->Pos, ST_ERROR,
                  Paths[e->Name]->Spelling + " has no member " + (e->FieldSpelling.empty() ? e->Field : e->FieldSpelling));
      e->Kind = E_ERROR;
      return;
    }
    e->Kind = E_NAME;
    e->Name = full;
    e->Spelling = sp->second;
    e->Field.clear();
  }

  // A structure as a whole: a variable or member (q, r.tl), or an element of
  // an array of structures (pts[i]), whose members are arrays of their own.
  struct Whole {
    std::string Name;
    const std::vector<ExprPtr>* Index = nullptr;
  };

  bool whole_of(const Expr* e, Whole& w) {
    if (e == nullptr || (e->Kind != E_NAME && e->Kind != E_INDEX) || Paths.count(e->Name) == 0) return false;
    w.Name = e->Name;
    w.Index = e->Kind == E_INDEX ? &e->Args : nullptr;
    return true;
  }

  ExprPtr member_expr(const Whole& w, const std::string& name, SrcPos at) {
    ExprPtr e = name_expr(name, Spelled[name], at);
    if (w.Index == nullptr) return e;
    e->Kind = E_INDEX;
    for (const ExprPtr& i : *w.Index) e->Args.push_back(clone_expr(*i));
    return e;
  }

  // target := value, member by member, for two structures of one type.
  void copy(const Whole& to, const Whole& from, const std::string& path, const TypeDef& t, SrcPos at, StmtList& out) {
    for (const Decl& m : t.Members) {
      const std::string sub = path + "." + m.Name;
      auto inner = Defs.find(m.Type);
      if (inner != Defs.end()) {
        copy(to, from, sub, *inner->second, at, out);
        continue;
      }
      if (!m.Dims.empty() && (to.Index != nullptr || from.Index != nullptr)) {
        add_message(Msg, at, ST_ERROR, "an element of an array of structures is copied member by member; " + m.Spelling
                                           + " is an array: copy it element by element");
        return;
      }
      out.push_back(assignment(member_expr(to, to.Name + sub, at), member_expr(from, from.Name + sub, at), at));
    }
  }

  // An index is written once in the source and read once per member: one
  // that calls a function (which may change what it reads) would not be.
  static bool calls(const std::vector<ExprPtr>* index) {
    if (index == nullptr) return false;
    std::function<bool(const Expr&)> any = [&](const Expr& e) {
      if (e.Kind == E_CALL) return true;
      for (const ExprPtr& a : e.Args)
        if (a && any(*a)) return true;
      return false;
    };
    for (const ExprPtr& i : *index)
      if (i && any(*i)) return true;
    return false;
  }

  void rewrite(StmtList& list) {
    for (auto& s : list) {
      rename(s->Target);
      rename(s->Value);
      rename(s->To);
      rename(s->By);
      for (ExprPtr& c : s->Conds) rename(c);
      for (FbArg& a : s->FbArgs) rename(a.Value);
      for (CaseBranch& b : s->Branches) {
        for (CaseLabel& l : b.Labels) {
          rename(l.Low);
          rename(l.High);
        }
        rewrite(b.Body);
      }
      for (StmtList& b : s->Bodies) rewrite(b);
      rewrite(s->Else);
      Whole to, from;
      if (s->Kind != S_ASSIGN || !whole_of(s->Target.get(), to)) continue;
      const TypeDef& t = *Paths[to.Name];
      auto whole = std::make_unique<Stmt>();
      whole->Kind = S_INLINE;
      whole->Pos = s->Pos;
      whole->Bodies.emplace_back();
      if (!whole_of(s->Value.get(), from) || Paths[from.Name] != &t)
        add_message(Msg, s->Value ? s->Value->Pos : s->Pos, ST_ERROR, "a " + t.Spelling + " takes a " + t.Spelling + " variable");
      else if (calls(to.Index) || calls(from.Index))
        add_message(Msg, s->Pos, ST_ERROR, "an element of an array of structures is copied member by member: "
                                           "compute an index that calls a function into a variable first");
      else
        copy(to, from, "", t, s->Pos, whole->Bodies[0]);
      s = std::move(whole);
    }
  }

  void pou(std::vector<Decl>& decls, StmtList& body) {
    Paths.clear();
    flatten(decls);
    rewrite(body);
  }
};

}  // namespace

void resolve_types(Program& p, std::vector<StMessage>& messages) {
  Types types{{}, messages};
  for (const TypeDef& t : p.Types) {
    Ty elementary = TY_ERROR;
    if (type_by_name(t.Name, elementary)) {
      add_message(messages, t.Pos, ST_ERROR, "'" + t.Spelling + "' is an elementary type's name");
      continue;
    }
    if (!types.Defs.emplace(t.Name, &t).second) add_message(messages, t.Pos, ST_ERROR, "TYPE " + t.Spelling + " is declared twice");
  }
  Structs structs{{}, {}, messages, {}, {}, 0, false, {}};
  for (const TypeDef& t : p.Types)
    if (t.Struct) structs.Defs.emplace(t.Name, &t);
  for (const TypeDef& t : p.Types)
    if (!t.Dims.empty() && structs.Defs.count(t.Base) != 0) structs.ArrayTypes.emplace(t.Name, &t);
  structs.pou(p.Decls, p.Body);
  for (BlockDef& b : p.Blocks) structs.pou(b.Decls, b.Body);
  for (BlockDef& f : p.Functions) structs.pou(f.Decls, f.Body);
  for (TypeDef& t : p.Types) types.apply(t.Members);
  for (const TypeDef& t : p.Types) {
    Ty elementary = TY_ERROR;
    if (t.Values.empty() && !t.Struct && structs.ArrayTypes.count(t.Name) == 0 && !type_by_name(types.base_of(t), elementary))
      add_message(messages, t.BasePos, ST_ERROR, "TYPE " + t.Spelling + " is not an elementary type, an enumeration or a name of one");
  }
  // Bare value names, where only one enumeration has them and no variable
  // takes the name.
  std::map<std::string, int> uses;
  std::set<std::string> taken;
  for (const Decl& d : p.Decls) taken.insert(d.Name);
  for (const BlockDef& b : p.Blocks)
    for (const Decl& d : b.Decls) taken.insert(d.Name);
  for (const BlockDef& f : p.Functions)
    for (const Decl& d : f.Decls) taken.insert(d.Name);
  for (const TypeDef& t : p.Types)
    for (const EnumValue& v : t.Values) ++uses[v.Name];
  std::vector<Decl> decls;
  for (const TypeDef& t : p.Types) {
    std::set<std::string> own;
    for (const EnumValue& v : t.Values) {
      if (!own.insert(v.Name).second) add_message(messages, v.Pos, ST_ERROR, "'" + v.Spelling + "' is in " + t.Spelling + " twice");
      if (v.Value < -32768 || v.Value > 32767)
        add_message(messages, v.Pos, ST_ERROR, std::to_string(v.Value) + " does not fit INT, which holds an enumeration");
      decls.push_back(constant(t.Name + "#" + v.Name, t.Spelling + "#" + v.Spelling, v.Pos, v.Value));
      if (uses[v.Name] == 1 && taken.count(v.Name) == 0) decls.push_back(constant(v.Name, v.Spelling, v.Pos, v.Value));
    }
  }
  types.apply(p.Decls);
  for (BlockDef& b : p.Blocks) types.apply(b.Decls);
  for (BlockDef& f : p.Functions) {
    types.apply(f.Decls);
    if (const TypeDef* t = types.find(f.Result)) f.Result = types.base_of(*t);
  }
  for (Decl& d : p.Decls) decls.push_back(std::move(d));
  p.Decls = std::move(decls);
}
