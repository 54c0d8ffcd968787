// The bridge's command line: twelve flags, read as base/flags.h reads every program's.
#pragma once

#include <string>
#include <vector>

namespace vel::sidecar {

struct Flags {
  std::string remote;
  std::string protocol;
  std::string host;
  int port = 0;
  std::string user;
  std::string path;
  std::string bridge_config;
  std::string authorize;
  std::string drive_id;
  std::string drive_type;
  std::string oauth_client_id;
  bool version = false;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kBad } kind = kOk;
  Flags flags;
  std::string message;  // for kBad: the parser's complaint (the usage goes after it)
};

// Parses the arguments after the program name.
ParseOutcome ParseFlags(const std::vector<std::string>& args);

// "Usage of velatra-remote:" and one entry per flag with its help text.
std::string Usage();

}  // namespace vel::sidecar
