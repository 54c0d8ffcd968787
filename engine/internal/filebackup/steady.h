// Whether a read of a file that others may be writing gave one version of it. A file's times
// move when a write begins, and only to the kernel's clock tick, so two looks that agree say
// nothing of writes made within the tick of the last one: a look counts only once the file has
// been left alone for a while, as its change time shows, or as two looks that far apart show.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/fsmeta.h"

namespace vel::filebackup {

// How long a file must have been left alone before a read of it counts as one version: far over
// a clock tick (1 to 10 ms), and over what a writer held up in the middle of one write (by a
// loaded machine) is likely to wait, as that write moved the times only when it began.
inline constexpr std::chrono::seconds kQuietFor{1};
// Times kept to the second (FAT keeps them to two): a write within that long leaves them as
// they were.
inline constexpr std::chrono::seconds kCoarseTimeGrain{2};
// Reads of one file that found it changing before it is given up for this run.
inline constexpr int kReadAttempts = 3;

// The same size, modification and change times (to the nanosecond) and inode: no write, no
// truncation and no change of the file's status between the two looks, at the times' grain.
bool SameState(const platform::FileMeta& a, const platform::FileMeta& b);

// How much longer the file seen as `m` at `now_nano` (Unix nanoseconds) must stay as it is to
// count as left alone: none when its change time is far enough behind;
// never more than the whole quiet time and grain (times ahead of this clock, as a network share
// may keep them, are told by two looks that far apart).
std::chrono::nanoseconds QuietIn(const platform::FileMeta& m, int64_t now_nano);

}  // namespace vel::filebackup
