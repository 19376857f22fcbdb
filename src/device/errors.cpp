/*
 * Gives LinkErrc values their own std::error_category so they can travel in std::error_code;
 * make_error_code pairs each value with that one category.
 */
#include "device/errors.hpp"

namespace tp::device {
namespace {

class LinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "printer link"; }
  std::string message(int value) const override {
    switch (static_cast<LinkErrc>(value)) {
      case LinkErrc::Closed:
        return "printer link closed";
      case LinkErrc::WriteZero:
        return "printer accepted no bytes";
    }
    // Reached for values outside the enum's named cases.
    return "printer link error";
  }
};

}  // namespace

const std::error_category& link_category() {
  // A function-local static returns the same instance on every call, which error_code comparison
  // relies on, since it compares categories by identity.
  static const LinkCategory category;
  return category;
}

std::error_code make_error_code(LinkErrc e) {
  return {static_cast<int>(e), link_category()};
}

}  // namespace tp::device
