/*
 * Reads a command line against a table of flags and writes the values straight into the variables
 * the table points at. Parse walks the arguments from the left, splits a flag into its name and
 * optional value, looks the name up and converts the value by the target's type. The first bad
 * flag ends the walk, but targets set before it keep their new values. Usage prints the same table
 * as help text.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace vel::flags {
namespace {

const Flag* Find(std::span<const Flag> flags, std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Whole decimal (or 0x / 0 prefixed) integers that fit an int.
std::optional<int> ParseInt(const std::string& v) {
  // On an empty text strtoll would stop where it started, which is also the end, and the checks
  // below would accept 0.
  if (v.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  // errno catches overflow of long long, end catches leftovers as in "12x", and the bounds catch
  // what an int can't hold. "0x10" gives 16 and "010" gives 8.
  if (errno != 0 || end != v.c_str() + v.size() || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

Parsed Bad(std::string message) { return Parsed{Outcome::kBad, std::move(message)}; }

}  // namespace

Parsed Parse(std::span<const Flag> flags, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Bad(fmt::format("bad flag syntax: {}", arg));
    // Only the first '=' splits: "--out=a=b" gives the name "out" and the value "a=b", while
    // "-out=" gives an empty value, not a missing one.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    const Flag* flag = Find(flags, name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return Parsed{Outcome::kHelp, ""};
      return Bad(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next argument: in "-v false" it becomes true and "false" ends the
    // parsing.
    if (bool* const* b = std::get_if<bool*>(&flag->target)) {
      std::optional<bool> v = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!v) return Bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      **b = *v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Bad(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even when it starts with a dash; ++i keeps the loop from
      // reading it again as a flag.
      value = args[++i];
    }
    if (int* const* n = std::get_if<int*>(&flag->target)) {
      std::optional<int> v = ParseInt(*value);
      if (!v) return Bad(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      **n = *v;
    } else {
      *std::get<std::string*>(flag->target) = std::move(*value);
    }
  }
  return {};
}

std::string Usage(std::string_view program, std::span<const Flag> flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag* f : sorted) {
    std::string_view kind = std::holds_alternative<int*>(f->target)           ? " int"
                            : std::holds_alternative<std::string*>(f->target) ? " string"
                                                                              : "";
    out += fmt::format("  -{}{}\n    \t{}\n", f->name, kind, f->help);
  }
  return out;
}

}  // namespace vel::flags
