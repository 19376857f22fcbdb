/*
 * Turns YAML text into a Template, checking every field against a fixed schema and reporting the
 * first problem with a 1-based line and column. Template::parse loads the text through yaml_core,
 * refuses more than one document, and bounds alias expansion. It then hands the root to
 * parse_template. From there, walk_struct and one parser per type descend the tree. Each parser
 * returns a Result holding either the value or a Problem carrying the YAML mark where it occurred.
 * The same name tables drive parsing, the to_string functions and Block::kind_name, so a spelling
 * shows up the same way in input, errors and output.
 */
#include "template/template.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml_core.hpp"
#include "util/quote.hpp"

namespace tp {

namespace {

// ---------------------------------------------------------------------------
// Problems and positions

struct Problem {
  // The message without its position; to_error copies it into TemplateParseError, and message()
  // adds line and column later.
  std::string text;
  // Can be a null mark when no position is known; to_error then leaves line and column unset.
  YAML::Mark mark;
};

template <typename T>
using Result = std::expected<T, Problem>;

// Usable as the return value of any Result<T>, because std::unexpected<Problem> converts to every
// std::expected whose error type is Problem.
std::unexpected<Problem> fail(std::string text, const YAML::Mark& mark) {
  return std::unexpected(Problem{std::move(text), mark});
}

// yaml-cpp gives an empty value (`key:`) the mark of the next token, which may
// be lines away; the key's own mark points at the right place.
YAML::Mark value_mark(const YAML::Node& key, const YAML::Node& value) {
  return value.IsNull() ? key.Mark() : value.Mark();
}

// A null item (a bare `-`), or one without a recorded mark, is reported at its parent's mark,
// which is passed in as `sequence`.
YAML::Mark item_mark(const YAML::Node& item, const YAML::Mark& sequence) {
  return item.IsNull() || item.Mark().is_null() ? sequence : item.Mark();
}

// ---------------------------------------------------------------------------
// Scalars, resolved with the YAML 1.2 core schema

using yaml_core::Kind;
using yaml_core::Resolved;

// Integers beyond 64 bits are kept as the nearest floating point value.
Resolved resolve(const YAML::Node& node) {
  Resolved r = yaml_core::resolve(node);
  // Example: an integer too large for 64 bits comes back with overflow set. It becomes a Float
  // with the number yaml_core computed, so a u32 field reports "floating point" rather than an
  // out-of-range integer.
  if (r.kind == Kind::Int && r.overflow) return {.kind = Kind::Float, .number = r.number};
  return r;
}

std::string int_text(const Resolved& r) {
  // Sign and magnitude are stored apart: -5 is negative with magnitude 5 and prints as "-5".
  return (r.negative ? "-" : "") + std::to_string(r.magnitude);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Example: 3.0 formats as "3" and gains ".0", while 1e+20 already contains "e" and is left
  // alone. This keeps a whole float distinguishable from an integer in messages.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// How a found value is described in "invalid type" messages.
std::string describe(const YAML::Node& node, const Resolved& r) {
  // Strings are quoted from the raw scalar text, but numbers are printed again from the resolved
  // value, so a number's description can differ from how it was written.
  switch (r.kind) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return r.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + int_text(r) + "`";
    case Kind::Float:
      return "floating point `" + float_text(r.number) + "`";
    case Kind::String:
      return "string " + tp::quoted(node.Scalar());
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  // Only reached by a Kind value outside the listed cases.
  return "unit value";
}

std::unexpected<Problem> invalid_type(const YAML::Node& node, const Resolved& r,
                                      std::string_view expected, const YAML::Mark& mark) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(node, r), expected), mark);
}
std::unexpected<Problem> invalid_type(const YAML::Node& node, std::string_view expected,
                                      const YAML::Mark& mark) {
  // Overload for callers that have not resolved the node themselves.
  return invalid_type(node, resolve(node), expected, mark);
}

// ", expected one of `a`, `b`" and its shorter forms for two, one or no names.
std::string expected_names(std::span<const std::string_view> names, std::string_view nothing) {
  // Example: {"left","center","right"} gives "expected one of `left`, `center`, `right`"; an empty
  // list returns `nothing` unchanged.
  switch (names.size()) {
    case 0:
      return std::string(nothing);
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string text = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
      }
      return text;
    }
  }
}

// ---------------------------------------------------------------------------
// Leaf values

Result<std::string> parse_string(const YAML::Node& node, const YAML::Mark& mark) {
  Resolved r = resolve(node);
  // The kind check rejects scalars that resolve as null, boolean or number. So `description: 42`
  // fails even though 42 is scalar text.
  if (r.kind != Kind::String) return invalid_type(node, r, "a string", mark);
  return node.Scalar();
}

Result<std::optional<std::string>> parse_optional_string(const YAML::Node& node,
                                                         const YAML::Mark& mark) {
  // A null value, such as an empty `when:`, means absent; any other value must be a string.
  if (node.IsNull()) return std::nullopt;
  return parse_string(node, mark);
}

Result<std::uint32_t> parse_u32(const YAML::Node& node, const YAML::Mark& mark) {
  Resolved r = resolve(node);
  if (r.kind != Kind::Int) return invalid_type(node, r, "u32", mark);
  // Example: -1 and 4294967296 both fail here with "invalid value", while 4294967295 is accepted.
  if (r.negative || r.magnitude > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid value: integer `" + int_text(r) + "`, expected u32", mark);
  }
  return static_cast<std::uint32_t>(r.magnitude);
}

Result<std::optional<std::uint32_t>> parse_optional_u32(const YAML::Node& node,
                                                        const YAML::Mark& mark) {
  if (node.IsNull()) return std::nullopt;
  return parse_u32(node, mark);
}

Result<bool> parse_bool(const YAML::Node& node, const YAML::Mark& mark) {
  Resolved r = resolve(node);
  if (r.kind != Kind::Bool) return invalid_type(node, r, "a boolean", mark);
  return r.boolean;
}

// One name-to-value pair of an enumeration table; the name is both the YAML spelling and what
// to_string returns.
template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

// A unit enumeration written as its variant name; any scalar's text is taken
// as the name, so `align: 5` is an unknown variant rather than a type error.
template <typename E, std::size_t N>
Result<E> parse_enum(const YAML::Node& node, const YAML::Mark& mark, std::string_view enum_name,
                     const std::array<Variant<E>, N>& variants) {
  if (!node.IsScalar()) return invalid_type(node, fmt::format("enum {}", enum_name), mark);
  const std::string& name = node.Scalar();
  for (const auto& v : variants) {
    if (v.name == name) return v.value;
  }
  // The valid names listed in the error come from the table itself, in table order.
  std::array<std::string_view, N> names;
  std::ranges::transform(variants, names.begin(), &Variant<E>::name);
  return fail(
      fmt::format("unknown variant `{}`, {}", name, expected_names(names, "there are no variants")),
      mark);
}

// Table order is the order names appear in "unknown variant" messages.
constexpr std::array<Variant<Align>, 3> kAligns = {
    {{"left", Align::Left}, {"center", Align::Center}, {"right", Align::Right}}};
constexpr std::array<Variant<Font>, 2> kFonts = {{{"sans", Font::Sans}, {"mono", Font::Mono}}};
constexpr std::array<Variant<VAlign>, 3> kVAligns = {
    {{"top", VAlign::Top}, {"middle", VAlign::Middle}, {"bottom", VAlign::Bottom}}};
constexpr std::array<Variant<RuleStyle>, 2> kRuleStyles = {
    {{"solid", RuleStyle::Solid}, {"dashed", RuleStyle::Dashed}}};
constexpr std::array<Variant<ImageMode>, 4> kImageModes = {{{"auto", ImageMode::Auto},
                                                            {"silhouette", ImageMode::Silhouette},
                                                            {"threshold", ImageMode::Threshold},
                                                            {"dither", ImageMode::Dither}}};
constexpr std::array<Variant<EccLevel>, 4> kEccLevels = {
    {{"L", EccLevel::L}, {"M", EccLevel::M}, {"Q", EccLevel::Q}, {"H", EccLevel::H}}};
// A single entry makes the error read "expected `code128`".
constexpr std::array<Variant<BarcodeType>, 1> kBarcodeTypes = {{{"code128", BarcodeType::Code128}}};
constexpr std::array<Variant<Cut>, 3> kCuts = {
    {{"partial", Cut::Partial}, {"full", Cut::Full}, {"none", Cut::None}}};

// ---------------------------------------------------------------------------
// Mappings

struct StructDef {
  // Used verbatim in "invalid type" messages when the node is not a mapping.
  std::string_view type_name;  // "struct Template"
  // Field names; the visitor receives a field's index in this list, which is what each parser's
  // switch cases refer to.
  std::span<const std::string_view> fields;
  // When false, unknown keys are skipped, but the same unknown key still may not appear twice.
  bool deny_unknown = true;
};

// Visits every known field of a mapping in document order, rejecting unknown
// (when the type does) and repeated keys; `seen` records which were given.
template <typename Visit>
std::optional<Problem> walk_struct(const YAML::Node& node, const YAML::Mark& mark,
                                   const StructDef& def, std::vector<bool>& seen, Visit&& visit) {
  // `.error()` takes the bare Problem out of the unexpected value, since this function returns an
  // optional Problem.
  if (!node.IsMap()) return invalid_type(node, def.type_name, mark).error();
  // Reset on every call, so `seen` always has this type's field count when missing() reads it
  // afterwards.
  seen.assign(def.fields.size(), false);
  std::vector<std::string> ignored;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies (they share the node).
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) return invalid_type(key, "field identifier", key.Mark()).error();
    const std::string& name = key.Scalar();
    // A linear search; the longest field list in this file has eleven entries.
    auto found = std::ranges::find(def.fields, std::string_view(name));
    if (found == def.fields.end()) {
      if (def.deny_unknown) {
        return Problem{fmt::format("unknown field `{}`, {}", name,
                                   expected_names(def.fields, "there are no fields")),
                       key.Mark()};
      }
      if (std::ranges::find(ignored, name) != ignored.end()) {
        return Problem{fmt::format("duplicate field `{}`", name), key.Mark()};
      }
      ignored.push_back(name);
      continue;
    }
    auto index = static_cast<std::size_t>(found - def.fields.begin());
    // Example: a second `size:` under one text style fails at the second key's mark, before its
    // value is parsed.
    if (seen[index]) return Problem{fmt::format("duplicate field `{}`", name), key.Mark()};
    seen[index] = true;
    // The first problem stops the walk, so later fields are neither parsed nor checked for
    // duplicates.
    if (auto problem = visit(index, value, value_mark(key, value))) return problem;
  }
  return std::nullopt;
}

// The first required field (in declaration order) that was not given.
std::optional<Problem> missing(const StructDef& def, const std::vector<bool>& seen,
                               std::initializer_list<std::size_t> required,
                               const YAML::Mark& mark) {
  // Required indices are checked in the order given. For EachSpec with {0,1,2}, a mapping lacking
  // both `as` and `blocks` reports `as`. The mark is the mapping's own, since no key exists to
  // point at.
  for (std::size_t index : required) {
    if (!seen[index]) return Problem{fmt::format("missing field `{}`", def.fields[index]), mark};
  }
  return std::nullopt;
}

// Stores a parsed value into `out`, or hands the problem back.
template <typename T>
std::optional<Problem> assign(T& out, Result<T> value) {
  // On failure `out` keeps its earlier value; every caller stops at the first problem anyway.
  if (!value) return std::move(value.error());
  out = std::move(*value);
  return std::nullopt;
}

template <typename T, typename Parse>
Result<std::vector<T>> parse_sequence(const YAML::Node& node, const YAML::Mark& mark,
                                      Parse&& parse) {
  if (!node.IsSequence()) return invalid_type(node, "a sequence", mark);
  std::vector<T> items;
  items.reserve(node.size());
  for (const auto& item : node) {
    // Each item gets its own mark, or the sequence's when it has none.
    auto value = parse(item, item_mark(item, mark));
    // Stops at the first bad item, so later items are not parsed.
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return items;
}

// Free-form mappings (assets, sample) refuse repeated keys too.
std::unexpected<Problem> duplicate_entry(const std::string& key, const YAML::Mark& mark) {
  return fail("duplicate entry with key " + tp::quoted(key), mark);
}

// ---------------------------------------------------------------------------
// Template pieces

Result<std::vector<Block>> parse_blocks(const YAML::Node& node, const YAML::Mark& mark);

Result<TextStyle> parse_text_style(const YAML::Node& node, const YAML::Mark& mark) {
  // Only `value` (index 0) is required; the other fields keep TextStyle's defaults when left out.
  static constexpr std::array<std::string_view, 6> kFields = {"value", "size", "bold",
                                                              "align", "font", "when"};
  static constexpr StructDef kDef{"struct TextStyle", kFields};
  TextStyle style;
  std::vector<bool> seen;
  auto problem = walk_struct(node, mark, kDef, seen,
                             [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
                               switch (i) {
                                 case 0:
                                   return assign(style.value, parse_string(v, m));
                                 case 1:
                                   return assign(style.size, parse_optional_u32(v, m));
                                 case 2:
                                   return assign(style.bold, parse_bool(v, m));
                                 case 3:
                                   return assign(style.align, parse_enum(v, m, "Align", kAligns));
                                 case 4:
                                   return assign(style.font, parse_enum(v, m, "Font", kFonts));
                                 default:
                                   return assign(style.when, parse_optional_string(v, m));
                               }
                             });
  // Missing fields are checked only after the walk succeeded, so a bad field is reported before a
  // missing one.
  if (!problem) problem = missing(kDef, seen, {0}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return style;
}

// A bare text or a style mapping; a mapping that is not a valid style is
// reported as matching neither form.
Result<TextSpec> parse_text_spec(const YAML::Node& node, const YAML::Mark& mark) {
  // A scalar that resolves as a string is the bare form. `text: 5` resolves as an integer and
  // falls through to the no-match error.
  if (resolve(node).kind == Kind::String) return TextSpec{node.Scalar()};
  if (node.IsMap()) {
    // A style mapping's own problem is dropped here, so the message below does not say which field
    // was wrong.
    if (auto style = parse_text_style(node, mark)) return TextSpec{std::move(*style)};
  }
  return fail("data did not match any variant of untagged enum TextSpec", mark);
}

Result<KvRow> parse_kv_row(const YAML::Node& node, const YAML::Mark& mark) {
  auto no_match = [&] {
    return fail("data did not match any variant of untagged enum KvRow", mark);
  };
  // Pair form: exactly two items, `[label, value]`, both strings.
  if (node.IsSequence()) {
    if (node.size() != 2) return no_match();
    // Both items are parsed with the row's mark; either failing gives the no-match error instead
    // of its own message.
    auto label = parse_string(node[0], mark);
    auto value = parse_string(node[1], mark);
    if (!label || !value) return no_match();
    return KvRow{KvRow::Pair{std::move(*label), std::move(*value)}};
  }
  if (node.IsMap()) {
    static constexpr std::array<std::string_view, 3> kFields = {"label", "value", "when"};
    // deny_unknown is false, so extra keys in a full row are ignored, as long as none repeats.
    static constexpr StructDef kDef{"struct variant KvRow::Full", kFields, false};
    KvRow::Full row;
    std::vector<bool> seen;
    auto problem = walk_struct(node, mark, kDef, seen,
                               [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
                                 switch (i) {
                                   case 0:
                                     return assign(row.label, parse_string(v, m));
                                   case 1:
                                     return assign(row.value, parse_string(v, m));
                                   default:
                                     return assign(row.when, parse_optional_string(v, m));
                                 }
                               });
    if (!problem) problem = missing(kDef, seen, {0, 1}, mark);
    // Any problem with a full row, including a missing label or value, is collapsed into the
    // no-match message.
    if (problem) return no_match();
    return KvRow{std::move(row)};
  }
  return no_match();
}

// The form follows the node's shape, so a bad row is reported as such rather
// than as a table that matches neither form.
Result<KvSpec> parse_kv_spec(const YAML::Node& node, const YAML::Mark& mark) {
  // A sequence is the plain row list; a failing row keeps its own message because the form has
  // already been chosen.
  if (node.IsSequence()) {
    auto rows = parse_sequence<KvRow>(node, mark, parse_kv_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return KvSpec{KvSpec::Rows{std::move(*rows)}};
  }
  if (node.IsMap()) {
    static constexpr std::array<std::string_view, 3> kFields = {"rows", "label_width", "size"};
    // Unknown keys are skipped here too, in line with the full row form.
    static constexpr StructDef kDef{"struct variant KvSpec::Styled", kFields, false};
    KvSpec::Styled styled;
    std::vector<bool> seen;
    auto problem = walk_struct(
        node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
          switch (i) {
            case 0:
              return assign(styled.rows, parse_sequence<KvRow>(v, m, parse_kv_row));
            case 1:
              return assign(styled.label_width, parse_optional_u32(v, m));
            default:
              return assign(styled.size, parse_optional_u32(v, m));
          }
        });
    // `rows` is the only required key; label_width and size may be left out.
    if (!problem) problem = missing(kDef, seen, {0}, mark);
    if (problem) return std::unexpected(std::move(*problem));
    return KvSpec{std::move(styled)};
  }
  return fail("data did not match any variant of untagged enum KvSpec", mark);
}

Result<Column> parse_column(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 3> kFields = {"width", "valign", "blocks"};
  static constexpr StructDef kDef{"struct Column", kFields};
  Column column;
  std::vector<bool> seen;
  auto problem = walk_struct(
      node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
        switch (i) {
          case 0:
            return assign(column.width, parse_optional_u32(v, m));
          case 1:
            return assign(column.valign, parse_enum(v, m, "VAlign", kVAligns));
          default:
            // Nested blocks recurse through parse_blocks; check_expansion in Template::parse has
            // bounded the depth before this runs.
            return assign(column.blocks, parse_blocks(v, m));
        }
      });
  // `blocks` is the only required field; width and valign keep Column's defaults.
  if (!problem) problem = missing(kDef, seen, {2}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return column;
}

Result<std::optional<TextSpec>> parse_optional_text_spec(const YAML::Node& node,
                                                         const YAML::Mark& mark) {
  // A null `fallback:` means no fallback; anything else must be a valid TextSpec.
  if (node.IsNull()) return std::nullopt;
  return parse_text_spec(node, mark);
}

Result<ImageSpec> parse_image(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 6> kFields = {"asset", "width",    "align",
                                                              "mode",  "optional", "fallback"};
  static constexpr StructDef kDef{"struct ImageSpec", kFields};
  ImageSpec spec;
  std::vector<bool> seen;
  auto problem = walk_struct(
      node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
        switch (i) {
          case 0:
            return assign(spec.asset, parse_string(v, m));
          case 1:
            return assign(spec.width, parse_optional_u32(v, m));
          case 2:
            return assign(spec.align, parse_enum(v, m, "Align", kAligns));
          case 3:
            return assign(spec.mode, parse_enum(v, m, "ImageMode", kImageModes));
          case 4:
            return assign(spec.optional, parse_bool(v, m));
          default:
            return assign(spec.fallback, parse_optional_text_spec(v, m));
        }
      });
  // `asset` is the only required field; all other image settings keep ImageSpec's defaults.
  if (!problem) problem = missing(kDef, seen, {0}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return spec;
}

Result<QrSpec> parse_qr(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 4> kFields = {"value", "module", "ecc", "align"};
  static constexpr StructDef kDef{"struct QrSpec", kFields};
  QrSpec spec;
  std::vector<bool> seen;
  auto problem = walk_struct(
      node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
        switch (i) {
          case 0:
            return assign(spec.value, parse_string(v, m));
          case 1:
            // module has no optional form: an empty `module:` fails as a unit value instead of
            // meaning the default.
            return assign(spec.module, parse_u32(v, m));
          case 2:
            return assign(spec.ecc, parse_enum(v, m, "EccLevel", kEccLevels));
          default:
            return assign(spec.align, parse_enum(v, m, "Align", kAligns));
        }
      });
  if (!problem) problem = missing(kDef, seen, {0}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return spec;
}

Result<BarcodeSpec> parse_barcode(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 6> kFields = {"value",  "type", "module",
                                                              "height", "hri",  "align"};
  static constexpr StructDef kDef{"struct BarcodeSpec", kFields};
  BarcodeSpec spec;
  std::vector<bool> seen;
  auto problem = walk_struct(
      node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
        switch (i) {
          case 0:
            return assign(spec.value, parse_string(v, m));
          case 1:
            return assign(spec.type, parse_enum(v, m, "BarcodeType", kBarcodeTypes));
          case 2:
            return assign(spec.module, parse_u32(v, m));
          case 3:
            // Like module, an empty `height:` is a type error, not a request for the default.
            return assign(spec.height, parse_u32(v, m));
          case 4:
            return assign(spec.hri, parse_bool(v, m));
          default:
            return assign(spec.align, parse_enum(v, m, "Align", kAligns));
        }
      });
  if (!problem) problem = missing(kDef, seen, {0}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return spec;
}

Result<EachSpec> parse_each(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 4> kFields = {"in", "as", "blocks", "gap"};
  static constexpr StructDef kDef{"struct EachSpec", kFields};
  EachSpec spec;
  std::vector<bool> seen;
  auto problem = walk_struct(node, mark, kDef, seen,
                             [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
                               switch (i) {
                                 case 0:
                                   return assign(spec.in, parse_string(v, m));
                                 case 1:
                                   return assign(spec.as, parse_string(v, m));
                                 case 2:
                                   return assign(spec.blocks, parse_blocks(v, m));
                                 default:
                                   return assign(spec.gap, parse_optional_u32(v, m));
                               }
                             });
  // `in`, `as` and `blocks` are all required; only `gap` may be left out.
  if (!problem) problem = missing(kDef, seen, {0, 1, 2}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return spec;
}

Result<WhenSpec> parse_when(const YAML::Node& node, const YAML::Mark& mark) {
  static constexpr std::array<std::string_view, 3> kFields = {"if", "blocks", "else"};
  static constexpr StructDef kDef{"struct WhenSpec", kFields};
  WhenSpec spec;
  std::vector<bool> seen;
  auto problem = walk_struct(node, mark, kDef, seen,
                             [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
                               switch (i) {
                                 case 0:
                                   // The YAML key `if` fills `condition`, and `else` fills
                                   // `otherwise`.
                                   return assign(spec.condition, parse_string(v, m));
                                 case 1:
                                   return assign(spec.blocks, parse_blocks(v, m));
                                 default:
                                   return assign(spec.otherwise, parse_blocks(v, m));
                               }
                             });
  // `else` is optional; `if` and `blocks` must both be present.
  if (!problem) problem = missing(kDef, seen, {0, 1}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return spec;
}

// A name's position is its case number in parse_block. kind_name indexes this array with
// kind.index(), so the order must follow Block's alternatives.
constexpr std::array<std::string_view, 13> kBlockKinds = {
    "text", "banner",  "badge",     "kv",    "columns", "rule", "image",
    "qr",   "barcode", "signature", "space", "each",    "when"};

// Wrapper is the Block alternative built around the parsed value, so one switch can return every
// kind as a Block.
template <typename Wrapper, typename T>
Result<Block> wrap(Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return Block{Wrapper{std::move(*value)}};
}

Result<Block> parse_block(const YAML::Node& node, const YAML::Mark& mark) {
  if (!node.IsMap()) return invalid_type(node, "enum Block", mark);
  // A block is a mapping with exactly one key, such as `- text: Hello`; `{text: a, rule: solid}`
  // fails with "invalid length 2".
  if (node.size() != 1) {
    return fail(fmt::format("invalid length {}, expected map containing 1 entry", node.size()),
                mark);
  }
  auto entry = node.begin();
  const YAML::Node key = entry->first;
  const YAML::Node value = entry->second;
  if (!key.IsScalar()) return invalid_type(key, "variant identifier", key.Mark());
  auto found = std::ranges::find(kBlockKinds, std::string_view(key.Scalar()));
  if (found == kBlockKinds.end()) {
    return fail(fmt::format("unknown variant `{}`, {}", key.Scalar(),
                            expected_names(kBlockKinds, "there are no variants")),
                key.Mark());
  }
  // The key's mark stands in when the value is empty, so `- space:` is reported on its own line.
  YAML::Mark m = value_mark(key, value);
  switch (found - kBlockKinds.begin()) {
    case 0:
      return wrap<Block::Text>(parse_text_spec(value, m));
    case 1:
      return wrap<Block::Banner>(parse_text_spec(value, m));
    case 2:
      return wrap<Block::Badge>(parse_text_spec(value, m));
    case 3:
      return wrap<Block::Kv>(parse_kv_spec(value, m));
    case 4:
      return wrap<Block::Columns>(parse_sequence<Column>(value, m, parse_column));
    case 5:
      return wrap<Block::Rule>(parse_enum(value, m, "RuleStyle", kRuleStyles));
    case 6:
      return wrap<Block::Image>(parse_image(value, m));
    case 7:
      return wrap<Block::Qr>(parse_qr(value, m));
    case 8:
      return wrap<Block::Barcode>(parse_barcode(value, m));
    case 9:
      return wrap<Block::Signature>(parse_text_spec(value, m));
    case 10:
      return wrap<Block::Space>(parse_u32(value, m));
    case 11:
      return wrap<Block::Each>(parse_each(value, m));
    default:
      return wrap<Block::When>(parse_when(value, m));
  }
}

Result<std::vector<Block>> parse_blocks(const YAML::Node& node, const YAML::Mark& mark) {
  return parse_sequence<Block>(node, mark, parse_block);
}

Result<std::map<std::string, std::string>> parse_assets(const YAML::Node& node,
                                                        const YAML::Mark& mark) {
  // Keys and values must both resolve as strings. A repeated key is reported as a duplicate entry
  // with the key quoted, unlike the field message used for structs.
  if (!node.IsMap()) return invalid_type(node, "a map", mark);
  std::map<std::string, std::string> assets;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    auto name = parse_string(key, key.Mark());
    if (!name) return std::unexpected(std::move(name.error()));
    // Checked before the value is parsed, so a repeat is reported even when its value is also
    // wrong.
    if (assets.contains(*name)) return duplicate_entry(*name, key.Mark());
    auto file = parse_string(value, value_mark(key, value));
    if (!file) return std::unexpected(std::move(file.error()));
    assets.emplace(std::move(*name), std::move(*file));
  }
  return assets;
}

// Any YAML value as JSON. Mapping keys that are scalars are taken as written.
Result<nlohmann::json> to_json(const YAML::Node& node, const YAML::Mark& mark) {
  Resolved r = resolve(node);
  switch (r.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return r.boolean;
    case Kind::Int:
      // Unsigned subtraction wraps, and the conversion back to signed gives the negative number:
      // magnitude 5 becomes -5.
      if (r.negative) return static_cast<std::int64_t>(0 - r.magnitude);
      // Non-negative integers stay unsigned in the JSON value.
      return r.magnitude;
    case Kind::Float:
      return r.number;
    case Kind::String:
      return node.Scalar();
    case Kind::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : node) {
        auto value = to_json(item, item_mark(item, mark));
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case Kind::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node key = it->first;
        // Scalar keys are kept as written, so `1:` and `true:` give the keys "1" and "true". A
        // null key becomes the text "null", and sequence or map keys are refused.
        if (!key.IsScalar() && !key.IsNull()) return invalid_type(key, "a string", key.Mark());
        std::string name = key.IsNull() ? "null" : key.Scalar();
        // Duplicates are judged on the final key text, so two different keys that give the same
        // text collide.
        if (object.contains(name)) return duplicate_entry(name, key.Mark());
        auto value = to_json(it->second, value_mark(key, it->second));
        if (!value) return value;
        object[name] = std::move(*value);
      }
      return object;
    }
  }
  return nullptr;
}

Result<Template> parse_template(const YAML::Node& node, const YAML::Mark& mark) {
  // The index of each name here is the case that fills it in the switch below.
  static constexpr std::array<std::string_view, 11> kFields = {
      "id",  "version",  "description", "width",  "margin", "gap",
      "cut", "required", "assets",      "sample", "blocks"};
  static constexpr StructDef kDef{"struct Template", kFields};
  Template t;
  std::vector<bool> seen;
  auto problem = walk_struct(
      node, mark, kDef, seen, [&](std::size_t i, const YAML::Node& v, const YAML::Mark& m) {
        switch (i) {
          case 0:
            return assign(t.id, parse_string(v, m));
          case 1:
            return assign(t.version, parse_u32(v, m));
          case 2:
            return assign(t.description, parse_string(v, m));
          case 3:
            return assign(t.width, parse_optional_u32(v, m));
          case 4:
            return assign(t.margin, parse_u32(v, m));
          case 5:
            return assign(t.gap, parse_u32(v, m));
          case 6: {
            // An empty `cut:` makes cut absent; any other value must name a Cut variant.
            if (v.IsNull()) {
              t.cut.reset();
              return std::optional<Problem>();
            }
            auto cut = parse_enum(v, m, "Cut", kCuts);
            if (!cut) return std::optional<Problem>(std::move(cut.error()));
            t.cut = *cut;
            return std::optional<Problem>();
          }
          case 7:
            return assign(t.required, parse_sequence<std::string>(v, m, parse_string));
          case 8:
            return assign(t.assets, parse_assets(v, m));
          case 9:
            // sample accepts any YAML shape and is stored as JSON.
            return assign(t.sample, to_json(v, m));
          default:
            return assign(t.blocks, parse_blocks(v, m));
        }
      });
  // Only `id` and `blocks` are required.
  if (!problem) problem = missing(kDef, seen, {0, 10}, mark);
  if (problem) return std::unexpected(std::move(*problem));
  return t;
}

TemplateParseError to_error(const Problem& problem) {
  // yaml-cpp marks count from zero, so one is added to each; a null mark leaves line and column
  // unset.
  TemplateParseError error{problem.text};
  if (!problem.mark.is_null()) {
    error.line = static_cast<std::size_t>(problem.mark.line) + 1;
    error.column = static_cast<std::size_t>(problem.mark.column) + 1;
  }
  return error;
}

}  // namespace

std::string TemplateParseError::message() const {
  return fmt::format("{} at line {} column {}", problem, line, column);
}

// Bounds on a document with its aliases expanded: far beyond any real
// template, well below what would exhaust memory or the stack.
constexpr std::size_t kMaxDocumentNodes = 1'000'000;
constexpr std::size_t kMaxDocumentDepth = 500;

std::expected<Template, TemplateParseError> Template::parse(std::string_view text) {
  yaml_core::Documents documents;
  try {
    // Syntax errors arrive as exceptions. DeepRecursion derives from YAML::Exception, so it must
    // be caught first to get its own message.
    documents = yaml_core::load_documents(text);
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(to_error({"nesting too deep", e.mark}));
  } catch (const YAML::Exception& e) {
    return std::unexpected(to_error({e.msg, e.mark}));
  }
  // A second document is reported at its own mark when it has one, otherwise without a position.
  if (documents.count > 1) {
    return std::unexpected(
        to_error({"more than one YAML document",
                  documents.second_is_null ? YAML::Mark() : documents.second_mark}));
  }
  // Empty text has no document and becomes a null root, which then fails as "invalid type: unit
  // value, expected struct Template".
  YAML::Node root = documents.count == 0 ? YAML::Node(YAML::NodeType::Null) : documents.first;
  // Runs before the descent, so a heavily aliased document is refused before the recursive parsers
  // could spend unbounded time or stack on it.
  if (auto problem = yaml_core::check_expansion(root, kMaxDocumentNodes, kMaxDocumentDepth)) {
    return std::unexpected(to_error({std::move(problem->text), problem->mark}));
  }
  try {
    // The root's mark is the fallback position for problems that have no node of their own.
    auto parsed = parse_template(root, root.Mark());
    if (!parsed) return std::unexpected(to_error(parsed.error()));
    return std::move(*parsed);
  } catch (const YAML::Exception& e) {
    // Not expected once the text has loaded; kept so nothing escapes.
    return std::unexpected(to_error({e.msg, e.mark}));
  }
}

// ---------------------------------------------------------------------------
// Accessors

const std::string& TextSpec::value() const {
  // Both forms carry the text, so value() works for either.
  if (const auto* text = std::get_if<std::string>(&form)) return *text;
  return std::get<TextStyle>(form).value;
}

TextStyle TextSpec::style() const {
  // A bare text becomes a style with every field except value at its default.
  if (const auto* text = std::get_if<std::string>(&form)) return TextStyle{.value = *text};
  return std::get<TextStyle>(form);
}

const std::string& KvRow::label() const {
  return std::visit([](const auto& row) -> const std::string& { return row.label; }, form);
}

const std::string& KvRow::value() const {
  return std::visit([](const auto& row) -> const std::string& { return row.value; }, form);
}

const std::optional<std::string>& KvRow::when() const {
  // A Pair row has no condition, so the function returns a reference to this static empty
  // optional, which lives for the whole program.
  static const std::optional<std::string> kNone;
  if (const auto* full = std::get_if<Full>(&form)) return full->when;
  return kNone;
}

const std::vector<KvRow>& KvSpec::rows() const {
  return std::visit([](const auto& spec) -> const std::vector<KvRow>& { return spec.rows; }, form);
}

std::optional<std::uint32_t> KvSpec::label_width() const {
  // Only the Styled form carries label_width and size; the plain row list gives nullopt.
  if (const auto* styled = std::get_if<Styled>(&form)) return styled->label_width;
  return std::nullopt;
}

std::optional<std::uint32_t> KvSpec::size() const {
  if (const auto* styled = std::get_if<Styled>(&form)) return styled->size;
  return std::nullopt;
}

std::string_view Block::kind_name() const {
  // Relies on kBlockKinds having the same order as Block's alternatives.
  return kBlockKinds[kind.index()];
}

namespace {
template <typename E, std::size_t N>
std::string_view name_of(const std::array<Variant<E>, N>& variants, E value) {
  for (const auto& v : variants) {
    if (v.value == value) return v.name;
  }
  return {};
}
}  // namespace

// Gives the same spelling the YAML uses: Align::Center gives "center".
std::string_view to_string(Align value) {
  return name_of(kAligns, value);
}
std::string_view to_string(Font value) {
  return name_of(kFonts, value);
}
std::string_view to_string(VAlign value) {
  return name_of(kVAligns, value);
}
std::string_view to_string(RuleStyle value) {
  return name_of(kRuleStyles, value);
}
std::string_view to_string(ImageMode value) {
  return name_of(kImageModes, value);
}
std::string_view to_string(EccLevel value) {
  return name_of(kEccLevels, value);
}
std::string_view to_string(BarcodeType value) {
  return name_of(kBarcodeTypes, value);
}

}  // namespace tp
