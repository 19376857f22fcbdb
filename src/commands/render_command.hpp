#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tp::commands {

struct RenderArgs {
  std::string template_name;
  std::optional<std::filesystem::path> data;
  std::filesystem::path output = "ticket.png";
  std::optional<std::filesystem::path> templates_dir;
  std::uint32_t width = 576;
};

// Draws a template to a PNG file and prints the one success line on standard
// output. Returns the failure message otherwise (the caller adds "error: ").
std::expected<void, std::string> render(const RenderArgs& args);

}  // namespace tp::commands
