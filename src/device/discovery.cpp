/*
 * Finds usblp printers through sysfs. list_usblp scans class/usbmisc for lp* names and sorts them.
 * For each one it reads idVendor, idProduct and serial from the owning USB device's directory.
 * find_usblp filters that list by the lower-cased vendor:product and an optional exact serial, and
 * returns the first hit. Both roots are parameters, so other trees can stand in for /sys and /dev.
 */
#include "device/discovery.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tp::device {
namespace {

namespace fs = std::filesystem;

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Sysfs attribute text ends in a newline; trimming makes "0fe6\n" compare as "0fe6". Text that is
// only whitespace becomes empty.
std::string trim(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Gives nullopt when the file cannot be opened or reading fails; an empty file gives "".
std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return trim(text);
}

}  // namespace

std::vector<UsbLpEntry> list_usblp(const fs::path& sys_root, const fs::path& dev_root) {
  const fs::path class_dir = sys_root / "class" / "usbmisc";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return {};
  // An error partway through ends the scan but keeps the names found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with("lp")) names.push_back(name);
  }
  // Byte order, so "lp10" sorts before "lp2".
  std::sort(names.begin(), names.end());

  std::vector<UsbLpEntry> entries;
  for (const auto& name : names) {
    // The interface directory's parent is the USB device; left unresolved on
    // purpose so the kernel's symlinks lead the way.
    const fs::path usb_dir = class_dir / name / "device" / "..";
    auto vendor = read_attribute(usb_dir / "idVendor");
    auto product = read_attribute(usb_dir / "idProduct");
    // An entry missing either id is skipped; a missing serial only leaves `serial` empty.
    if (!vendor || !product) continue;
    entries.push_back(UsbLpEntry{dev_root / name, lowercase(*vendor) + ":" + lowercase(*product),
                                 read_attribute(usb_dir / "serial")});
  }
  return entries;
}

std::optional<UsbLpEntry> find_usblp(const fs::path& sys_root, const fs::path& dev_root,
                                     const UsbMatch& match) {
  // Both sides are lower-cased, so "0FE6" matches "0fe6". The serial is compared case-sensitively,
  // and an entry with no readable serial never matches a set one.
  const std::string wanted = lowercase(match.vid) + ":" + lowercase(match.pid);
  for (auto& entry : list_usblp(sys_root, dev_root)) {
    if (entry.id != wanted) continue;
    if (match.serial && entry.serial != match.serial) continue;
    return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace tp::device
