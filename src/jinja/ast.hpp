#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace tp::jinja::detail {

enum class ExprKind : std::uint8_t {
  Const,
  Name,
  List,
  Tuple,
  Dict,    // children alternate key, value
  Attr,    // children[0] . name
  Item,    // children[0] [ children[1] ]
  Slice,   // children[0] [ children[1] : children[2] : children[3] ], null parts allowed
  Call,    // children[0] ( children[1..], kwargs )
  Filter,  // children[0] | name ( children[1..], kwargs ); children[0] null in filter blocks
  Test,    // children[0] is [not] name ( children[1..], kwargs )
  Neg,
  Pos,
  Not,
  Binary,  // children[0] op children[1]
  And,
  Or,
  Concat,   // children joined with ~
  Compare,  // children[0] ops[0] children[1] ops[1] children[2] ...
  Cond,     // children[1] if children[0] else children[2] (may be null)
};

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::Const;
  BinOp op = BinOp::Add;
  bool negated = false;
  std::size_t line = 0;
  Value value;
  std::string name;
  std::vector<ExprPtr> children;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<CmpOp> ops;
};

enum class StmtKind : std::uint8_t {
  Text,
  Output,
  If,
  For,
  Set,
  SetAttr,
  SetBlock,
  FilterBlock,
  With
};

struct Stmt;
using Body = std::vector<Stmt>;

struct Stmt {
  StmtKind kind = StmtKind::Text;
  std::size_t line = 0;
  std::string text;                  // Text; SetAttr: attribute name
  ExprPtr expr;                      // Output; For: iterable; Set/SetAttr: value
  std::vector<std::string> targets;  // For/Set/SetBlock names; SetAttr: the namespace name
  bool unpack = false;               // For/Set: targets came as a tuple
  ExprPtr condition;                 // For: the `if` filter
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition, body
  Body body;                                       // For/SetBlock/FilterBlock/With
  Body else_body;                                  // If/For
  std::vector<ExprPtr> filters;  // SetBlock/FilterBlock: Filter exprs with null input
  std::vector<std::pair<std::string, ExprPtr>> assignments;  // With
};

struct TemplateBody {
  Body body;
};

// Nesting allowed for statements and expressions together, so evaluation depth stays
// bounded as well.
inline constexpr std::size_t kMaxNesting = 64;

}  // namespace tp::jinja::detail
