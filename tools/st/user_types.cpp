// TYPE declarations: each stands for an elementary type, so the rest of the
// compiler sees only those. An enumeration is held as an INT and its values
// are named constants.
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
      if (t == nullptr) continue;
      d.Type = base_of(*t);
      if (d.Init || d.Section != SEC_VAR || !d.Location.empty()) continue;
      // The type's own initial value, else an enumeration's first value or
      // a subrange's lower bound.
      for (const TypeDef* u = t; u != nullptr; u = find(u->Base)) {
        if (u->Init) d.Init = clone_expr(*u->Init);
        else if (!u->Values.empty()) d.Init = int_literal(u->Values[0].Value, d.Pos);
        else if (u->Low) d.Init = clone_expr(*u->Low);
        if (d.Init) break;
      }
    }
  }
};

}  // namespace

void resolve_types(Program& p, std::vector<StMessage>& messages) {
  if (p.Types.empty()) return;
  Types types{{}, messages};
  for (const TypeDef& t : p.Types) {
    Ty elementary = TY_ERROR;
    if (type_by_name(t.Name, elementary)) {
      add_message(messages, t.Pos, ST_ERROR, "'" + t.Spelling + "' is an elementary type's name");
      continue;
    }
    if (!types.Defs.emplace(t.Name, &t).second) add_message(messages, t.Pos, ST_ERROR, "TYPE " + t.Spelling + " is declared twice");
  }
  for (const TypeDef& t : p.Types) {
    Ty elementary = TY_ERROR;
    if (t.Values.empty() && !type_by_name(types.base_of(t), elementary))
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
