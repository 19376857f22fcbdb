/*
 * Builds the read-only set of printable templates. The bundled documents are parsed first. Then
 * every entry of an optional templates directory that has a UTF-8 name and a regular template.yaml
 * is parsed, and it replaces any bundled entry with the same id. A folder's template.yaml must be
 * UTF-8, must parse, and must name the folder as its id. Each declared asset is read from that
 * folder, and only kBuiltinLogoFile can fall back to the built-in logo. A template that fails
 * becomes a TemplateError, which TemplateStore::load turns into a logged and recorded warning.
 * template_hash gives each loaded template a content hash, and newest_modification sums up
 * directory timestamps so callers can tell when to rebuild.
 */
#include "template/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "assets/assets.hpp"
#include "logging/logging.hpp"
#include "template/siphash.hpp"
#include "util/files.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tp {

namespace fs = std::filesystem;

namespace {

// Target name for every warning emitted by TemplateStore::load; the header documents WARN events
// under this name.
const logging::Logger kLog{"thermal_printer::template"};

// Loaded in this order by Builtins::embedded; an id without an embedded template.yaml is skipped
// there.
constexpr std::array<std::string_view, 2> kBuiltinIds = {"test-page", "dispense-receipt"};

// The folder's own name, or the empty text when its last component is not a
// plain name ("." or "..") or is not UTF-8. Trailing slashes are not a name.
std::string folder_name(const fs::path& folder) {
  // Example: "templates/receipt//" trims to "templates/receipt" and yields "receipt". The size
  // check keeps a lone "/", whose filename is empty, so it also gives the empty text.
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  std::string name = fs::path(text).filename().native();
  if (name == "." || name == ".." || !utf8::valid(name)) return {};
  return name;
}

bool inside(const fs::path& child, const fs::path& parent) {
  // Compares whole path components, not characters. Parent /a/b holds /a/b/c, but not /a/bc and
  // not /a/b itself, because the child must have at least one more component. Both paths are
  // canonical at the only call, so ".." and links are already resolved.
  auto [p, c] = std::ranges::mismatch(parent, child);
  return p == parent.end() && c != child.end();
}

// The bytes of `file` inside `folder`. Names with a directory part, "..", or
// a NUL byte are never looked up, and a symbolic link is only followed while
// it stays inside the folder.
std::optional<AssetBytes> read_local_asset(const fs::path& folder, const std::string& file) {
  // Refusing "/" limits lookups to the folder's own entries. The canonical check below still
  // catches a link inside the folder that leads elsewhere.
  if (file.empty() || file.find('/') != std::string::npos || file.find("..") != std::string::npos ||
      file.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  // canonical fails on a path that does not exist, so a missing folder or asset file ends as
  // nullopt here rather than as an error.
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path real_file = fs::canonical(folder / file, ec);
  if (ec || !inside(real_file, real_folder)) return std::nullopt;
  // The read bytes are copied into a shared immutable vector, so every renderer can hold the same
  // asset.
  auto bytes = util::read_file(real_file);
  if (!bytes) return std::nullopt;
  return std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
}

TemplateError asset_not_found(std::string_view source, std::string_view name,
                              std::string_view file) {
  return {TemplateError::Kind::AssetNotFound,
          fmt::format("{}: asset {} ({}) not found", source, tp::quoted(name), file)};
}

TemplateError id_mismatch(std::string_view source, std::string_view found,
                          std::string_view expected) {
  return {TemplateError::Kind::IdMismatch,
          fmt::format("{}: the file says id {} but lives under {}", source, tp::quoted(found),
                      tp::quoted(expected))};
}

TemplateError invalid(std::string_view source, const TemplateParseError& error) {
  return {TemplateError::Kind::Invalid,
          fmt::format("{}: invalid template: {}", source, error.message())};
}

// Runs the same checks as a folder load, except that a bundled document can only use the built-in
// logo. Any asset naming another file, or naming the logo when none is embedded, fails the whole
// template.
std::expected<LoadedTemplate, TemplateError> load_builtin(const Builtins::Document& document,
                                                          const Builtins& builtins) {
  std::string source = "bundled:" + document.id;
  auto parsed = Template::parse(document.text);
  if (!parsed) return std::unexpected(invalid(source, parsed.error()));
  if (parsed->id != document.id) {
    return std::unexpected(id_mismatch(source, parsed->id, document.id));
  }
  LoadedTemplate loaded{.document = std::move(*parsed)};
  for (const auto& [name, file] : loaded.document.assets) {
    if (file != kBuiltinLogoFile || !builtins.logo) {
      return std::unexpected(asset_not_found(source, name, file));
    }
    loaded.assets.emplace(name, builtins.logo);
  }
  // The hash covers the document text and the asset bytes. A changed logo therefore changes the
  // hash even when the YAML is the same.
  loaded.hash = template_hash(document.text, loaded.assets);
  return loaded;
}

// A path that cannot be stat'ed leaves `newest` unchanged. stat follows symbolic links, so a link
// contributes its target's time. The seconds and nanoseconds fields are summed into one nanosecond
// time point.
void raise_to(ModificationTime& newest, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  ModificationTime time{std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  newest = std::max(newest, time);
}

bool stat_is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls `visit` with each entry of `dir` that can be read; a listing that
// fails part-way ends quietly.
template <typename Visit>
void for_each_entry(const fs::path& dir, Visit&& visit) {
  // The error_code overloads never throw; an error from opening or from advancing ends the loop
  // with the entries visited so far.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    visit(it->path());
}

}  // namespace

const Builtins& Builtins::embedded() {
  // Built on the first call only; a function-local static is initialised once, even with
  // concurrent callers. A missing template or logo just leaves that part out.
  static const Builtins builtins = [] {
    Builtins b;
    for (std::string_view id : kBuiltinIds) {
      auto bytes = assets::find(fmt::format("templates/{}/template.yaml", id));
      if (!bytes) continue;
      b.templates.push_back(
          {std::string(id),
           std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())});
    }
    if (auto logo = assets::find("logo.png")) {
      b.logo = std::make_shared<const std::vector<std::uint8_t>>(logo->begin(), logo->end());
    }
    return b;
  }();
  return builtins;
}

std::expected<LoadedTemplate, TemplateError> load_template_folder(const fs::path& folder) {
  return load_template_folder(folder, Builtins::embedded());
}

std::expected<LoadedTemplate, TemplateError> load_template_folder(const fs::path& folder,
                                                                  const Builtins& builtins) {
  // Computed before reading so that the id check below compares against the folder's own name. The
  // empty text returned for "." or a non-UTF-8 name only matches a document whose id is empty.
  std::string name = folder_name(folder);
  fs::path yaml_path = folder / "template.yaml";
  std::string source = yaml_path.string();
  auto bytes = util::read_file(yaml_path);
  if (!bytes) {
    return std::unexpected(
        TemplateError{TemplateError::Kind::Io, source + ": " + bytes.error().message()});
  }
  // Views the buffer owned by `bytes`, which lives until the function returns, so the hash below
  // reads exactly the text that was parsed.
  std::string_view text = *bytes;
  if (!utf8::valid(text)) {
    return std::unexpected(
        TemplateError{TemplateError::Kind::Io, source + ": the file is not valid UTF-8"});
  }
  auto parsed = Template::parse(text);
  if (!parsed) return std::unexpected(invalid(source, parsed.error()));
  if (parsed->id != name) return std::unexpected(id_mismatch(source, parsed->id, name));

  LoadedTemplate loaded{.document = std::move(*parsed), .path = yaml_path};
  for (const auto& [asset, file] : loaded.document.assets) {
    // A file in the folder wins. The built-in logo is used only when the folder has no readable
    // file of exactly that name.
    std::optional<AssetBytes> bytes_of_asset = read_local_asset(folder, file);
    if (!bytes_of_asset && file == kBuiltinLogoFile && builtins.logo)
      bytes_of_asset = builtins.logo;
    if (!bytes_of_asset) return std::unexpected(asset_not_found(source, asset, file));
    loaded.assets.emplace(asset, std::move(*bytes_of_asset));
  }
  loaded.hash = template_hash(text, loaded.assets);
  return loaded;
}

TemplateStore TemplateStore::load(const std::optional<fs::path>& templates_dir) {
  return load(templates_dir, Builtins::embedded());
}

TemplateStore TemplateStore::load(const std::optional<fs::path>& templates_dir,
                                  const Builtins& builtins) {
  TemplateStore store;
  // Each warning is both logged and kept in warnings_, in the order it was emitted.
  auto warn = [&](std::string message) {
    kLog.warn(message);
    store.warnings_.push_back(std::move(message));
  };

  for (const auto& document : builtins.templates) {
    auto loaded = load_builtin(document, builtins);
    if (!loaded) {
      warn(fmt::format("bundled template {} does not load: {}", document.id,
                       loaded.error().message));
      continue;
    }
    // Keyed by the bundled id, which load_builtin has already checked against the document's own
    // id.
    store.templates_[document.id] = std::make_shared<const LoadedTemplate>(std::move(*loaded));
  }
  if (!templates_dir) return store;

  // Folders are visited in name order so that warnings come out the same way
  // on every load.
  std::vector<std::pair<std::string, fs::path>> folders;
  // Only entries with a UTF-8 name holding a regular template.yaml count. is_regular_file follows
  // links, and its error_code form makes an unreadable entry simply not count.
  for_each_entry(*templates_dir, [&](const fs::path& entry) {
    std::string name = entry.filename().native();
    std::error_code ec;
    if (utf8::valid(name) && fs::is_regular_file(entry / "template.yaml", ec)) {
      folders.emplace_back(std::move(name), entry);
    }
  });
  // Pairs sort by name first. Names are unique within one directory listing, so the path never
  // decides the order.
  std::ranges::sort(folders);

  // All folders are loaded before any is stored. Because local entries are assigned after the
  // bundled ones, a local template replaces a bundled one with the same id.
  std::vector<std::expected<LoadedTemplate, TemplateError>> results;
  results.reserve(folders.size());
  for (const auto& [name, path] : folders)
    results.push_back(load_template_folder(path, builtins));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!results[i]) {
      warn(fmt::format("skipping local template {}: {}", folders[i].first,
                       results[i].error().message));
      continue;
    }
    store.templates_[folders[i].first] =
        std::make_shared<const LoadedTemplate>(std::move(*results[i]));
  }
  return store;
}

std::shared_ptr<const LoadedTemplate> TemplateStore::get(std::string_view id) const {
  auto it = templates_.find(id);
  // The std::less<> comparator lets a string_view be used for lookup without building a
  // std::string.
  return it == templates_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const LoadedTemplate>> TemplateStore::list() const {
  std::vector<std::shared_ptr<const LoadedTemplate>> all;
  all.reserve(templates_.size());
  // std::map iterates in ascending key order, which gives list() its promised id order.
  for (const auto& [id, loaded] : templates_)
    all.push_back(loaded);
  return all;
}

std::string template_hash(std::string_view document,
                          const std::map<std::string, AssetBytes, std::less<>>& assets) {
  // Example: document "a" with one 3-byte asset writes 'a', 0xFF, then 03 00 00 00 00 00 00 00 and
  // the 3 bytes. Asset names themselves are not hashed; they only fix the order. A null asset
  // counts as length 0 with no bytes.
  SipHasher13 hasher;
  hasher.write(document);
  // 0xFF never occurs in UTF-8 text, so it marks where the document ends and the assets begin.
  const std::uint8_t separator = 0xff;
  hasher.write(std::span(&separator, 1));
  for (const auto& [name, bytes] : assets) {
    std::uint64_t length = bytes ? bytes->size() : 0;
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i)
      le[i] = static_cast<std::uint8_t>(length >> (8 * i));
    hasher.write(le);
    if (bytes) hasher.write(*bytes);
  }
  return fmt::format("{:016x}", hasher.finish());
}

std::optional<ModificationTime> newest_modification(const fs::path& templates_dir) {
  struct stat st {};
  // Failing to stat the directory itself is the only case that gives nothing; entries below it
  // that cannot be read simply do not contribute.
  if (::stat(templates_dir.c_str(), &st) != 0) return std::nullopt;
  // Starts at the epoch, so the result is never earlier than that even when every file is older.
  ModificationTime newest{};
  raise_to(newest, templates_dir);
  for_each_entry(templates_dir, [&](const fs::path& entry) {
    raise_to(newest, entry);
    // Only one level of sub-folders is scanned, so changes deeper down do not move the result.
    if (stat_is_directory(entry)) {
      for_each_entry(entry, [&](const fs::path& inner) { raise_to(newest, inner); });
    }
  });
  return newest;
}

}  // namespace tp
