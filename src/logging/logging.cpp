#include "logging/logging.hpp"

#include <cstdio>

// Placeholder until the filter language lands: everything at INFO and above.
namespace tp::logging {

void init(std::string_view) {}
void set_level(std::string_view) {}
bool enabled(Level level, std::string_view) { return level <= Level::Info; }
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.quoted ? '"' + f.value + '"' : f.value;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}
bool Logger::enabled(Level level) const { return logging::enabled(level, target_); }

}  // namespace tp::logging
