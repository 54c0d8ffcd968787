// What the runs' tests share: an Env of fixed keys whose work folder holds its chunk index and
// whose log lines are kept, and an S3 server that stops taking uploads. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/internal/jobs/runner.h"
#include "base/testutil/loglines.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "platform/files.h"

namespace vel::jobs {

// Points `env` at the work folder `work`, which exists, and opens the chunk index kept there.
inline void UseWorkDir(Env& env, const std::string& work) {
  auto index = api::Fn.OpenChunkIndex(work + "/chunkindex.db");
  ASSERT_TRUE(index.ok()) << index.error().text();
  env.WorkDir = work;
  env.Index = std::shared_ptr<api::ChunkIndex>(std::move(*index));
}

// Readies `env` for the runs of `machine`: a box whose data key is 32 bytes of `key_byte` and whose
// id key is 32 of the next value, the work folder `work` (made here) with its chunk index, and
// `log` to keep its lines. Call it within ASSERT_NO_FATAL_FAILURE.
inline void ReadyEnv(Env& env, const std::string& machine, uint8_t key_byte, const std::string& work,
                     testutil::LogLines& log) {
  auto box = api::Fn.NewBox(Bytes(32, key_byte), Bytes(32, key_byte + 1));
  ASSERT_TRUE(box.ok()) << box.error().text();
  env.MachineID = machine;
  env.Box = *box;
  env.Log = log.AsLogger();
  ASSERT_FALSE(platform::MkdirAll(work));
  ASSERT_NO_FATAL_FAILURE(UseWorkDir(env, work));
}

// Whether a request to an S3 server lists a bucket.
inline bool IsListing(const s3client::SeenRequest& r) { return r.target.find("list-type=2") != std::string::npos; }

// An S3 server that stops taking uploads, as a full cluster does: every chunk upload is counted
// in `stalled` and gets no answer until the server stops; other uploads succeed, listings are
// empty and every other request finds nothing.
inline s3client::FakeS3::Script StallChunkUploads(std::atomic<int>& stalled) {
  return [&stalled](const s3client::SeenRequest& r, int) {
    if (r.method == "PUT" && r.target.find("/chunks-files/") != std::string::npos) {
      ++stalled;
      return s3client::Reply{.stall = true};
    }
    if (r.method == "PUT") return s3client::Reply{200};
    if (r.method == "GET" && IsListing(r)) {
      return s3client::Reply{200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"};
    }
    return s3client::FakeS3::Error(404, "NoSuchKey", "no");
  };
}

}  // namespace vel::jobs
