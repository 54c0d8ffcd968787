// The programs' command lines, read as Go's flag package reads them (and with its texts, which
// scripts around the programs may match): "-name" or "--name", a value as the next argument or
// after "=", a boolean alone (true) or with "=true"/"=false". Parsing stops at the first argument
// that is not a flag, or after "--"; the rest is left alone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vel::flags {

// One flag: its name, its help text and where its value goes (a text, a whole number or a
// boolean, as the target's type says).
struct Flag {
  std::string_view name;
  std::string_view help;
  std::variant<std::string*, int*, bool*> target;
};

enum class Outcome { kOk, kHelp, kBad };
struct Parsed {
  Outcome outcome = Outcome::kOk;
  std::string message;  // for kBad: what was wrong, for the line above the usage
};

// Parses the arguments after the program name into the flags' targets; "-h" and "-help" ask
// for the usage unless a flag of that name exists.
Parsed Parse(std::span<const Flag> flags, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag, by name.
std::string Usage(std::string_view program, std::span<const Flag> flags);

}  // namespace vel::flags
