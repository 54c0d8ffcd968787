/*
 * Runs the sink over a real folder store in a temporary directory, with syncs deferred. The first
 * test writes through a counting wrapper and reads back from the folder store beneath it. The
 * second uses the folder store directly and checks the disk before and after a flush.
 */
#include "engine/internal/store/simplesink.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/testing/memstore.h"
#include "platform/files.h"

namespace vel::store {
namespace {

class SimpleSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = cryptobox::Box::New(Bytes(32, 1), Bytes(32, 2));
    ASSERT_TRUE(box.ok()) << box.error().text();
    box_ = *box;
    auto fs = NewFS(dir_.path(), FSOptions{.deferSync = true});
    ASSERT_TRUE(fs.ok());
    fs_ = *fs;
    counting_ = std::make_shared<testing::PassThrough>(fs_);
  }
  // Declared first so that it is destroyed last, after the stores that use its path.
  testutil::TempDir dir_;
  cryptobox::BoxPtr box_;
  FSPtr fs_;
  std::shared_ptr<testing::PassThrough> counting_;  // counts the writes that reach the folder store
  Context ctx_ = Context::Background();
};

TEST_F(SimpleSinkTest, SealsNewChunksUnderTheirLayoutKeyAndSkipsKnownOnes) {
  SimpleSink sink(counting_, box_, KeyLayout{"m/chunks-files/", 2});
  Bytes plain = testutil::PseudoRandomBytes(100000, 3);
  std::string id = box_->ChunkID(plain);

  auto stored = sink.Put(ctx_, id, plain);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  // Depth 2 gives two folder levels of two characters each: an id starting "abcd" lands under
  // "ab/cd/".
  std::string key = "m/chunks-files/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
  auto sealed = fs_->Get(ctx_, key);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(*stored, static_cast<int64_t>(sealed->size()));
  auto opened = box_->Open(*sealed, id);  // the identifier is the associated data
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);
  // Opening with the full key must fail, which shows that the bare id was bound.
  EXPECT_FALSE(box_->Open(*sealed, key).ok());

  auto again = sink.Put(ctx_, id, plain);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(counting_->Puts(), 1);
}

TEST_F(SimpleSinkTest, FlushMakesDeferredChunksDurable) {
  SimpleSink sink(fs_, box_, KeyLayout{"c/", 0});
  Bytes plain(10, 'x');
  std::string id = box_->ChunkID(plain);
  ASSERT_TRUE(sink.Put(ctx_, id, plain).ok());
  ASSERT_NE(sink.AsFlusher(), nullptr);
  // With syncs deferred, the chunk has no file under its final name until Flush.
  EXPECT_FALSE(platform::Exists(dir_.Sub("c/" + id)));
  ASSERT_FALSE(sink.AsFlusher()->Flush());
  EXPECT_TRUE(platform::Exists(dir_.Sub("c/" + id)));
}

}  // namespace
}  // namespace vel::store
