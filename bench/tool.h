// The frame of the bench tools: "--name value" flags, each written into a field of the tool's
// arguments, and one run that prints a line of JSON or the error.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "platform/memory.h"

namespace vel::bench {

struct Flag {
  std::string_view name;
  std::variant<std::string*, int*> into;
};

// An unknown flag or a number that does not read whole is an error (RunTool names the tool).
inline Error ParseFlags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return Errorf("opción desconocida {}", name);
    if (auto* text = std::get_if<std::string*>(&flag->into)) {
      **text = value;
      continue;
    }
    int* number = std::get<int*>(flag->into);
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number);
    if (ec != std::errc() || end != value.data() + value.size()) {
      return Errorf("{} espera un número, no {}", name, value);
    }
  }
  return {};
}

// The tool's whole run as main returns it: the report of `run` as one line of JSON on standard
// output and 0, or its error on standard error and 1.
inline int RunTool(std::string_view tool, const std::function<Result<json::Value>()>& run) {
  Result<json::Value> report = [&]() -> Result<json::Value> {
    VEL_TRY(platform::TuneAllocatorForLargeBuffers());
    return run();
  }();
  if (!report.ok()) {
    fmt::print(stderr, "{}: {}\n", tool, report.error());
    return 1;
  }
  fmt::print("{}\n", json::Encode(*report));
  return 0;
}

}  // namespace vel::bench
