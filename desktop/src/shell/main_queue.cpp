#include "desktop/src/shell/main_queue.h"

#include <glib.h>

namespace vel::desktop::shell {
namespace {

struct Posted {
  std::weak_ptr<int> alive;
  std::function<void()> fn;
};

gboolean RunPosted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  // The owner dies on this same thread, so a live token here stays live while fn runs.
  if (!posted->alive.expired()) posted->fn();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { std::unique_ptr<Posted> owned(static_cast<Posted*>(data)); }

}  // namespace

void MainQueue::Poster::Post(std::function<void()> fn) const {
  auto posted = std::make_unique<Posted>(Posted{alive_, std::move(fn)});
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, posted.release(), FreePosted);
}

}  // namespace vel::desktop::shell
