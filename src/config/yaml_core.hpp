#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/mark.h>
#include <yaml-cpp/node/node.h>

// YAML 1.2 core-schema resolution of scalars, shared by the readers of the
// configuration and of templates. yaml-cpp leaves it to its users: it would
// happily read a quoted "576" or "0x10" as a number.
namespace tp::yaml_core {

enum class Kind { Null, Bool, Int, Float, String, Sequence, Map };

struct Resolved {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Int: the sign and the absolute value, and the value in `number` too. An
  // integer that fits neither u64 nor i64 sets `overflow`, leaves `magnitude`
  // 0 and gives only its nearest value in `number`.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  double number = 0;  // Float
};

// A plain (unquoted, untagged) scalar's text.
Resolved resolve_plain(std::string_view text);

// Quoted and block scalars carry the tag "!", plain ones "?"; only plain
// scalars are resolved, and an explicit !!str keeps the text as it is.
Resolved resolve(const YAML::Node& node);

// A YAML text read as far as telling one document from several. Unlike
// yaml-cpp's LoadAll it always ends: LoadAll makes empty documents without end
// when a ',' stands at the top level. Throws YAML::Exception as yaml-cpp does.
struct Documents {
  std::size_t count = 0;  // 0, 1, or 2 for "two or more"
  YAML::Node first;       // the first document's root; null when there is none
  // The second document's root: where it starts, and whether it is empty.
  YAML::Mark second_mark;
  bool second_is_null = false;
};
Documents load_documents(std::string_view text);

// Whether a document stays within `max_nodes` nodes and `max_depth` levels
// with every alias expanded. yaml-cpp shares an aliased node instead of
// copying it, so a few lines can stand for billions of nodes, or for a node
// that contains itself; a reader that walks such a tree never ends. The
// problem names the limit; the mark is where it was passed.
struct ExpansionProblem {
  std::string text;
  YAML::Mark mark;
};
std::optional<ExpansionProblem> check_expansion(const YAML::Node& root, std::size_t max_nodes,
                                                std::size_t max_depth);

}  // namespace tp::yaml_core
