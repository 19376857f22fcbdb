#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tp::device {

// One usblp device found under /sys.
struct UsbLpEntry {
  std::filesystem::path dev;          // dev_root / lpN
  std::string id;                     // "vvvv:pppp", lower-case as read
  std::optional<std::string> serial;  // absent when the file cannot be read
  bool operator==(const UsbLpEntry&) const = default;
};

// Where discovery looks; tests point these at temporary trees.
struct DiscoveryRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev/usb";
};

// Every readable lp* entry of sys_root/class/usbmisc, sorted by name (byte
// order). Never fails: an unreadable directory gives an empty list and an entry
// without readable ids is left out.
std::vector<UsbLpEntry> list_usblp(const std::filesystem::path& sys_root,
                                   const std::filesystem::path& dev_root);

// The first entry whose id equals match.vid:match.pid (case-insensitive) and,
// when match.serial is set, whose serial equals it exactly.
std::optional<UsbLpEntry> find_usblp(const std::filesystem::path& sys_root,
                                     const std::filesystem::path& dev_root, const UsbMatch& match);

}  // namespace tp::device
