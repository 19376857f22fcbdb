#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace tp {

enum class Align : std::uint8_t { Left, Center, Right };
enum class Font : std::uint8_t { Sans, Mono };
enum class VAlign : std::uint8_t { Top, Middle, Bottom };
enum class RuleStyle : std::uint8_t { Solid, Dashed };
enum class ImageMode : std::uint8_t { Auto, Silhouette, Threshold, Dither };
enum class EccLevel : std::uint8_t { L, M, Q, H };
enum class BarcodeType : std::uint8_t { Code128 };

// Styled form of a text. `value` is a template string; `when` a condition.
struct TextStyle {
  std::string value;
  std::optional<std::uint32_t> size;  // absent: the block kind's default size
  bool bold = false;
  Align align = Align::Left;
  Font font = Font::Sans;
  std::optional<std::string> when;
  bool operator==(const TextStyle&) const = default;
};

// A text written either as a bare string or as a `TextStyle` mapping. Some
// block kinds treat the two forms differently (a bare banner is centered),
// so the form is kept.
struct TextSpec {
  std::variant<std::string, TextStyle> form;

  bool plain() const { return std::holds_alternative<std::string>(form); }
  // The text to evaluate.
  const std::string& value() const;
  // The style in effect: a bare string has every field at its default.
  TextStyle style() const;
  bool operator==(const TextSpec&) const = default;
};

struct KvRow {
  // ["label", "value"]
  struct Pair {
    std::string label;
    std::string value;
    bool operator==(const Pair&) const = default;
  };
  // {label, value, when}
  struct Full {
    std::string label;
    std::string value;
    std::optional<std::string> when;
    bool operator==(const Full&) const = default;
  };
  std::variant<Pair, Full> form;

  const std::string& label() const;
  const std::string& value() const;
  // The row's condition; only the mapping form can have one.
  const std::optional<std::string>& when() const;
  bool operator==(const KvRow&) const = default;
};

struct KvSpec {
  // A bare list of rows.
  struct Rows {
    std::vector<KvRow> rows;
    bool operator==(const Rows&) const = default;
  };
  // {rows, label_width, size}
  struct Styled {
    std::vector<KvRow> rows;
    std::optional<std::uint32_t> label_width;
    std::optional<std::uint32_t> size;
    bool operator==(const Styled&) const = default;
  };
  std::variant<Rows, Styled> form;

  const std::vector<KvRow>& rows() const;
  std::optional<std::uint32_t> label_width() const;
  std::optional<std::uint32_t> size() const;
  bool operator==(const KvSpec&) const = default;
};

struct ImageSpec {
  std::string asset;                   // a name declared in the template's `assets`
  std::optional<std::uint32_t> width;  // absent: the picture's natural width
  Align align = Align::Center;
  ImageMode mode = ImageMode::Auto;
  bool optional = false;
  std::optional<TextSpec> fallback;
  bool operator==(const ImageSpec&) const = default;
};

struct QrSpec {
  std::string value;
  std::uint32_t module = 6;
  EccLevel ecc = EccLevel::M;
  Align align = Align::Center;
  bool operator==(const QrSpec&) const = default;
};

struct BarcodeSpec {
  std::string value;
  BarcodeType type = BarcodeType::Code128;
  std::uint32_t module = 2;
  std::uint32_t height = 80;
  bool hri = true;
  Align align = Align::Center;
  bool operator==(const BarcodeSpec&) const = default;
};

struct Block;

struct Column {
  std::optional<std::uint32_t> width;  // absent: shares the remaining width
  VAlign valign = VAlign::Top;
  std::vector<Block> blocks;
  bool operator==(const Column&) const = default;
};

struct EachSpec {
  std::string in;  // expression giving the list
  std::string as;  // name of the item
  std::vector<Block> blocks;
  std::optional<std::uint32_t> gap;  // absent: the template's gap
  bool operator==(const EachSpec&) const = default;
};

struct WhenSpec {
  std::string condition;  // the `if` expression
  std::vector<Block> blocks;
  std::vector<Block> otherwise;  // the `else` blocks
  bool operator==(const WhenSpec&) const = default;
};

// One layout block: a mapping with exactly one key naming its kind.
struct Block {
  struct Text {
    TextSpec spec;
    bool operator==(const Text&) const = default;
  };
  struct Banner {
    TextSpec spec;
    bool operator==(const Banner&) const = default;
  };
  struct Badge {
    TextSpec spec;
    bool operator==(const Badge&) const = default;
  };
  struct Kv {
    KvSpec spec;
    bool operator==(const Kv&) const = default;
  };
  struct Columns {
    std::vector<Column> columns;
    bool operator==(const Columns&) const = default;
  };
  struct Rule {
    RuleStyle style = RuleStyle::Solid;
    bool operator==(const Rule&) const = default;
  };
  struct Image {
    ImageSpec spec;
    bool operator==(const Image&) const = default;
  };
  struct Qr {
    QrSpec spec;
    bool operator==(const Qr&) const = default;
  };
  struct Barcode {
    BarcodeSpec spec;
    bool operator==(const Barcode&) const = default;
  };
  struct Signature {
    TextSpec spec;
    bool operator==(const Signature&) const = default;
  };
  struct Space {
    std::uint32_t rows = 0;
    bool operator==(const Space&) const = default;
  };
  struct Each {
    EachSpec spec;
    bool operator==(const Each&) const = default;
  };
  struct When {
    WhenSpec spec;
    bool operator==(const When&) const = default;
  };

  // Alternatives in the kinds' fixed order (`kind_name` follows it).
  using Kind = std::variant<Text, Banner, Badge, Kv, Columns, Rule, Image, Qr, Barcode, Signature,
                            Space, Each, When>;
  Kind kind;

  // The key that names this block's kind ("text", "banner", ...).
  std::string_view kind_name() const;
  bool operator==(const Block&) const = default;
};

// Why a document was refused. `message()` is the text shown to people.
struct TemplateParseError {
  std::string problem;   // e.g. "missing field `id`"
  std::size_t line = 1;  // 1-based position of the problem in the document
  std::size_t column = 1;

  // problem + " at line L column C"
  std::string message() const;
  bool operator==(const TemplateParseError&) const = default;
};

// A parsed template document. A plain immutable value: safe to read from any
// number of threads at once.
struct Template {
  std::string id;
  std::uint32_t version = 1;
  std::string description;
  std::optional<std::uint32_t> width;
  std::uint32_t margin = 8;
  std::uint32_t gap = 6;
  std::optional<Cut> cut;
  std::vector<std::string> required;          // field paths such as "cabinet.id"
  std::map<std::string, std::string> assets;  // asset name -> file name, byte-wise order
  nlohmann::json sample;                      // null when absent
  std::vector<Block> blocks;

  // Parses a whole document; the first problem rejects it.
  static std::expected<Template, TemplateParseError> parse(std::string_view text);

  bool operator==(const Template&) const = default;
};

std::string_view to_string(Align value);
std::string_view to_string(Font value);
std::string_view to_string(VAlign value);
std::string_view to_string(RuleStyle value);
std::string_view to_string(ImageMode value);
std::string_view to_string(EccLevel value);
std::string_view to_string(BarcodeType value);

}  // namespace tp
