#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/template.hpp"

namespace tp {

// Immutable bytes shared between the store and every renderer, never copied.
using AssetBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The file name under which templates get the built-in logo when they do not
// ship a file of that name.
inline constexpr std::string_view kBuiltinLogoFile = "movri-logo.png";

// One loaded template, shared read-only by everyone who looks it up.
struct LoadedTemplate {
  Template document;
  std::string hash;                           // 16 lowercase hexadecimal digits
  std::optional<std::filesystem::path> path;  // the template.yaml read; absent when built in
  std::map<std::string, AssetBytes, std::less<>> assets;  // asset name -> bytes

  // "local" when read from a folder, "bundled" when built in.
  std::string_view origin() const { return path ? "local" : "bundled"; }
};

// Why one template did not load; `message` is the complete text.
struct TemplateError {
  enum class Kind { Io, Invalid, IdMismatch, AssetNotFound };
  Kind kind;
  std::string message;
};

// The templates and the logo compiled into the executable. Tests build their
// own to stand in for them.
struct Builtins {
  struct Document {
    std::string id;
    std::string text;
  };
  std::vector<Document> templates;  // in load order
  AssetBytes logo;                  // served for kBuiltinLogoFile; null when there is none

  // The embedded data: "templates/<id>/template.yaml" for "test-page" then
  // "dispense-receipt", and "logo.png" as the logo.
  static const Builtins& embedded();
};

// Every template the service can print, keyed by id. Built once, then only
// read: share it as std::shared_ptr<const TemplateStore> and build a new one
// to reload.
class TemplateStore {
 public:
  using Map = std::map<std::string, std::shared_ptr<const LoadedTemplate>, std::less<>>;

  // The built-in templates, then every loadable folder of `templates_dir`
  // (replacing a built-in of the same id). Never fails: a template that does
  // not load is left out with a WARN event on "thermal_printer::template".
  static TemplateStore load(const std::optional<std::filesystem::path>& templates_dir);
  static TemplateStore load(const std::optional<std::filesystem::path>& templates_dir,
                            const Builtins& builtins);

  // The template with exactly this id, or null.
  std::shared_ptr<const LoadedTemplate> get(std::string_view id) const;
  // All templates in ascending id order.
  std::vector<std::shared_ptr<const LoadedTemplate>> list() const;
  // The id map itself; copying it is cheap (the templates are shared).
  const Map& templates() const { return templates_; }
  // The WARN messages emitted while loading, in order.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  Map templates_;
  std::vector<std::string> warnings_;
};

// Loads the template folder `folder` (its template.yaml and declared assets).
// The document's id must equal the folder's name.
std::expected<LoadedTemplate, TemplateError> load_template_folder(
    const std::filesystem::path& folder);
std::expected<LoadedTemplate, TemplateError> load_template_folder(
    const std::filesystem::path& folder, const Builtins& builtins);

// Content hash of a template: SipHash-1-3 (zero keys) of the document bytes,
// one 0xFF byte, then each asset (in asset-name order) as its length (64-bit
// little-endian) and bytes; written as 16 lowercase hexadecimal digits.
std::string template_hash(std::string_view document,
                          const std::map<std::string, AssetBytes, std::less<>>& assets);

using ModificationTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The newest modification time (symbolic links followed) of `templates_dir`,
// its entries and the entries of its sub-folders, never earlier than the
// epoch; nothing when the directory cannot be examined. A change of the value
// means the store should be rebuilt.
std::optional<ModificationTime> newest_modification(const std::filesystem::path& templates_dir);

}  // namespace tp
