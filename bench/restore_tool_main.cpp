// One restore of the newest point that bench/backup_tool stored in a folder destination, the way
// the service restores (the whole point into an output folder), for bench/peers.sh to time
// against other backup programs. Not a user-facing tool: the keys are backup_tool's fixed ones.
//
//   restore_tool --dest DIR --out DIR [--workers N]
//
// Prints one line of JSON with the point's key, the seconds taken and the files and bytes.
#include <chrono>
#include <string>

#include "base/json.h"
#include "bench/bench_box.h"
#include "bench/tool.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/restore/restore.h"
#include "engine/internal/store/fs.h"

namespace vel {
namespace {

using bench::kMachine;

struct Args {
  std::string dest, out;
  int workers = 0;
};

Result<Args> Parse(int argc, char** argv) {
  Args a;
  VEL_TRY(bench::ParseFlags(argc, argv, {{"--dest", &a.dest}, {"--out", &a.out}, {"--workers", &a.workers}}));
  if (a.dest.empty() || a.out.empty()) return Errorf("uso: restore_tool --dest DIR --out DIR [--workers N]");
  return a;
}

Result<json::Value> Run(int argc, char** argv) {
  VEL_ASSIGN_OR_RETURN(Args a, Parse(argc, argv));
  Context ctx = Context::Background();
  VEL_ASSIGN_OR_RETURN(cryptobox::BoxPtr box, bench::FixedBox());
  VEL_ASSIGN_OR_RETURN(store::FSPtr st, store::NewFS(a.dest));

  auto t0 = std::chrono::steady_clock::now();
  VEL_ASSIGN_OR_RETURN(layout::LatestResult latest, layout::LatestManifest(ctx, *st, *box, kMachine));
  if (!latest.manifest) return Errorf("{} no tiene ninguna copia", a.dest);
  restore::RestoreProgress last;
  restore::RestoreOptions opts{.OnProgress = [&](const restore::RestoreProgress& p) { last = p; },
                               .Workers = a.workers};
  VEL_TRY(restore::RestoreWith(ctx, st, box, *latest.manifest, a.out, opts));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  json::Value out = json::Value::object();
  out["manifest"] = latest.key;
  out["seconds"] = secs;
  out["files"] = last.FilesDone;
  out["bytes"] = last.BytesDone;
  return out;
}

}  // namespace
}  // namespace vel

int main(int argc, char** argv) {
  return vel::bench::RunTool("restore_tool", [&] { return vel::Run(argc, argv); });
}
