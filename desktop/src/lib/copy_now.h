// "Copiar ahora" of the tray: every job run now, one after the other, each started only once
// the one before has ended (two jobs on one folder cannot run at once, and several jobs at once
// only compete for the disk and the network). What the pass comes to, and when it cannot run
// at all, is said in one Spanish line for the tray.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "desktop/src/lib/tray_status.h"

namespace vel::desktop {

// One line of news from a pass, for the tray's menu and title. `problem`: the pass could not
// start or could not go on (the service is missing or locked, say), worth telling at once.
struct CopyNews {
  std::string text;
  bool problem = false;
  friend bool operator==(const CopyNews&, const CopyNews&) = default;
};

struct CopyPace {
  // How often the status is read while a job runs.
  std::chrono::milliseconds poll{2000};
  // How long a job whose run never shows as running is waited for before the next one starts
  // (a run that the service refused, or one that ended between two reads).
  std::chrono::milliseconds start_grace{10000};
};

// Runs every job that the status lists, in its order, one at a time; a job already running is
// waited for instead of being started again. Tells each step through `tell`, and ends early
// when the context ends, the service goes away or it becomes locked. Returns how many jobs ran.
int CopyJobsInTurn(const Context& ctx, const ServiceCall& call, const std::function<void(const CopyNews&)>& tell,
                   CopyPace pace = {});

}  // namespace vel::desktop
