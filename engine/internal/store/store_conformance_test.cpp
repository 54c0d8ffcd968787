// The shared store suite against the folder store (durable and with deferred syncs) and the S3
// store (at a bucket's root and under a prefix) on the test environment's server.
#include "engine/internal/store/store_conformance.h"

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/s3env_test.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/s3.h"
#include "engine/internal/store/testing/memstore.h"
#include "platform/powercutfs_test.h"

namespace vel::store {
namespace {

using testutil::TempDir;

StoreUnderTest MakeFS(FSOptions opts) {
  // Each store gets its own folder, removed with the store; its writes go through a file
  // system that can be made to fail.
  auto dir = std::make_shared<TempDir>();
  auto files = std::make_shared<platform::testing::PowerCutFS>();
  opts.fs = files.get();
  auto made = NewFS(dir->Sub("objects"), opts);
  if (!made.ok()) return {nullptr, made.error().text()};
  FSPtr fs = *made;
  return {StorePtr(fs.get(),
                   [fs, dir, files](Store*) mutable {
                     files->FailAll(Error());
                     fs.reset();
                     dir.reset();
                   }),
          "", [files](bool fail) { files->FailAll(fail ? Error::FromErrno(ENOSPC, "write") : Error()); }};
}

INSTANTIATE_TEST_SUITE_P(Folder, StoreConformance,
                         ::testing::Values(StoreFactory{"durable", [] { return MakeFS({}); }},
                                           StoreFactory{"deferred", [] { return MakeFS({.deferSync = true}); }}),
                         StoreFactoryName);

// The test stores of the other components keep the same rules as the real ones.
template <class S>
StoreUnderTest WithFailures(std::shared_ptr<S> st) {
  return {st, "", [st](bool fail) { st->FailPuts(fail); }};
}

INSTANTIATE_TEST_SUITE_P(
    TestStores, StoreConformance,
    ::testing::Values(StoreFactory{"memory", [] { return WithFailures(std::make_shared<testing::MemStore>()); }},
                      StoreFactory{"memory_syncing",
                                   [] { return WithFailures(std::make_shared<testing::SyncingMemStore>()); }},
                      StoreFactory{"pass_through",
                                   [] {
                                     StoreUnderTest folder = MakeFS({.deferSync = true});
                                     return WithFailures(std::make_shared<testing::PassThrough>(folder.store));
                                   }}),
    StoreFactoryName);

// A store on a bucket of its own, removed with the store. A small listing page makes every
// listing of the suite span several pages.
StoreUnderTest MakeS3(const std::string& prefix) {
  std::optional<s3client::TestServer> server = s3client::ConnectTestServer();
  if (!server) return {nullptr, s3client::kNoServer};
  auto bucket = std::make_shared<s3client::TestBucket>(server->client, "store");
  if (bucket->error()) {
    ADD_FAILURE() << "bucket: " << bucket->error().text();
    return {nullptr, "no bucket"};
  }
  auto s3 = std::make_shared<S3>(server->client, bucket->name(), prefix, 3);
  return {StorePtr(s3.get(),
                   [s3, bucket](Store*) mutable {
                     s3.reset();
                     bucket.reset();
                   }),
          ""};
}

INSTANTIATE_TEST_SUITE_P(S3, StoreConformance,
                         ::testing::Values(StoreFactory{"bucket_root", [] { return MakeS3(""); }},
                                           StoreFactory{"under_prefix", [] { return MakeS3("backups/equipo"); }}),
                         StoreFactoryName);

}  // namespace
}  // namespace vel::store
