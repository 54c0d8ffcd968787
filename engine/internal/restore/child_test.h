// A restore run as another user, in a fresh process of the test program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/restore/fixture_test.h"

namespace vel::restore::testing {

// How the restores run by another user ended: the first failure's text (empty when every round
// succeeded) and the last round's result.
struct UserRestore {
  std::string error;
  json::Value result;
};

// Puts what `b`'s store still holds pending in its place on disk, where another process sees it.
void SyncForAnotherProcess(PointBuilder& b);

// Restores the point `m` of the folder store `store_dir` (a PointBuilder's, with its box) into
// `out`, `rounds` times, as the user `uid` (this one's own, or any when this process is root) with
// the group `gid` and the supplementary `groups`,
// with `workers` workers. It runs in a fresh process of this test program: a forked copy of a
// program with threads may not start threads of its own, and a restore starts its workers. The
// store must be on disk (SyncForAnotherProcess) and `out`'s parent open to that user.
UserRestore RestoreAsUser(const std::string& store_dir, const layout::Manifest& m, const std::string& out, uid_t uid,
                          gid_t gid, const std::vector<gid_t>& groups, int workers = 0, int rounds = 1);

}  // namespace vel::restore::testing
