#include "commands/probe_command.hpp"

namespace tp::commands {

std::expected<void, std::string> probe(const std::string&) {
  return std::unexpected(std::string("probe is not available yet"));
}

}  // namespace tp::commands
