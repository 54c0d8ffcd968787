// Command-line flags of the bench tools: "--name value" pairs, each written into a field of the
// tool's arguments.
#pragma once

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace vel::bench {

struct Flag {
  std::string_view name;
  std::variant<std::string*, int*> into;
};

// An unknown flag or a number that does not read whole is an error that names the tool.
inline Error ParseFlags(int argc, char** argv, std::string_view tool, std::initializer_list<Flag> flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return Errorf("{}: opción desconocida {}", tool, name);
    if (auto* text = std::get_if<std::string*>(&flag->into)) {
      **text = value;
      continue;
    }
    int* number = std::get<int*>(flag->into);
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number);
    if (ec != std::errc() || end != value.data() + value.size()) {
      return Errorf("{}: {} espera un número, no {}", tool, name, value);
    }
  }
  return {};
}

}  // namespace vel::bench
