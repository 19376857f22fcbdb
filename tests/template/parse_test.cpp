/*
 * Exercises Template::parse on YAML text. It covers the defaults of a minimal document, every
 * top-level field, each block kind in its short and long forms, how plain and quoted scalars
 * resolve, and how the sample turns into JSON. A table of rejected documents pins the exact
 * problem, line and column of each error. The last tests cover the bounds on nesting depth and
 * alias expansion. Helpers wrap one block into a minimal document and pull it back out, failing
 * the test instead of crashing when the shape is wrong.
 */
#include "template/template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tp {
namespace {

// On an error, records a non-fatal failure with the parser's message and returns a default
// Template, so the rest of the test still runs and reports mismatches against empty fields instead
// of dereferencing an error.
Template parse_ok(std::string_view text) {
  auto parsed = Template::parse(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : Template{};
}

// A document whose `blocks` holds the one block given (indented under "- ").
std::string with_block(std::string_view block) {
  // The block key sits four spaces in, so a block scalar or nested list passed here must be
  // indented deeper, as the six spaces in TextForms and KvForms are.
  return "id: t\nblocks:\n  - " + std::string(block) + "\n";
}

template <typename T>
const T& only_block(const Template& t) {
  // A static default returned on a mismatch, so the caller gets a valid reference and can keep
  // checking fields after ADD_FAILURE.
  static const T kEmpty{};
  if (t.blocks.size() != 1 || !std::holds_alternative<T>(t.blocks[0].kind)) {
    ADD_FAILURE() << "expected a single block of the requested kind";
    return kEmpty;
  }
  // The reference points into t.blocks and stays valid only while t lives, which is why the
  // overload for temporaries is deleted.
  return std::get<T>(t.blocks[0].kind);
}
// The block lives in the template: a temporary one would leave it dangling.
template <typename T>
const T& only_block(const Template&&) = delete;

// Only `id` and `blocks` are given. Version defaults to 1, margin to 8 and gap to 6. Width and cut
// stay unset, and the sample is JSON null rather than an empty object.
TEST(TemplateParse, MinimalDocumentTakesEveryDefault) {
  Template t = parse_ok("id: receipt\nblocks: []\n");
  EXPECT_EQ(t.id, "receipt");
  EXPECT_EQ(t.version, 1u);
  EXPECT_EQ(t.description, "");
  EXPECT_EQ(t.width, std::nullopt);
  EXPECT_EQ(t.margin, 8u);
  EXPECT_EQ(t.gap, 6u);
  EXPECT_EQ(t.cut, std::nullopt);
  EXPECT_TRUE(t.required.empty());
  EXPECT_TRUE(t.assets.empty());
  EXPECT_TRUE(t.sample.is_null());
  EXPECT_TRUE(t.blocks.empty());
}

TEST(TemplateParse, EveryTopLevelField) {
  Template t = parse_ok(R"(id: r
version: 3
description: Recibo
width: 384
margin: 0
gap: 10
cut: full
required: [a, b.c]
assets: {z: z.png, a: "a.png"}
sample: {k: 1}
blocks: []
)");
  EXPECT_EQ(t.version, 3u);
  EXPECT_EQ(t.description, "Recibo");
  EXPECT_EQ(t.width, 384u);
  EXPECT_EQ(t.margin, 0u);
  EXPECT_EQ(t.gap, 10u);
  EXPECT_EQ(t.cut, Cut::Full);
  EXPECT_EQ(t.required, (std::vector<std::string>{"a", "b.c"}));
  // The assets map comes out ordered by key, whatever the document order, and plain and quoted
  // file names give the same strings.
  EXPECT_EQ(t.assets, (std::map<std::string, std::string>{{"a", "a.png"}, {"z", "z.png"}}));
  EXPECT_EQ(t.sample, nlohmann::json({{"k", 1}}));
  // Null in an optional field means absent.
  EXPECT_EQ(parse_ok("id: r\nwidth:\ncut: ~\nblocks: []\n").cut, std::nullopt);
  EXPECT_EQ(parse_ok("id: r\ncut: none\nblocks: []\n").cut, Cut::None);
}

TEST(TemplateParse, BlockKindsWithTheirDefaults) {
  // One block of each kind in its shortest accepted form: a bare string for the text kinds, a list
  // for kv and columns, a word for rule, a number for space and mappings for the rest.
  Template t = parse_ok(R"(id: t
blocks:
  - text: hola
  - banner: "TÍTULO"
  - badge: {value: "VENCIDO"}
  - kv: [["a", "b"]]
  - columns: []
  - rule: dashed
  - image: {asset: logo}
  - qr: {value: q}
  - barcode: {value: "B-1"}
  - signature: Firma
  - space: 10
  - each: {in: items, as: it, blocks: []}
  - when: {if: x, blocks: []}
)");
  ASSERT_EQ(t.blocks.size(), 13u);
  const char* names[] = {"text", "banner",  "badge",     "kv",    "columns", "rule", "image",
                         "qr",   "barcode", "signature", "space", "each",    "when"};
  for (std::size_t i = 0; i < 13; ++i) {
    // The variant index must equal the position in this list, so the alternatives of Block::kind
    // are declared in this order; reordering them breaks this check and the names.
    EXPECT_EQ(t.blocks[i].kind.index(), i);
    EXPECT_EQ(t.blocks[i].kind_name(), names[i]);
  }
  // A bare string and a TextSpec built from the same string compare equal.
  EXPECT_EQ(std::get<Block::Text>(t.blocks[0].kind).spec, TextSpec{"hola"});
  EXPECT_EQ(std::get<Block::Banner>(t.blocks[1].kind).spec.value(), "TÍTULO");
  EXPECT_EQ(std::get<Block::Badge>(t.blocks[2].kind).spec, TextSpec{TextStyle{.value = "VENCIDO"}});
  EXPECT_EQ(std::get<Block::Rule>(t.blocks[5].kind).style, RuleStyle::Dashed);
  // Only `asset` was given: the image is centred in auto mode, is not optional and has no
  // fallback.
  EXPECT_EQ(std::get<Block::Image>(t.blocks[6].kind).spec, (ImageSpec{.asset = "logo",
                                                                      .width = std::nullopt,
                                                                      .align = Align::Center,
                                                                      .mode = ImageMode::Auto,
                                                                      .optional = false,
                                                                      .fallback = std::nullopt}));
  // The QR defaults are module 6 and error correction level M; the barcode defaults are Code 128,
  // module 2, height 80 and printed human-readable text.
  EXPECT_EQ(std::get<Block::Qr>(t.blocks[7].kind).spec,
            (QrSpec{.value = "q", .module = 6, .ecc = EccLevel::M, .align = Align::Center}));
  EXPECT_EQ(std::get<Block::Barcode>(t.blocks[8].kind).spec,
            (BarcodeSpec{.value = "B-1",
                         .type = BarcodeType::Code128,
                         .module = 2,
                         .height = 80,
                         .hri = true,
                         .align = Align::Center}));
  EXPECT_EQ(std::get<Block::Signature>(t.blocks[9].kind).spec.value(), "Firma");
  EXPECT_EQ(std::get<Block::Space>(t.blocks[10].kind).rows, 10u);
  // An `each` with no gap leaves it unset rather than copying the template's gap.
  EXPECT_EQ(std::get<Block::Each>(t.blocks[11].kind).spec,
            (EachSpec{.in = "items", .as = "it", .blocks = {}, .gap = std::nullopt}));
  EXPECT_EQ(std::get<Block::When>(t.blocks[12].kind).spec,
            (WhenSpec{.condition = "x", .blocks = {}, .otherwise = {}}));
}

TEST(TemplateParse, TextForms) {
  // The bare form keeps its form and has every style default.
  Template banner = parse_ok(with_block("banner: PÁGINA"));
  // The bare form reports plain(), and style() fills every style field with its default around the
  // value.
  const auto& plain = only_block<Block::Banner>(banner);
  EXPECT_TRUE(plain.spec.plain());
  EXPECT_EQ(plain.spec.style(), TextStyle{.value = "PÁGINA"});

  Template text = parse_ok(with_block(
      R"(text: {value: "{{ x }}", size: 40, bold: true, align: right, font: mono, when: "x"})"));
  const auto& styled = only_block<Block::Text>(text);
  // The mapping form is not plain, even though it carries the same kind of value.
  EXPECT_FALSE(styled.spec.plain());
  EXPECT_EQ(styled.spec.style(), (TextStyle{.value = "{{ x }}",
                                            .size = 40,
                                            .bold = true,
                                            .align = Align::Right,
                                            .font = Font::Mono,
                                            .when = "x"}));

  // Block scalars are texts, with their line feeds.
  Template block_scalar = parse_ok(with_block("text: |\n      a\n      b"));
  // The literal `|` style keeps a single final line feed, so two content lines give "a\nb\n".
  const auto& literal = only_block<Block::Text>(block_scalar);
  EXPECT_EQ(literal.spec.value(), "a\nb\n");
}

TEST(TemplateParse, KvForms) {
  // A row is either a two-item list, which becomes a Pair, or a mapping with label, value and an
  // optional `when`, which becomes a Full. Unknown keys in a row mapping such as `extra` are
  // ignored, unlike in text mappings.
  Template list = parse_ok(with_block(
      R"(kv:
      - ["Fecha", "{{ d }}"]
      - {label: Nota, value: "{{ n }}", when: n, extra: ignored})"));
  const auto& rows = only_block<Block::Kv>(list);
  ASSERT_EQ(rows.spec.rows().size(), 2u);
  EXPECT_EQ(rows.spec.rows()[0], (KvRow{KvRow::Pair{"Fecha", "{{ d }}"}}));
  EXPECT_EQ(rows.spec.rows()[1], (KvRow{KvRow::Full{"Nota", "{{ n }}", "n"}}));
  EXPECT_EQ(rows.spec.rows()[1].when(), "n");
  // Only the Full form carries a condition; a Pair row reports none.
  EXPECT_EQ(rows.spec.rows()[0].when(), std::nullopt);
  EXPECT_EQ(rows.spec.label_width(), std::nullopt);
  EXPECT_EQ(rows.spec.size(), std::nullopt);

  Template mapping =
      parse_ok(with_block("kv: {label_width: 90, size: 18, other: 1, rows: [[a, b]]}"));
  const auto& styled = only_block<Block::Kv>(mapping);
  EXPECT_TRUE(std::holds_alternative<KvSpec::Styled>(styled.spec.form));
  EXPECT_EQ(styled.spec.label_width(), 90u);
  EXPECT_EQ(styled.spec.size(), 18u);
  EXPECT_EQ(styled.spec.rows().size(), 1u);
}

TEST(TemplateParse, NestedBlocks) {
  // Flow and block styles mixed at several depths: columns holding a QR, and an `each` holding a
  // `when` with an `else` branch.
  Template t = parse_ok(R"(id: t
blocks:
  - columns:
      - width: 200
        valign: middle
        blocks: [ { qr: { value: "v", module: 7, ecc: H, align: left } } ]
      - { blocks: [ { text: a } ] }
  - each:
      in: items
      as: it
      gap: 14
      blocks:
        - when:
            if: "it.x"
            blocks: [ { badge: "A" } ]
            else:
              - image: { asset: l, width: 130, align: left, mode: dither, optional: true, fallback: "{{ n }}" }
)");
  ASSERT_EQ(t.blocks.size(), 2u);
  const auto& columns = std::get<Block::Columns>(t.blocks[0].kind).columns;
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].width, 200u);
  EXPECT_EQ(columns[0].valign, VAlign::Middle);
  EXPECT_EQ(std::get<Block::Qr>(columns[0].blocks.at(0).kind).spec,
            (QrSpec{.value = "v", .module = 7, .ecc = EccLevel::H, .align = Align::Left}));
  // A column without width or valign gets no width and top alignment.
  EXPECT_EQ(columns[1].width, std::nullopt);
  EXPECT_EQ(columns[1].valign, VAlign::Top);

  const auto& each = std::get<Block::Each>(t.blocks[1].kind).spec;
  EXPECT_EQ(each.gap, 14u);
  const auto& when = std::get<Block::When>(each.blocks.at(0).kind).spec;
  EXPECT_EQ(when.condition, "it.x");
  EXPECT_EQ(std::get<Block::Badge>(when.blocks.at(0).kind).spec, TextSpec{"A"});
  // A fallback given as a bare string becomes a plain TextSpec, the same as a bare text block.
  EXPECT_EQ(std::get<Block::Image>(when.otherwise.at(0).kind).spec,
            (ImageSpec{.asset = "l",
                       .width = 130,
                       .align = Align::Left,
                       .mode = ImageMode::Dither,
                       .optional = true,
                       .fallback = TextSpec{"{{ n }}"}}));
}

// Plain scalars follow the YAML 1.2 core schema; quoted ones are always text.
TEST(TemplateParse, ScalarResolutionInTypedFields) {
  struct Case {
    std::string margin;
    std::uint32_t expected;
  };
  // Worked cases: hex 0x10 is 16 and octal 0o17 is 15; a leading plus is allowed; 007 is decimal
  // 7, not octal; -0 fits a u32 as 0; and 4294967295, the largest u32, is accepted.
  for (const auto& c : std::vector<Case>{{"0x10", 16},
                                         {"0o17", 15},
                                         {"+5", 5},
                                         {"007", 7},
                                         {"-0", 0},
                                         {"4294967295", 4294967295u}}) {
    EXPECT_EQ(parse_ok("id: t\nmargin: " + c.margin + "\nblocks: []\n").margin, c.expected)
        << c.margin;
  }
  // The three spellings per value are the only forms this test accepts as booleans; yes, on and
  // the like stay text.
  for (const char* spelling : {"true", "True", "TRUE"}) {
    auto t = parse_ok(with_block(std::string("barcode: {value: v, hri: ") + spelling + "}"));
    EXPECT_TRUE(only_block<Block::Barcode>(t).spec.hri) << spelling;
  }
  for (const char* spelling : {"false", "False", "FALSE"}) {
    auto t = parse_ok(with_block(std::string("barcode: {value: v, hri: ") + spelling + "}"));
    EXPECT_FALSE(only_block<Block::Barcode>(t).spec.hri) << spelling;
  }
  // Texts that only look like other types once quoted, and plain words.
  EXPECT_EQ(parse_ok("id: \"123\"\nblocks: []\n").id, "123");
  EXPECT_EQ(parse_ok("id: 'null'\nblocks: []\n").id, "null");
  EXPECT_EQ(parse_ok("id: yes\nblocks: []\n").id, "yes");
  EXPECT_EQ(parse_ok("id: 1.2.3\nblocks: []\n").id, "1.2.3");
  // The explicit !!str tag turns a plain 5 into text, where an untagged 5 is rejected as an
  // integer.
  EXPECT_EQ(parse_ok("id: !!str 5\nblocks: []\n").id, "5");
  EXPECT_EQ(parse_ok("id: \"\"\nblocks: []\n").id, "");
}

// The sample is free-form: each scalar resolves by the same core schema, and mappings and lists
// become JSON objects and arrays at any depth.
TEST(TemplateParse, SampleBecomesJson) {
  Template t = parse_ok(R"(id: t
sample:
  n: [~, null, Null, NULL, ]
  b: [true, False, TRUE]
  i: [0, -7, 0x1F, 0o10, 18446744073709551615, "42"]
  f: [1.5, -.5, 2e3, 1., .inf]
  s: [yes, on, "true", 2026-09-30, '', 4.581.227]
  empty:
  nested: {a: {b: [1, {c: d}]}}
  5: int key
blocks: []
)");
  // Worked cases: the null list has four entries because the trailing comma adds no fifth. 0x1F
  // becomes 31 and 0o10 becomes 8, and the largest u64 still fits. 1. and -.5 are floats. The date
  // stays text, `empty:` becomes null, and the integer key 5 becomes the string "5".
  nlohmann::json expected = {
      {"n", {nullptr, nullptr, nullptr, nullptr}},
      {"b", {true, false, true}},
      {"i", {0, -7, 31, 8, 18446744073709551615ULL, "42"}},
      {"f", {1.5, -0.5, 2000.0, 1.0, std::numeric_limits<double>::infinity()}},
      {"s", {"yes", "on", "true", "2026-09-30", "", "4.581.227"}},
      {"empty", nullptr},
      {"nested", {{"a", {{"b", {1, {{"c", "d"}}}}}}}},
      {"5", "int key"},
  };
  EXPECT_EQ(t.sample, expected);
  // nlohmann::json keeps negative integers signed and stores non-negative ones as unsigned, and
  // these checks pin that distinction.
  EXPECT_TRUE(t.sample["i"][1].is_number_integer());
  EXPECT_TRUE(t.sample["i"][0].is_number_unsigned());
  EXPECT_TRUE(t.sample["f"][3].is_number_float());
}

// One rejected document, with the expected problem text and the 1-based line and column of the
// error; name is the gtest case name.
struct ErrorCase {
  const char* name;
  std::string document;
  std::string problem;
  std::size_t line;
  std::size_t column;
};

class TemplateParseErrors : public testing::TestWithParam<ErrorCase> {};

// The problem and the position are compared separately; message() joins them as
// MessageCarriesThePosition shows.
TEST_P(TemplateParseErrors, ReportsProblemAndPosition) {
  const ErrorCase& c = GetParam();
  auto parsed = Template::parse(c.document);
  ASSERT_FALSE(parsed.has_value()) << c.document;
  EXPECT_EQ(parsed.error().problem, c.problem);
  EXPECT_EQ(parsed.error().line, c.line);
  EXPECT_EQ(parsed.error().column, c.column);
}

// The field names in the order the parser lists them; adding or reordering a top-level field
// changes every message that uses this.
const std::string kTopLevel =
    "`id`, `version`, `description`, `width`, `margin`, `gap`, `cut`, `required`, `assets`, "
    "`sample`, `blocks`";
// Same for block kinds, in the order BlockKindsWithTheirDefaults checks.
const std::string kKinds =
    "`text`, `banner`, `badge`, `kv`, `columns`, `rule`, `image`, `qr`, `barcode`, `signature`, "
    "`space`, `each`, `when`";

// Missing fields are reported at 1:1, and a duplicate key is reported at its second occurrence.
// Otherwise the column points at the offending value: in "version: -1" the dash is column 10,
// after nine characters of key, colon and space. 4294967296 is one past the largest u32, and a
// whole float such as 6.0 is still refused. Text forms that match no variant get one generic
// untagged-enum message. Each case is named by its name field, which must therefore be unique and
// a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateParseErrors,
    testing::Values(
        // Structure of the document.
        ErrorCase{"missing_id", "blocks: []\n", "missing field `id`", 1, 1},
        ErrorCase{"missing_blocks", "id: t\nversion: 2\n", "missing field `blocks`", 1, 1},
        ErrorCase{"unknown_top_level", "id: t\nblocks: []\ncolour: red\n",
                  "unknown field `colour`, expected one of " + kTopLevel, 3, 1},
        ErrorCase{"duplicate_top_level", "id: t\nblocks: []\nid: u\n", "duplicate field `id`", 3,
                  1},
        ErrorCase{"not_a_mapping", "- id: t\n", "invalid type: sequence, expected struct Template",
                  1, 1},
        ErrorCase{"scalar_document", "hello\n",
                  "invalid type: string \"hello\", expected struct Template", 1, 1},
        ErrorCase{"empty_document", "# nothing\n",
                  "invalid type: unit value, expected struct Template", 1, 1},
        ErrorCase{"two_documents", "id: t\nblocks: []\n---\nid: u\nblocks: []\n",
                  "more than one YAML document", 4, 1},
        ErrorCase{"yaml_syntax", "id: t\nblocks: [\n", "end of sequence flow not found", 3, 1},
        ErrorCase{"top_level_comma", ", id: t\nblocks: []\n", "illegal flow entry", 1, 1},
        // Typed fields.
        ErrorCase{"id_integer", "id: 123\nblocks: []\n",
                  "invalid type: integer `123`, expected a string", 1, 5},
        ErrorCase{"id_null", "id:\nblocks: []\n", "invalid type: unit value, expected a string", 1,
                  1},
        ErrorCase{"version_negative", "id: t\nversion: -1\nblocks: []\n",
                  "invalid value: integer `-1`, expected u32", 2, 10},
        ErrorCase{"width_too_large", "id: t\nwidth: 4294967296\nblocks: []\n",
                  "invalid value: integer `4294967296`, expected u32", 2, 8},
        ErrorCase{"margin_quoted", "id: t\nmargin: \"8\"\nblocks: []\n",
                  "invalid type: string \"8\", expected u32", 2, 9},
        ErrorCase{"gap_float", "id: t\ngap: 1.5\nblocks: []\n",
                  "invalid type: floating point `1.5`, expected u32", 2, 6},
        ErrorCase{"gap_whole_float", "id: t\ngap: 6.0\nblocks: []\n",
                  "invalid type: floating point `6.0`, expected u32", 2, 6},
        ErrorCase{"cut_unknown", "id: t\ncut: half\nblocks: []\n",
                  "unknown variant `half`, expected one of `partial`, `full`, `none`", 2, 6},
        ErrorCase{"required_item", "id: t\nrequired: [a, 5]\nblocks: []\n",
                  "invalid type: integer `5`, expected a string", 2, 15},
        ErrorCase{"required_null", "id: t\nrequired:\nblocks: []\n",
                  "invalid type: unit value, expected a sequence", 2, 1},
        ErrorCase{"assets_list", "id: t\nassets: [a]\nblocks: []\n",
                  "invalid type: sequence, expected a map", 2, 9},
        ErrorCase{"assets_duplicate", "id: t\nassets: {a: x.png, a: y.png}\nblocks: []\n",
                  "duplicate entry with key \"a\"", 2, 20},
        ErrorCase{"sample_duplicate", "id: t\nsample:\n  a: 1\n  b: {c: 1, c: 2}\nblocks: []\n",
                  "duplicate entry with key \"c\"", 4, 13},
        ErrorCase{"blocks_mapping", "id: t\nblocks: {text: a}\n",
                  "invalid type: map, expected a sequence", 2, 9},
        // Blocks.
        ErrorCase{"unknown_kind", "id: t\nblocks:\n  - para: x\n",
                  "unknown variant `para`, expected one of " + kKinds, 3, 5},
        ErrorCase{"two_keys", "id: t\nblocks:\n  - {text: a, space: 2}\n",
                  "invalid length 2, expected map containing 1 entry", 3, 5},
        ErrorCase{"empty_block", "id: t\nblocks:\n  - {}\n",
                  "invalid length 0, expected map containing 1 entry", 3, 5},
        ErrorCase{"bare_word", "id: t\nblocks:\n  - rule\n",
                  "invalid type: string \"rule\", expected enum Block", 3, 5},
        ErrorCase{"negative_space", "id: t\nblocks:\n  - space: -5\n",
                  "invalid value: integer `-5`, expected u32", 3, 12},
        ErrorCase{"rule_unknown", "id: t\nblocks:\n  - rule: dotted\n",
                  "unknown variant `dotted`, expected `solid` or `dashed`", 3, 11},
        ErrorCase{"rule_empty", "id: t\nblocks:\n  - rule:\n",
                  "invalid type: unit value, expected enum RuleStyle", 3, 5},
        ErrorCase{"text_number", "id: t\nblocks:\n  - text: 5\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 11},
        ErrorCase{"banner_unknown_key", "id: t\nblocks:\n  - banner: {value: a, colour: red}\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 13},
        ErrorCase{"badge_without_value", "id: t\nblocks:\n  - badge: {bold: true}\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 12},
        ErrorCase{"signature_list", "id: t\nblocks:\n  - signature: [a]\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 16},
        ErrorCase{"text_font_unknown", "id: t\nblocks:\n  - text: {value: a, font: serif}\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 11},
        ErrorCase{"align_number", "id: t\nblocks:\n  - qr: {value: a, align: 5}\n",
                  "unknown variant `5`, expected one of `left`, `center`, `right`", 3, 27},
        ErrorCase{"kv_text", "id: t\nblocks:\n  - kv: rows\n",
                  "data did not match any variant of untagged enum KvSpec", 3, 9},
        ErrorCase{"kv_row_without_value", "id: t\nblocks:\n  - kv:\n    - {label: a}\n",
                  "data did not match any variant of untagged enum KvRow", 4, 7},
        ErrorCase{"kv_row_three_items", "id: t\nblocks:\n  - kv:\n    - [a, b]\n    - [a, b, c]\n",
                  "data did not match any variant of untagged enum KvRow", 5, 7},
        ErrorCase{"kv_row_number", "id: t\nblocks:\n  - kv: {rows: [[a, 5]]}\n",
                  "data did not match any variant of untagged enum KvRow", 3, 17},
        ErrorCase{"kv_without_rows", "id: t\nblocks:\n  - kv: {label_width: 90}\n",
                  "missing field `rows`", 3, 9},
        ErrorCase{"kv_label_width", "id: t\nblocks:\n  - kv: {rows: [], label_width: wide}\n",
                  "invalid type: string \"wide\", expected u32", 3, 33},
        ErrorCase{"columns_item", "id: t\nblocks:\n  - columns: [a]\n",
                  "invalid type: string \"a\", expected struct Column", 3, 15},
        ErrorCase{"column_unknown",
                  "id: t\nblocks:\n  - columns:\n      - {blocks: [], align: left}\n",
                  "unknown field `align`, expected one of `width`, `valign`, `blocks`", 4, 22},
        ErrorCase{"column_without_blocks", "id: t\nblocks:\n  - columns:\n      - width: 10\n",
                  "missing field `blocks`", 4, 9},
        ErrorCase{"valign_unknown", "id: t\nblocks:\n  - columns: [{blocks: [], valign: center}]\n",
                  "unknown variant `center`, expected one of `top`, `middle`, `bottom`", 3, 36},
        ErrorCase{"image_text", "id: t\nblocks:\n  - image: logo\n",
                  "invalid type: string \"logo\", expected struct ImageSpec", 3, 12},
        ErrorCase{"image_without_asset", "id: t\nblocks:\n  - image: {width: 10}\n",
                  "missing field `asset`", 3, 12},
        ErrorCase{"image_unknown", "id: t\nblocks:\n  - image: {asset: a, height: 3}\n",
                  "unknown field `height`, expected one of `asset`, `width`, `align`, `mode`, "
                  "`optional`, `fallback`",
                  3, 23},
        ErrorCase{"image_optional_text", "id: t\nblocks:\n  - image: {asset: a, optional: yes}\n",
                  "invalid type: string \"yes\", expected a boolean", 3, 33},
        ErrorCase{"image_mode", "id: t\nblocks:\n  - image: {asset: a, mode: gray}\n",
                  "unknown variant `gray`, expected one of `auto`, `silhouette`, `threshold`, "
                  "`dither`",
                  3, 29},
        ErrorCase{"image_fallback", "id: t\nblocks:\n  - image: {asset: a, fallback: {size: 3}}\n",
                  "data did not match any variant of untagged enum TextSpec", 3, 33},
        ErrorCase{"qr_lower_case_ecc", "id: t\nblocks:\n  - qr: {value: a, ecc: m}\n",
                  "unknown variant `m`, expected one of `L`, `M`, `Q`, `H`", 3, 25},
        ErrorCase{"qr_without_value", "id: t\nblocks:\n  - qr: {module: 3}\n",
                  "missing field `value`", 3, 9},
        ErrorCase{"qr_unknown", "id: t\nblocks:\n  - qr: {value: a, size: 3}\n",
                  "unknown field `size`, expected one of `value`, `module`, `ecc`, `align`", 3, 20},
        ErrorCase{"barcode_type", "id: t\nblocks:\n  - barcode: {value: a, type: ean13}\n",
                  "unknown variant `ean13`, expected `code128`", 3, 31},
        ErrorCase{"barcode_height", "id: t\nblocks:\n  - barcode: {value: a, height: -80}\n",
                  "invalid value: integer `-80`, expected u32", 3, 33},
        ErrorCase{"barcode_unknown", "id: t\nblocks:\n  - barcode: {value: a, ecc: M}\n",
                  "unknown field `ecc`, expected one of `value`, `type`, `module`, `height`, "
                  "`hri`, `align`",
                  3, 25},
        ErrorCase{"each_without_as", "id: t\nblocks:\n  - each: {in: items, blocks: []}\n",
                  "missing field `as`", 3, 11},
        ErrorCase{"each_list", "id: t\nblocks:\n  - each: []\n",
                  "invalid type: sequence, expected struct EachSpec", 3, 11},
        ErrorCase{"each_unknown",
                  "id: t\nblocks:\n  - each: {in: a, as: b, blocks: [], else: []}\n",
                  "unknown field `else`, expected one of `in`, `as`, `blocks`, `gap`", 3, 38},
        ErrorCase{"when_without_if", "id: t\nblocks:\n  - when: {blocks: []}\n",
                  "missing field `if`", 3, 11},
        ErrorCase{"when_unknown", "id: t\nblocks:\n  - when: {if: a, blocks: [], then: []}\n",
                  "unknown field `then`, expected one of `if`, `blocks`, `else`", 3, 31},
        ErrorCase{"when_else_null", "id: t\nblocks:\n  - when: {if: a, blocks: [], else: }\n",
                  "invalid type: unit value, expected a sequence", 3, 31},
        ErrorCase{"duplicate_in_block", "id: t\nblocks:\n  - qr: {value: a, value: b}\n",
                  "duplicate field `value`", 3, 20},
        // The first problem deep inside nested blocks, with its own position.
        ErrorCase{"nested", R"(id: t
blocks:
  - each:
      in: items
      as: it
      blocks:
        - columns:
            - blocks:
                - when:
                    if: x
                    blocks:
                      - rule: wavy
)",
                  "unknown variant `wavy`, expected `solid` or `dashed`", 12, 31}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

// message() appends " at line L column C" to the problem; here the dash of -1 sits at column 12.
TEST(TemplateParse, MessageCarriesThePosition) {
  auto parsed = Template::parse("id: t\nblocks:\n  - space: -1\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(),
            "invalid value: integer `-1`, expected u32 at line 3 column 12");
}

TEST(TemplateParse, DeepNestingIsRefusedNotCrashed) {
  // 5000 nested flow sequences; the parser must refuse them with an error instead of recursing
  // until the stack runs out.
  std::string deep = "id: t\nblocks: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto parsed = Template::parse(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().problem, "nesting too deep");
}

// yaml-cpp shares aliased nodes: a few lines can stand for 10^8 values, or
// for a value that contains itself. Both are refused before anything walks them.
TEST(TemplateParse, AliasesThatExpandWithoutBoundAreRefused) {
  // a holds 10 scalars and each following level lists ten aliases of the one before, so d already
  // expands to 10^4 values and h to 10^8, far past the bound of 1000000.
  std::string bomb = "id: t\nsample:\n  a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    const char previous = static_cast<char>(level - 1);
    bomb += std::string("  ") + level + ": &" + level + " [";
    for (int i = 0; i < 10; ++i)
      bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
  }
  bomb += "blocks: []\n";
  auto big = Template::parse(bomb);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().problem,
            "the document has more than 1000000 values with its aliases expanded");

  // A sequence that aliases itself and a block list reached again through a `when` both expand
  // without end; both are reported through the depth bound of 500, not the count bound.
  for (const char* text : {"id: t\nsample: &s [1, *s]\nblocks: []\n",
                           "id: t\nblocks: &b [{when: {if: x, blocks: *b}}]\n"}) {
    auto cyclic = Template::parse(text);
    ASSERT_FALSE(cyclic.has_value()) << text;
    EXPECT_EQ(cyclic.error().problem,
              "the document nests deeper than 500 levels with its aliases expanded")
        << text;
  }

  // Aliases within the bounds are expanded as usual.
  auto shared = Template::parse("id: t\nsample: {a: &v [1, 2], b: *v}\nblocks: []\n");
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(shared->sample["b"], nlohmann::json::array({1, 2}));
}

}  // namespace
}  // namespace tp
