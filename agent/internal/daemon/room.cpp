// The service's own disk: the reserve of room in the work folder, and what happens when the
// work folder's disk is full.
#include "agent/internal/daemon/daemon.h"

namespace vel::daemon {
namespace {

std::string NoRoomText(const std::string& work_dir, const Error& cause) {
  return fmt::format(
      "la carpeta de trabajo {} se ha quedado sin espacio (disco lleno): no se hace ninguna copia hasta que se "
      "libere espacio en ese disco ({})",
      work_dir, cause.text());
}

}  // namespace

Error Daemon::MakeRoom() {
  Error e = reserve_.Ensure();
  std::string problem;
  bool changed = false;
  {
    MutexLock lock(mu_);
    if (e.Is(ErrKind::kNoSpace)) {
      changed = room_problem_.empty();
      room_problem_ = NoRoomText(work_dir_, e);
      problem = room_problem_;
    } else if (!room_problem_.empty()) {
      changed = true;
      room_problem_.clear();
    }
  }
  if (!problem.empty()) {
    if (changed) Logf(log_, "daemon: {}", problem);
    return Error::Wrap(problem, e);
  }
  if (changed) Logf(log_, "daemon: vuelve a haber espacio en la carpeta de trabajo {}", work_dir_);
  // Any other failure (a folder that refuses the file) leaves the runs alone: they need no reserve.
  if (e) Logf(log_, "daemon: no se pudo reservar espacio en la carpeta de trabajo: {}", e);
  return {};
}

Error Daemon::NoRoom(const Error& cause) {
  std::string problem = NoRoomText(work_dir_, cause);
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = room_problem_.empty();
    room_problem_ = problem;
  }
  if (changed) Logf(log_, "daemon: {}", problem);
  return Error::Wrap(std::move(problem), cause, ErrKind::kNoSpace);
}

void Daemon::OutOfRoom(const Error& cause) {
  const bool released = reserve_.Release();
  std::string problem = NoRoomText(work_dir_, cause);
  {
    MutexLock lock(mu_);
    room_problem_ = problem;
  }
  Logf(log_, "daemon: {}{}", problem, released ? "; se libera la reserva de espacio para anotarlo" : "");
}

}  // namespace vel::daemon
