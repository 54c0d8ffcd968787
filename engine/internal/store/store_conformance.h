// One test suite for every Store implementation. A test program includes this header in exactly
// one of its files and instantiates the suite with a factory of fresh, empty stores:
//
//   INSTANTIATE_TEST_SUITE_P(Folder, StoreConformance,
//                            ::testing::Values(StoreFactory{"fs", [] { return MakeMyStore(); }}),
//                            StoreFactoryName);
//
// A factory that cannot make its store (its test server is absent) returns a null store and a
// reason, and the tests skip.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testutil/testutil.h"
#include "engine/internal/store/store.h"

namespace vel::store {

struct StoreUnderTest {
  StorePtr store;  // null: skip, for `skipReason`
  std::string skipReason;
  // Makes every later write of the store fail (true) or work again (false); empty when the
  // store cannot be made to fail.
  std::function<void(bool)> failWrites;
};

struct StoreFactory {
  std::string name;
  std::function<StoreUnderTest()> make;  // a fresh store that holds no objects
};

// Test listings show the factory's name rather than its bytes.
inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

inline std::string StoreFactoryName(const ::testing::TestParamInfo<StoreFactory>& info) { return info.param.name; }

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    StoreUnderTest made = GetParam().make();
    // A factory that failed has said why; only a missing server skips.
    if (!made.store && HasFailure()) GTEST_FAIL() << made.skipReason;
    if (!made.store) GTEST_SKIP() << made.skipReason;
    store_ = made.store;
    fail_writes_ = made.failWrites;
  }

  void MustPut(const std::string& key, std::string_view content) {
    Error e = store_->Put(ctx_, key, AsBytes(content));
    ASSERT_FALSE(e) << key << ": " << e.text();
  }
  std::string MustGet(const std::string& key) {
    auto got = store_->Get(ctx_, key);
    EXPECT_TRUE(got.ok()) << key << ": " << got.error().text();
    return got.ok() ? std::string(AsText(*got)) : std::string();
  }
  std::vector<std::string> MustTopFolders() {
    auto got = TopFolders(ctx_, *store_);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::vector<std::string>{};
  }
  std::vector<std::string> MustList(const std::string& prefix) {
    auto got = store_->List(ctx_, prefix);
    EXPECT_TRUE(got.ok()) << prefix << ": " << got.error().text();
    return got.ok() ? *got : std::vector<std::string>{};
  }

  Context ctx_ = Context::Background();
  StorePtr store_;
  std::function<void(bool)> fail_writes_;
};

TEST_P(StoreConformance, PutThenGetGivesTheSameBytes) {
  Bytes binary = testutil::PseudoRandomBytes(300000, 7);
  binary[10] = 0;
  ASSERT_FALSE(store_->Put(ctx_, "m/bin", binary));
  auto got = store_->Get(ctx_, "m/bin");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, binary);

  MustPut("m/empty", "");
  EXPECT_EQ(MustGet("m/empty"), "");
  auto exists = store_->Exists(ctx_, "m/empty");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

TEST_P(StoreConformance, PutReplacesAnExistingObject) {
  MustPut("k", "first version, longer than the second");
  MustPut("k", "second");
  EXPECT_EQ(MustGet("k"), "second");
  EXPECT_EQ(MustList(""), std::vector<std::string>{"k"});
}

TEST_P(StoreConformance, MissingObjectIsNotFoundAndDoesNotExist) {
  MustPut("present/x", "x");
  for (std::string key : {"absent", "present/y", "present/x/below"}) {
    auto got = store_->Get(ctx_, key);
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_TRUE(got.error().Is(kErrNotFound)) << key << ": " << got.error().text();
    EXPECT_EQ(got.error().text(), "store: objeto no encontrado");
    auto exists = store_->Exists(ctx_, key);
    ASSERT_TRUE(exists.ok()) << key << ": " << exists.error().text();
    EXPECT_FALSE(*exists) << key;
  }
}

TEST_P(StoreConformance, ListFiltersByPrefixInByteOrder) {
  // Byte order puts "-" before "/" before digits before upper case before lower case before
  // multi-byte UTF-8.
  std::vector<std::string> keys = {"m1/chunks-files/ab/cd/abcd",
                                   "m1/chunks-files/00/11/0011",
                                   "m1/manifests-files/1",
                                   "m1/chunks-files-x",
                                   "m10/chunks-files/z",
                                   "m1/Z",
                                   "m1/ñ",
                                   "m1/n",
                                   "top"};
  for (const std::string& k : keys) MustPut(k, k);

  std::vector<std::string> all = keys;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(MustList(""), all);
  EXPECT_EQ(MustList("m1/chunks-files/"),
            (std::vector<std::string>{"m1/chunks-files/00/11/0011", "m1/chunks-files/ab/cd/abcd"}));
  EXPECT_EQ(MustList("m1/chunks-files"), (std::vector<std::string>{"m1/chunks-files-x", "m1/chunks-files/00/11/0011",
                                                                   "m1/chunks-files/ab/cd/abcd"}));
  EXPECT_EQ(MustList("m1"), (std::vector<std::string>{"m1/Z", "m1/chunks-files-x", "m1/chunks-files/00/11/0011",
                                                      "m1/chunks-files/ab/cd/abcd", "m1/manifests-files/1", "m1/n",
                                                      "m1/ñ", "m10/chunks-files/z"}));
  EXPECT_TRUE(MustList("nothing-here/").empty());
}

// A destination's machines are the folders at its top: named once each, in byte order, whether
// the store lists them itself or from every key; a key without a "/" names no folder.
TEST_P(StoreConformance, TopFoldersNameEachFolderOnce) {
  EXPECT_TRUE(MustTopFolders().empty());
  for (const char* k : {"m1/chunks-files/ab/cd/abcd", "m1/keyring/wrapped.json", "m10/destination.json", "top",
                        ".velatra-probe/probe/0a1b", "año/x", "m1/manifests-files/1.json", "a b/c/d/e"}) {
    MustPut(k, k);
  }
  const std::vector<std::string> want = {".velatra-probe", "a b", "año", "m1", "m10"};
  EXPECT_EQ(MustTopFolders(), want);
  if (store_->AsFolderLister() != nullptr) {
    auto own = store_->AsFolderLister()->TopFolders(ctx_);
    ASSERT_TRUE(own.ok()) << own.error().text();
    EXPECT_EQ(*own, want);
  }
}

TEST_P(StoreConformance, ListInfoGivesSizesWhenOffered) {
  InfoLister* lister = store_->AsInfoLister();
  if (lister == nullptr) GTEST_SKIP() << "this store lists keys only";
  MustPut("d/a", "12345");
  MustPut("d/b", "");
  MustPut("e/c", "1");
  auto infos = lister->ListInfo(ctx_, "d/");
  ASSERT_TRUE(infos.ok()) << infos.error().text();
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].Key, "d/a");
  EXPECT_EQ((*infos)[0].Size, 5);
  EXPECT_EQ((*infos)[1].Key, "d/b");
  EXPECT_EQ((*infos)[1].Size, 0);
  for (const ObjectInfo& i : *infos) EXPECT_NE(i.LastModified, kZeroTime) << i.Key;
}

TEST_P(StoreConformance, KeysWithSpacesPlusAndAccents) {
  std::vector<std::string> keys = {"con espacio/a b", "mas+signo/c+d", "año/niño ñ.txt", "sym/!$&'()*,;=@~"};
  for (const std::string& k : keys) MustPut(k, "v:" + k);
  for (const std::string& k : keys) EXPECT_EQ(MustGet(k), "v:" + k);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(MustList(""), sorted);
}

TEST_P(StoreConformance, ConcurrentPutsOfDistinctKeys) {
  constexpr int kThreads = 8, kPerThread = 16;
  std::vector<std::thread> threads;
  std::vector<Error> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread && !errors[t]; ++i) {
        std::string key = "c/" + std::to_string(t) + "/" + std::to_string(i);
        errors[t] = store_->Put(ctx_, key, AsBytes(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Error& e : errors) ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(MustList("c/").size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(MustGet("c/3/7"), "c/3/7");
}

// A cancelled run must not go on writing to or reading from its destination: every operation
// under a cancelled context ends with the cancellation, and a cancelled Put stores nothing.
TEST_P(StoreConformance, ACancelledContextEndsEveryOperation) {
  MustPut("kept", "v");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto expect_cancelled = [](const Error& e, std::string_view op) {
    EXPECT_TRUE(e.Is(ErrKind::kCancelled)) << op << ": " << (e ? e.text() : "no error");
  };
  expect_cancelled(store_->Put(cancelled, "new", AsBytes("x")), "Put");
  auto got = store_->Get(cancelled, "kept");
  expect_cancelled(got.ok() ? Error() : got.error(), "Get");
  auto exists = store_->Exists(cancelled, "kept");
  expect_cancelled(exists.ok() ? Error() : exists.error(), "Exists");
  auto listed = store_->List(cancelled, "");
  expect_cancelled(listed.ok() ? Error() : listed.error(), "List");
  if (InfoLister* lister = store_->AsInfoLister()) {
    auto infos = lister->ListInfo(cancelled, "");
    expect_cancelled(infos.ok() ? Error() : infos.error(), "ListInfo");
  }
  auto folders = TopFolders(cancelled, *store_);
  expect_cancelled(folders.ok() ? Error() : folders.error(), "TopFolders");
  EXPECT_EQ(MustList(""), std::vector<std::string>{"kept"});
}

// A write that fails says so, and leaves what the store held: the old object under its key,
// no new key in a listing, no half-written object; the store works again afterwards.
TEST_P(StoreConformance, AFailedPutKeepsWhatWasThere) {
  if (!fail_writes_) GTEST_SKIP() << "this store cannot be made to fail";
  MustPut("d/k", "old version");
  fail_writes_(true);
  EXPECT_TRUE(store_->Put(ctx_, "d/k", AsBytes("new version")));
  EXPECT_TRUE(store_->Put(ctx_, "d/other", AsBytes("x")));
  EXPECT_TRUE(store_->Put(ctx_, "e/deeper/new", AsBytes("y")));
  fail_writes_(false);
  EXPECT_EQ(MustGet("d/k"), "old version");
  EXPECT_EQ(MustList(""), std::vector<std::string>{"d/k"});
  MustPut("d/other", "x");
  EXPECT_EQ(MustList(""), (std::vector<std::string>{"d/k", "d/other"}));
}

TEST_P(StoreConformance, LargeObjectRoundTrip) {
  Bytes big = testutil::PseudoRandomBytes(9 * 1024 * 1024 + 17, 11);
  ASSERT_FALSE(store_->Put(ctx_, "big/object", big));
  auto got = store_->Get(ctx_, "big/object");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got == big);
}

}  // namespace vel::store
