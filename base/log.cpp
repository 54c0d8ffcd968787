/*
 * Builds log lines and writes them to C streams, and keeps the process-wide fallback logger behind
 * a mutex. LogWriter assembles a line before taking its lock, then writes it whole to each stream.
 */
#include "base/log.h"

#include "base/mutex.h"
#include "base/timefmt.h"

namespace vel {
namespace {

Mutex g_default_mu;
Logger& DefaultSlot() VEL_REQUIRES(g_default_mu) {
  static Logger* slot = new Logger([](std::string_view line) {
    static Mutex mu;
    MutexLock lock(mu);
    fmt::print(stderr, "{}\n", line);
  });
  return *slot;
}

}  // namespace

LogWriter::LogWriter(std::string prefix, bool with_time) : prefix_(std::move(prefix)), with_time_(with_time) {}

void LogWriter::AttachStream(FILE* stream) {
  MutexLock lock(mu_);
  streams_.push_back(stream);
}

void LogWriter::AttachFile(FILE* file) {
  MutexLock lock(mu_);
  owned_.emplace_back(file, &fclose);
  streams_.push_back(file);
}

void LogWriter::Write(std::string_view text) {
  std::string line = prefix_;
  if (with_time_) {
    line += FormatLogStamp(SystemClock().Now());
    line += ' ';
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(mu_);
  for (FILE* f : streams_) {
    fwrite(line.data(), 1, line.size(), f);
    fflush(f);
  }
}

Logger LogWriter::AsLogger() {
  // Captures a bare pointer, so the writer must outlive every Logger made from it.
  return [this](std::string_view line) { Write(line); };
}

Logger DefaultLogger() {
  MutexLock lock(g_default_mu);
  // Returns a copy, so callers log without holding g_default_mu and keep their logger after a
  // later SetDefaultLogger.
  return DefaultSlot();
}

void SetDefaultLogger(Logger log) {
  MutexLock lock(g_default_mu);
  DefaultSlot() = std::move(log);
}

}  // namespace vel
