/*
 * Checks USB printer discovery against a fake sysfs tree. The SysTree fixture builds, under a
 * temporary root for each test, class/usbmisc/<name>/device links into a devices/ tree whose USB
 * device directory holds idVendor, idProduct and serial. list_usblp and find_usblp read that tree
 * and map each name to a path under the fake dev directory. The last tests run open_link to show
 * how a failed search or a missing explicit path is reported.
 */
#include "device/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <asio/io_context.hpp>

#include "device/link.hpp"

namespace tp::device {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A /sys-like tree: class/usbmisc/lpN/device is a link into devices/, whose
// parent directory holds the USB attributes, as the kernel lays it out.
class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests apart, and anything left
    // from an earlier run is removed first.
    root_ = fs::temp_directory_path() /
            ("tp-sys-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(sys() / "class" / "usbmisc");
    fs::create_directories(dev());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path sys() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }

  struct Attrs {
    std::optional<std::string> vendor, product, serial;
  };
  // The class entry links to the interface directory while the attributes sit in its parent, the
  // USB device directory; an absent attribute leaves its file out.
  void add(const std::string& name, const Attrs& attrs) {
    const fs::path usb = sys() / "devices" / "usb1" / ("1-" + name);
    const fs::path interface = usb / ("1-" + name + ":1.0");
    fs::create_directories(interface);
    fs::create_directories(sys() / "class" / "usbmisc" / name);
    fs::create_directory_symlink(interface, sys() / "class" / "usbmisc" / name / "device");
    auto write = [&](const char* file, const std::optional<std::string>& text) {
      if (text) std::ofstream(usb / file) << *text;
    };
    write("idVendor", attrs.vendor);
    write("idProduct", attrs.product);
    write("serial", attrs.serial);
  }

  // Wraps find_usblp with the fixture's roots; the serial stays unset unless one is given.
  std::optional<UsbLpEntry> find(std::string vid, std::string pid,
                                 std::optional<std::string> serial = std::nullopt) {
    return find_usblp(sys(), dev(), UsbMatch{std::move(vid), std::move(pid), std::move(serial)});
  }

  fs::path root_;
};

TEST_F(SysTree, ListsEntriesSortedWithTrimmedLowerCaseIds) {
  add("lp1", {"0fe6\n", "811e\n", "B2\n"});
  add("lp0", {"0FE6\n", "811E\n", " A1 \n"});
  add("lp10", {"04b8", "0202", ""});
  // hiddev0 has no device link and no ids, and must not appear in the list.
  fs::create_directories(sys() / "class" / "usbmisc" / "hiddev0");
  // Ids are trimmed, lower-cased and joined as vid:pid. The serial is trimmed but keeps its case,
  // and an empty serial stays an empty string rather than absent. Entries are ordered by name:
  // lp0, lp1, lp10.
  EXPECT_THAT(list_usblp(sys(), dev()), ElementsAre(UsbLpEntry{dev() / "lp0", "0fe6:811e", "A1"},
                                                    UsbLpEntry{dev() / "lp1", "0fe6:811e", "B2"},
                                                    UsbLpEntry{dev() / "lp10", "04b8:0202", ""}));
}

TEST_F(SysTree, MatchesIdsCaseInsensitivelyAndSerialsExactly) {
  add("lp0", {"0FE6", "811E", "A1"});
  add("lp1", {"0fe6", "811e", "B2"});
  EXPECT_EQ(find("0fe6", "811E"), (UsbLpEntry{dev() / "lp0", "0fe6:811e", "A1"}));
  EXPECT_EQ(find("0fe6", "811e", "B2"), (UsbLpEntry{dev() / "lp1", "0fe6:811e", "B2"}));
  // Serials compare exactly, so b2 does not match B2.
  EXPECT_EQ(find("0fe6", "811e", "b2"), std::nullopt);
  EXPECT_EQ(find("fe6", "811e"), std::nullopt);  // leading zeros count
}

TEST_F(SysTree, ByteOrderPutsLp10BeforeLp2) {
  add("lp2", {"0fe6", "811e", std::nullopt});
  add("lp10", {"0fe6", "811e", std::nullopt});
  // Names sort as bytes and '1' comes before '2', so lp10 is the first match.
  EXPECT_EQ(find("0fe6", "811e")->dev, dev() / "lp10");
}

TEST_F(SysTree, UnreadableIdsSkipTheEntryButAMissingSerialDoesNot) {
  add("lp0", {"0fe6", std::nullopt, "A1"});
  add("lp1", {"0fe6", "811e", std::nullopt});
  // lp0 lacks idProduct and is dropped entirely; lp1 lacks only a serial and is listed without
  // one.
  EXPECT_THAT(list_usblp(sys(), dev()),
              ElementsAre(UsbLpEntry{dev() / "lp1", "0fe6:811e", std::nullopt}));
  EXPECT_EQ(find("0fe6", "811e")->dev, dev() / "lp1");
  // A required serial never matches an entry that has none.
  EXPECT_EQ(find("0fe6", "811e", "A1"), std::nullopt);
}

TEST_F(SysTree, MissingClassDirectoryFindsNothing) {
  fs::remove_all(sys() / "class");
  EXPECT_TRUE(list_usblp(sys(), dev()).empty());
  EXPECT_EQ(find("0fe6", "811e"), std::nullopt);
}

TEST_F(SysTree, OpenLinkReportsTheConfiguredIdsWhenNothingIsFound) {
  add("lp0", {"0fe6", "811e", "A1"});
  asio::io_context context;
  struct Case {
    UsbMatch match;
    std::string message;
  };
  // The message repeats the configured ids as written, upper case kept, and leaves out the serial
  // even when only the serial failed to match.
  for (const Case& c : {Case{{"0fe6", "811f", std::nullopt}, "no usblp device 0fe6:811f"},
                        Case{{"0FE6", "811F", "A1"}, "no usblp device 0FE6:811F"},
                        Case{{"0fe6", "811e", "Z9"}, "no usblp device 0fe6:811e"}}) {
    auto link =
        open_link(context.get_executor(), DeviceTarget::usb(c.match, std::nullopt), {sys(), dev()});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, c.message);
    EXPECT_EQ(link.error().code, std::errc::no_such_file_or_directory);
  }
  fs::remove_all(sys() / "class");
  // UsbMatch{} is reported as 0fe6:811e, the ids a default match carries.
  auto link = open_link(context.get_executor(), DeviceTarget::usb(UsbMatch{}, std::nullopt),
                        {sys(), dev()});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "no usblp device 0fe6:811e");
}

TEST_F(SysTree, OpenLinkFailsWithTheSystemTextForAMissingPath) {
  asio::io_context context;
  // With an explicit path no search takes place, so no roots are passed, and the error is the
  // system text alone.
  auto link = open_link(context.get_executor(), DeviceTarget::usb(UsbMatch{}, dev() / "lp7"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "No such file or directory");
}

}  // namespace
}  // namespace tp::device
