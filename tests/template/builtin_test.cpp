/*
 * Checks the two templates built into the program: their order, their exact bytes, their parsed
 * structure and sample data, and that the template store loads them without warnings. The byte
 * check hashes each document through digest, so any edit to a shipped template, even to whitespace
 * or a comment, fails here until its size, hash and line count are updated together. The parse
 * test calls Template::parse directly on the embedded text. The load test goes through
 * TemplateStore::load and compares a loaded asset with the embedded logo.png.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "assets/assets.hpp"
#include "template/siphash.hpp"
#include "template/store.hpp"

namespace tp {
namespace {

using testing::ElementsAre;

// Uses a default-constructed SipHasher13, so the expected hashes below hold only for the key that
// constructor sets.
std::uint64_t digest(std::string_view text) {
  SipHasher13 hasher;
  hasher.write(text);
  return hasher.finish();
}

TEST(BuiltinTemplates, EmbeddedInOrderWithTheirExactBytes) {
  const auto& docs = Builtins::embedded().templates;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].id, "test-page");
  EXPECT_EQ(docs[1].id, "dispense-receipt");
  // Pins every byte of the shipped documents (comments and UTF-8 included).
  EXPECT_EQ(docs[0].text.size(), 1689u);
  // The size and the hash go together: a changed length shows up as a readable size mismatch, and
  // the hash catches same-length edits.
  EXPECT_EQ(digest(docs[0].text), 0xeab46afa11388dbcULL);
  EXPECT_EQ(docs[1].text.size(), 4788u);
  EXPECT_EQ(digest(docs[1].text), 0x7dba17583f0e25f2ULL);
  for (const auto& doc : docs) {
    // Each document must end with one of three known last lines and a single line feed; the next
    // check rules out a trailing blank line.
    EXPECT_TRUE(doc.text.ends_with("}\n") || doc.text.ends_with("solid\n") ||
                doc.text.ends_with("10\n"));
    EXPECT_FALSE(doc.text.ends_with("\n\n"));
  }
  // With no trailing blank line, these counts equal the number of lines in each document.
  EXPECT_EQ(std::ranges::count(docs[0].text, '\n'), 44);
  EXPECT_EQ(std::ranges::count(docs[1].text, '\n'), 92);
}

TEST(BuiltinTemplates, Parse) {
  auto page = Template::parse(Builtins::embedded().templates[0].text);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->required, std::vector<std::string>{"printer_id"});
  EXPECT_EQ(page->assets, (std::map<std::string, std::string>{{"movri_logo", "movri-logo.png"}}));
  EXPECT_EQ(page->sample["usb"], "0fe6:811e");
  EXPECT_EQ(page->sample["width_dots"], 576);
  EXPECT_EQ(page->sample["service_version"], "0.1.0");
  std::vector<std::string_view> kinds;
  for (const auto& block : page->blocks)
    kinds.push_back(block.kind_name());
  // Top-level blocks in document order, so inserting, removing or reordering a block in the
  // shipped test page fails here.
  EXPECT_THAT(kinds, ElementsAre("image", "banner", "kv", "rule", "text", "text", "text", "columns",
                                 "barcode", "rule"));
  EXPECT_EQ(std::get<Block::Image>(page->blocks[0].kind).spec.width, 260u);

  auto receipt = Template::parse(Builtins::embedded().templates[1].text);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->required, (std::vector<std::string>{"event_id", "timestamp", "cabinet.id",
                                                         "user.name", "items"}));
  EXPECT_EQ(receipt->blocks.size(), 15u);
  // Four sample items whose qty values add up to 7.
  const auto& items = receipt->sample["items"];
  ASSERT_EQ(items.size(), 4u);
  int quantity = 0;
  for (const auto& item : items)
    quantity += item["qty"].get<int>();
  EXPECT_EQ(quantity, 7);
  EXPECT_EQ(receipt->sample["synced"], false);
  EXPECT_EQ(receipt->sample["patient_id"], "4.581.227");
  EXPECT_EQ(items[0]["gtin"], "00884521002312");
  const auto& logo = std::get<Block::Image>(receipt->blocks[0].kind).spec;
  EXPECT_EQ(logo.asset, "clinic_logo");
  // The receipt logo may be missing, in which case it is replaced by a centred bold text of size
  // 34 showing the clinic name.
  EXPECT_TRUE(logo.optional);
  EXPECT_EQ(
      logo.fallback->style(),
      (TextStyle{.value = "{{ clinic.name }}", .size = 34, .bold = true, .align = Align::Center}));
}

// Loading with the real embedded data needs the shipped logo.
TEST(BuiltinTemplates, LoadWithoutWarnings) {
  // Skips rather than fails when the build embeds no logo.png, because the load would then report
  // warnings.
  if (!assets::find("logo.png")) GTEST_SKIP() << "no logo.png embedded in this build";
  TemplateStore store = TemplateStore::load(std::nullopt);
  EXPECT_TRUE(store.warnings().empty());
  std::vector<std::string> ids;
  for (const auto& loaded : store.list())
    ids.push_back(loaded->document.id);
  // The expected order is the reverse of the embedded order checked above, so list() does not
  // follow embedding order.
  EXPECT_THAT(ids, ElementsAre("dispense-receipt", "test-page"));
  EXPECT_EQ(store.get("test-page")->assets.at("movri_logo")->size(),
            assets::find("logo.png")->size());
}

}  // namespace
}  // namespace tp
