#include "commands/render_command.hpp"

namespace tp::commands {

std::expected<void, std::string> render(const RenderArgs&) {
  return std::unexpected(std::string("render is not available yet"));
}

}  // namespace tp::commands
