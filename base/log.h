// The one logger. Components log through a Logger (a callback taking one line of text); the
// process decides where lines go. The service prefixes each line with "velatrad: " and the local
// date and time and writes it to standard error and its log file.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace vel {

using Logger = std::function<void(std::string_view line)>;

// Logs one formatted line through `log` (nothing when `log` is empty).
template <class... A>
void Logf(const Logger& log, fmt::format_string<A...> f, A&&... args) {
  if (log) log(fmt::format(f, std::forward<A>(args)...));
}

// A thread-safe line writer: "<prefix><YYYY/MM/DD HH:MM:SS> <text>\n" to each attached stream.
class LogWriter {
 public:
  explicit LogWriter(std::string prefix, bool with_time = true);
  // Attaches a stream that the writer does not own (stderr).
  void AttachStream(FILE* stream);
  // Attaches a file appended to and owned by the writer.
  void AttachFile(FILE* file);
  void Write(std::string_view text);
  // A Logger that writes through this writer.
  Logger AsLogger();

 private:
  Mutex mu_;
  std::string prefix_;
  bool with_time_;
  std::vector<FILE*> streams_ VEL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> owned_ VEL_GUARDED_BY(mu_);
};

// The process-wide logger used where no other was given: writes to standard error.
Logger DefaultLogger();
void SetDefaultLogger(Logger log);

}  // namespace vel
