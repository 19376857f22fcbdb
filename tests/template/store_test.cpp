/*
 * Tests the template store. TemplateStore::load lists bundled documents from a Builtins set and
 * adds local templates found in per-template folders of a directory. A local folder whose name
 * matches a template id replaces the bundled one, and a broken folder is skipped with a warning.
 * load_template_folder is checked for its error messages, for keeping asset names inside the
 * folder, and for using a logo file shipped in the folder over the built-in logo bytes.
 * template_hash is pinned to fixed values and shown to follow only document text and asset bytes.
 * newest_modification is checked to look two levels below a directory. Each test writes into its
 * own TempDir.
 */
#include "template/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include "support/temp_dir.hpp"

namespace tp {
namespace {

using tp::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Creates missing parent folders first and truncates, so rewriting the same path in a loop
// replaces its earlier contents instead of appending to them.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string bytes_of(const AssetBytes& bytes) {
  // A null AssetBytes prints as <null> instead of being dereferenced, so a missing asset shows up
  // as a readable mismatch.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<null>");
}

AssetBytes make_bytes(std::string_view text) {
  // Wraps the text in the same shared const byte vector type the store hands out, so tests can
  // compare pointers as well as contents.
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// The embedded documents with a stand-in logo, so these tests do not depend
// on the picture that ships.
const Builtins& test_builtins() {
  // Built once and returned by reference, so every call yields the same logo pointer; the pointer
  // comparisons against test_builtins().logo depend on that.
  static const Builtins builtins{Builtins::embedded().templates,
                                 make_bytes("\x89PNG built-in logo")};
  return builtins;
}

// Ids in the order list() returns them; every expectation below happens to be in alphabetical
// order, whichever source each template came from.
std::vector<std::string> ids(const TemplateStore& store) {
  std::vector<std::string> result;
  for (const auto& loaded : store.list())
    result.push_back(loaded->document.id);
  return result;
}

class TemplateStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  // Writes the document as <dir>/<folder>/template.yaml, the file name the store reads inside a
  // template folder, and returns that path so tests can build expected messages from it.
  fs::path add(const std::string& folder, std::string_view document) {
    fs::path yaml = dir() / folder / "template.yaml";
    write_file(yaml, document);
    return yaml;
  }

  TempDir tmp_;
};

TEST_F(TemplateStoreTest, BuiltinsAloneWithoutDirectory) {
  // Runs the same checks twice, once with no directory configured and once with a directory that
  // does not exist; both must leave only the bundled templates and no warning.
  for (const auto& templates_dir : {std::optional<fs::path>(), std::optional(dir() / "absent")}) {
    TemplateStore store = TemplateStore::load(templates_dir, test_builtins());
    EXPECT_THAT(ids(store), ElementsAre("dispense-receipt", "test-page"));
    EXPECT_TRUE(store.warnings().empty());
    auto page = store.get("test-page");
    ASSERT_TRUE(page);
    // Bundled templates have no file path and report bundled as their origin.
    EXPECT_EQ(page->path, std::nullopt);
    EXPECT_EQ(page->origin(), "bundled");
    // The logo is shared, not copied.
    ASSERT_EQ(page->assets.size(), 1u);
    // The asset map holds the very pointer from test_builtins(), for both bundled templates.
    EXPECT_EQ(page->assets.at("movri_logo"), test_builtins().logo);
    EXPECT_EQ(store.get("dispense-receipt")->assets.at("movri_logo"), test_builtins().logo);
    // Lookup is case-sensitive, and an unknown id gives a null pointer rather than an error.
    EXPECT_EQ(store.get("Test-page"), nullptr);
    EXPECT_EQ(store.get("nope"), nullptr);
  }
}

TEST_F(TemplateStoreTest, LocalFolderReplacesBuiltinAndAddsNewOnes) {
  // The folder test-page overrides the bundled template of the same id, while receipt is a new id
  // with one asset read from its folder.
  fs::path page = add("test-page", "id: test-page\ndescription: local\nblocks: []\n");
  add("receipt", "id: receipt\nassets: {pic: pic.png}\nblocks: []\n");
  write_file(dir() / "receipt" / "pic.png", "picture bytes");

  TemplateStore store = TemplateStore::load(dir(), test_builtins());
  EXPECT_TRUE(store.warnings().empty());
  EXPECT_THAT(ids(store), ElementsAre("dispense-receipt", "receipt", "test-page"));
  auto local = store.get("test-page");
  EXPECT_EQ(local->document.description, "local");
  // A local template records the path of its document, the same value add() returned.
  EXPECT_EQ(local->path, page);
  EXPECT_EQ(local->origin(), "local");
  EXPECT_EQ(bytes_of(store.get("receipt")->assets.at("pic")), "picture bytes");
  EXPECT_EQ(store.get("dispense-receipt")->origin(), "bundled");
}

TEST_F(TemplateStoreTest, BrokenLocalTemplateIsSkippedWithWarning) {
  // Two kinds of failure: a value outside the allowed variants, and a document whose id differs
  // from its folder name.
  fs::path page = add("test-page", "id: test-page\nblocks:\n  - rule: wavy\n");
  fs::path other = add("receipt-b", "id: receipt\nblocks: []\n");
  // Ignored silently: a plain file, an empty folder, a folder without a document.
  write_file(dir() / "notes.txt", "x");
  fs::create_directories(dir() / "empty");
  write_file(dir() / "no-document" / "logo.png", "x");

  TemplateStore store = TemplateStore::load(dir(), test_builtins());
  // Each warning quotes the document path; parse errors also carry the parser's line and column.
  // Here receipt-b comes before test-page.
  EXPECT_THAT(
      store.warnings(),
      ElementsAre("skipping local template receipt-b: " + other.string() +
                      ": the file says id \"receipt\" but lives under \"receipt-b\"",
                  "skipping local template test-page: " + page.string() +
                      ": invalid template: unknown variant `wavy`, expected `solid` or `dashed` "
                      "at line 3 column 11"));
  // Neither broken folder adds an id, and test-page falls back to the bundled document instead of
  // vanishing.
  EXPECT_THAT(ids(store), ElementsAre("dispense-receipt", "test-page"));
  EXPECT_EQ(store.get("test-page")->origin(), "bundled");
}

TEST_F(TemplateStoreTest, FailingBuiltinIsLeftOutWithWarning) {
  // Five bundled documents: one valid and four that fail for different reasons. The null logo
  // means even the usual logo file name cannot be supplied, so no-logo fails just like foreign.
  Builtins builtins{{{"good", "id: good\nblocks: []\n"},
                     {"broken", "id: broken\n"},
                     {"renamed", "id: other\nblocks: []\n"},
                     {"no-logo", "id: no-logo\nassets: {l: movri-logo.png}\nblocks: []\n"},
                     {"foreign", "id: foreign\nassets: {l: clinic.png}\nblocks: []\n"}},
                    nullptr};
  TemplateStore store = TemplateStore::load(std::nullopt, builtins);
  EXPECT_THAT(ids(store), ElementsAre("good"));
  // Bundled failures use a bundled:<name> pseudo-path where a file path would go, and the warnings
  // keep the order of the Builtins list.
  EXPECT_THAT(store.warnings(),
              ElementsAre("bundled template broken does not load: bundled:broken: invalid "
                          "template: missing field `blocks` at line 1 column 1",
                          "bundled template renamed does not load: bundled:renamed: the file says "
                          "id \"other\" but lives under \"renamed\"",
                          "bundled template no-logo does not load: bundled:no-logo: asset \"l\" "
                          "(movri-logo.png) not found",
                          "bundled template foreign does not load: bundled:foreign: asset \"l\" "
                          "(clinic.png) not found"));
}

TEST_F(TemplateStoreTest, FolderErrors) {
  // Collapses a result to its error message, or <loaded> on success, so each case is a single
  // string comparison.
  auto error_of = [&](const fs::path& folder) {
    auto loaded = load_template_folder(folder, test_builtins());
    return loaded ? std::string("<loaded>") : loaded.error().message;
  };
  fs::create_directories(dir() / "empty");
  EXPECT_EQ(error_of(dir() / "empty"),
            (dir() / "empty" / "template.yaml").string() + ": No such file or directory");
  fs::create_directories(dir() / "dir-doc" / "template.yaml");
  EXPECT_EQ(error_of(dir() / "dir-doc"),
            (dir() / "dir-doc" / "template.yaml").string() + ": Is a directory");
  // The byte \xe1 followed by g does not form valid UTF-8, so the document is rejected before any
  // parsing.
  add("latin1", "id: latin1\ndescription: P\xe1gina\nblocks: []\n");
  EXPECT_EQ(error_of(dir() / "latin1"),
            (dir() / "latin1" / "template.yaml").string() + ": the file is not valid UTF-8");

  add("dot", "id: dot\nblocks: []\n");
  // A path ending in . yields an empty folder name, so no id can match it.
  EXPECT_EQ(error_of(dir() / "dot" / "."), (dir() / "dot" / "." / "template.yaml").string() +
                                               ": the file says id \"dot\" but lives under \"\"");
  // A trailing slash does not hide the folder's name.
  EXPECT_EQ(error_of(dir().string() + "/dot/"), "<loaded>");

  // The id contains a quote and a newline; the message shows them escaped, so it stays on one
  // line.
  add("quote", "id: \"a\\\"b\\n\"\nblocks: []\n");
  EXPECT_EQ(error_of(dir() / "quote"), (dir() / "quote" / "template.yaml").string() +
                                           ": the file says id \"a\\\"b\\n\" but lives under "
                                           "\"quote\"");

  fs::path missing = add("missing", "id: missing\nassets: {clinic_logo: clinic.png}\nblocks: []\n");
  auto loaded = load_template_folder(dir() / "missing", test_builtins());
  ASSERT_FALSE(loaded);
  // A missing asset has its own error kind besides the message, which names both the asset key and
  // its file name.
  EXPECT_EQ(loaded.error().kind, TemplateError::Kind::AssetNotFound);
  EXPECT_EQ(loaded.error().message,
            missing.string() + ": asset \"clinic_logo\" (clinic.png) not found");
}

TEST_F(TemplateStoreTest, AssetNamesNeverLeaveTheFolder) {
  fs::path root = dir() / "root";
  fs::path folder = root / "t";
  write_file(root / "secret.png", "outside");
  write_file(folder / "sub" / "inner.png", "inner");
  write_file(folder / "real.png", "real");
  // escape.png points outside the folder by absolute path, alias.png points by relative path to a
  // file inside, and the logo file name also points outside.
  fs::create_symlink(root / "secret.png", folder / "escape.png");
  fs::create_symlink("real.png", folder / "alias.png");
  fs::create_symlink(root / "secret.png", folder / "movri-logo.png");

  struct Case {
    std::string file;
    std::string expected;  // bytes, or "" when not found
  };
  // Each case rewrites the document with one asset a naming c.file. Only a plain name in the
  // folder, or a link that resolves inside it, loads. Subfolders, parent references, absolute
  // paths, . and .. and empty names are all refused with the same message.
  const Case cases[] = {
      {"real.png", "real"},
      {"alias.png", "real"},  // a link that stays inside is fine
      {"escape.png", ""},
      {"../secret.png", ""},
      {"sub/inner.png", ""},
      {(root / "secret.png").string(), ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      // A shipped logo that leads outside gives way to the built-in one.
      {"movri-logo.png", "\x89PNG built-in logo"},
      {"sub/movri-logo.png", ""},
  };
  for (const auto& c : cases) {
    std::string document = "id: t\nassets: {a: \"" + c.file + "\"}\nblocks: []\n";
    write_file(folder / "template.yaml", document);
    auto loaded = load_template_folder(folder, test_builtins());
    if (c.expected.empty()) {
      ASSERT_FALSE(loaded) << c.file;
      EXPECT_EQ(loaded.error().message,
                (folder / "template.yaml").string() + ": asset \"a\" (" + c.file + ") not found");
    } else {
      // gtest evaluates the streamed error() only when the assertion fails, so it is never called
      // on a successful result.
      ASSERT_TRUE(loaded) << c.file << ": " << loaded.error().message;
      EXPECT_EQ(bytes_of(loaded->assets.at("a")), c.expected) << c.file;
    }
  }
}

TEST_F(TemplateStoreTest, BuiltinLogoUnlessShipped) {
  // logo names the logo file, which the folder does not hold at first; pic names a real file.
  const std::string document = "id: t\nassets: {logo: movri-logo.png, pic: pic.png}\nblocks: []\n";
  add("t", document);
  write_file(dir() / "t" / "pic.png", "pic");
  auto with_builtin = load_template_folder(dir() / "t", test_builtins());
  ASSERT_TRUE(with_builtin) << with_builtin.error().message;
  // Without the file in the folder, the logo asset is the built-in pointer itself, not a copy of
  // its bytes.
  EXPECT_EQ(with_builtin->assets.at("logo"), test_builtins().logo);
  EXPECT_EQ(bytes_of(with_builtin->assets.at("pic")), "pic");

  write_file(dir() / "t" / "movri-logo.png", "own logo");
  auto with_own = load_template_folder(dir() / "t", test_builtins());
  ASSERT_TRUE(with_own);
  EXPECT_EQ(bytes_of(with_own->assets.at("logo")), "own logo");
  // The hash covers asset bytes, so shipping a different logo changes it.
  EXPECT_NE(with_own->hash, with_builtin->hash);
}

TEST_F(TemplateStoreTest, HashFollowsContentOnly) {
  // Golden values from siphash_reference.py: SipHash-1-3 of
  // "id: x\nblocks: []\n" + ff (+ 8-byte little-endian length + bytes per asset).
  const std::string doc = "id: x\nblocks: []\n";
  EXPECT_EQ(template_hash(doc, {}), "af97c1b7dde58e55");
  EXPECT_EQ(template_hash(doc, {{"b", make_bytes("second")}, {"a", make_bytes("\x89PNG fixture")}}),
            "7298b885ff903344");
  // An empty asset still changes the hash, since its zero length is hashed even when it has no
  // bytes.
  EXPECT_EQ(template_hash(doc, {{"a", make_bytes("")}}), "447ea067bfb7e11b");

  add("x", "id: x\nassets: {a: a.png}\nblocks: []\n");
  write_file(dir() / "x" / "a.png", "aaaa");
  // Loading twice from unchanged files gives the same hash, so the value does not depend on when
  // the load happened.
  auto first = TemplateStore::load(dir(), test_builtins()).get("x")->hash;
  EXPECT_EQ(TemplateStore::load(dir(), test_builtins()).get("x")->hash, first);
  // Sixteen lowercase hex digits, one 64-bit value.
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{16}"));
  write_file(dir() / "x" / "a.png", "aaab");
  auto asset_changed = TemplateStore::load(dir(), test_builtins()).get("x")->hash;
  EXPECT_NE(asset_changed, first);
  // Only whitespace inside the brackets changes, and the parsed document is the same, yet the hash
  // differs because the raw text is hashed.
  add("x", "id: x\nassets: {a: a.png}\nblocks: [ ]\n");
  EXPECT_NE(TemplateStore::load(dir(), test_builtins()).get("x")->hash, asset_changed);

  // A local copy of a built-in (same text, same logo bytes) hashes the same.
  const auto& page = test_builtins().templates.at(0);
  add(page.id, page.text);
  auto store = TemplateStore::load(dir(), test_builtins());
  auto builtin = TemplateStore::load(std::nullopt, test_builtins()).get(page.id);
  EXPECT_EQ(store.get(page.id)->origin(), "local");
  // Same text and the same logo pointer give equal hashes, so origin and path do not enter the
  // hash.
  EXPECT_EQ(store.get(page.id)->hash, builtin->hash);
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  // Access and modification times are both set to the same instant.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // A flags value of 0 follows symbolic links, and AT_FDCWD resolves relative paths against the
  // working directory.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

ModificationTime at(std::int64_t seconds, long nanoseconds) {
  // Builds the expected value with nanosecond precision, the precision newest_modification
  // reports.
  return ModificationTime{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)};
}

TEST_F(TemplateStoreTest, NewestModificationLooksTwoLevelsDeep) {
  // A missing directory gives no time rather than an error.
  EXPECT_EQ(newest_modification(dir() / "absent"), std::nullopt);

  fs::path yaml = add("t", "id: t\nblocks: []\n");
  write_file(dir() / "t" / "deep" / "deeper.png", "x");
  write_file(dir() / "top.txt", "x");
  for (const auto& p : {yaml, dir() / "t" / "deep" / "deeper.png", dir() / "t" / "deep",
                        dir() / "t", dir() / "top.txt", dir()}) {
    // Every entry starts equal, so each later change shows whether its level counts.
    set_mtime(p, 1'700'000'000, 0);
  }
  EXPECT_EQ(newest_modification(dir()), at(1'700'000'000, 0));

  set_mtime(dir() / "t" / "deep" / "deeper.png", 1'800'000'000, 0);
  // deeper.png sits three levels below dir(), so its later time is ignored.
  EXPECT_EQ(newest_modification(dir()), at(1'700'000'000, 0));

  set_mtime(yaml, 1'700'000'000, 123);
  // Nanoseconds count: 123 ns later is already newer.
  EXPECT_EQ(newest_modification(dir()), at(1'700'000'000, 123));
  set_mtime(dir() / "top.txt", 1'700'000'001, 5);
  // A top-level file counts too; one second more outweighs any nanoseconds.
  EXPECT_EQ(newest_modification(dir()), at(1'700'000'001, 5));

  // Times before the epoch never go below it.
  fs::path old = dir() / "old";
  fs::create_directories(old);
  set_mtime(old, -1000, 0);
  // A folder dated 1000 s before the epoch reports 0 s.
  EXPECT_EQ(newest_modification(old), at(0, 0));
}

}  // namespace
}  // namespace tp
