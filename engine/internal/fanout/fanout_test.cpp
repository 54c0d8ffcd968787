/*
 * Drives the fan-out sink, its store over healthy destinations and the previous-point lookups
 * against in-memory stores and temporary folders. Numbered chunks of repeatable content go through
 * Put, while hooks on a store make chosen operations fail and the stores count every attempt. The
 * tests then compare returned byte counts, reports, stored objects and index rows with the
 * expected ones. Index rows trail the uploads, since marks wait in a queue, so a test that counts
 * them must first fill a batch or call Flush. Error texts are mostly compared whole, so rewording
 * a message in the sink breaks these tests.
 */
#include "engine/internal/fanout/fanout.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/sqlite.h"
#include "base/testutil/testutil.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::fanout {
namespace {

using store::testing::MemStore;
using store::testing::Op;
using store::testing::Recorder;
using store::testing::SyncingMemStore;

// Its text is "store: disco lleno", which the expected messages below repeat, either bare as in a
// report or behind the prefix that the policy adds.
const Error kErrInjected = Recorder::ErrDiskFull();

// Fails Put number `n` (1-based, counting every attempt) with kErrInjected; with `onward`, every
// later one too.
Recorder::Hook FailPutAt(int n, bool onward = false) {
  // The count lives behind a shared pointer, so copies of the hook advance one counter, and it is
  // atomic because several upload workers may run the hook at once.
  auto puts = std::make_shared<std::atomic<int>>(0);
  return [=](Op op, const std::string&) -> Error {
    // Other operations pass without advancing the count, so an Exists made before a Put does not
    // shift which Put fails.
    if (op != Op::kPut) return {};
    const int k = ++*puts;
    // With n = 7 and no onward, Puts 1 to 6 pass, 7 fails and 8 passes again; with n = 50 and
    // onward, 50 and everything after it fail. The empty Error means success.
    return k == n || (onward && k > n) ? kErrInjected : Error();
  };
}

// Fails every read with kErrInjected; writes and syncs work.
Error FailReads(Op op, const std::string&) { return op == Op::kPut || op == Op::kSync ? Error() : kErrInjected; }

// Fails every Sync with `err`.
Recorder::Hook FailSyncs(Error err) {
  // The error is captured by value, because the hook runs long after this function and its
  // argument are gone.
  return [err](Op op, const std::string&) { return op == Op::kSync ? err : Error(); };
}

cryptobox::BoxPtr TestBox() {
  Bytes data(32, 0x11), id(32, 0x22);
  return *cryptobox::Box::New(data, id);
}

// Keys under this layout are the prefix, two folder levels of two characters each taken from the
// start of the identifier, and then the whole identifier; the two-folder test below spells this
// out.
const store::KeyLayout kLayout{"m1/chunks-files/", 2};

// A plaintext with the identifier the box derives from it. Put receives the two separately, so
// they must come from the same box that the sink was given.
struct Chunk {
  std::string id;
  Bytes data;
};
// The number alone decides the content, so a test can rebuild a chunk later to learn its
// identifier. Sizes run from 64 to 80 bytes: n = 1000 gives 1000 % 17 = 14, so 78 bytes from seed
// 1001. The seed differs for each n, which keeps chunks of equal size apart.
Chunk MakeChunk(const cryptobox::Box& box, int n) {
  Bytes data = testutil::PseudoRandomBytes(64 + n % 17, static_cast<uint64_t>(n) + 1);
  return {box.ChunkID(data), data};
}

// Puts the chunks numbered [from, to) through `sink`. Call it within ASSERT_NO_FATAL_FAILURE.
void PutChunks(Sink& sink, const cryptobox::Box& box, int from, int to, const Context& ctx = Context::Background()) {
  // The upper bound is excluded, so 0 to 999 stores 999 chunks and 999 to 1000 stores one. A
  // failing ASSERT returns from this helper alone; without the wrapper asked for above, the
  // calling test would carry on with chunks missing.
  for (int i = from; i < to; ++i) {
    Chunk c = MakeChunk(box, i);
    Result<int64_t> put = sink.Put(ctx, c.id, c.data);
    ASSERT_TRUE(put.ok()) << "chunk " << i << ": " << put.error().text();
  }
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each call opens an index of its own. Destinations may also share one, since its rows are kept
// per destination id, as several tests below do.
std::shared_ptr<chunkindex::Index> MemIndex() { return *chunkindex::Index::Open(":memory:"); }

int64_t CountOf(chunkindex::Index& idx, const std::string& dest) { return *idx.Count(Context::Background(), dest); }

// The flags follow the order of the destination list, so a test can compare them by position.
std::vector<bool> Degraded(const Sink& s) {
  std::vector<bool> out;
  for (const DestReport& r : s.Report()) out.push_back(r.degraded);
  return out;
}

// --- construction ---------------------------------------------------------------------------

TEST(FanOutNew, RefusesEmptyListMissingPartsAndRepeatedIDs) {
  auto st = std::make_shared<MemStore>();
  // Each list breaks one rule of construction, except the last, which breaks two to show which is
  // reported. The identifier with a quote and a newline checks that the message escapes it instead
  // of printing it raw.
  struct Case {
    std::vector<Dest> dests;
    std::string want;
  } cases[] = {
      {{}, "fanout: hace falta al menos un destino"},
      {{Dest{"", st, kLayout}}, "fanout: destino sin ID o sin Store"},
      {{Dest{"a", st, kLayout}, Dest{"b", nullptr, kLayout}}, "fanout: destino sin ID o sin Store"},
      {{Dest{"a\"\n", st, kLayout}, Dest{"a\"\n", st, kLayout}}, R"(fanout: destino duplicado "a\"\n")"},
      // The first fault ends construction.
      {{Dest{"a", st, kLayout}, Dest{"a", st, kLayout}, Dest{"", st, kLayout}}, R"(fanout: destino duplicado "a")"},
  };
  for (auto& c : cases) {
    auto s = Sink::New(TestBox(), Policy::kPrimary, c.dests);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // The policy value is not checked at construction. The table below relies on this when it runs a
  // sink with the value 7.
  EXPECT_TRUE(Sink::New(TestBox(), static_cast<Policy>(9), {Dest{"a", st, kLayout}}).ok());
}

// --- policies -------------------------------------------------------------------------------

struct PolicyCase {
  Policy policy;
  std::set<size_t> failing;  // destinations whose every Put fails
  std::string firstErr;      // of the first chunk's Put; "" for none
  int firstCopies;           // destinations that stored the first chunk, when it succeeded
  std::string secondErr;     // of a second chunk's Put
  // The state after both Puts, not after the first. With the primary policy and all three failing,
  // the first Put fails d0 and aborts, and the second one fails d1 and d2, so all three flags end
  // up set.
  std::vector<bool> degraded;
};

// Puts two chunks through three destinations for each pair of policy and failing set. With
// kPrimary and {1}, d0 and d2 store the first chunk, so Put returns twice the sealed length. With
// kAll and {1} the same failure aborts the first Put, yet the second succeeds, because d1 is now
// skipped and the other two still work: an abort from an upload does not close the sink to later
// Puts.
TEST(FanOutPut, PolicyAndFailingPositionTable) {
  const std::string disk = "store: disco lleno";
  auto box = TestBox();
  Chunk c1 = MakeChunk(*box, 1), c2 = MakeChunk(*box, 2);
  const std::string none2 = "fanout: ningún destino sano para el chunk " + c2.id;
  const std::string none1 = "fanout: ningún destino sano para el chunk " + c1.id;
  const PolicyCase cases[] = {
      {Policy::kPrimary, {0}, "fanout: destino primario d0: " + disk, 0, "", {true, false, false}},
      {Policy::kPrimary, {1}, "", 2, "", {false, true, false}},
      {Policy::kPrimary, {2}, "", 2, "", {false, false, true}},
      {Policy::kPrimary, {1, 2}, "", 1, "", {false, true, true}},
      // The abort leaves d1 and d2 untried; the second chunk then finds no healthy destination.
      {Policy::kPrimary, {0, 1, 2}, "fanout: destino primario d0: " + disk, 0, none2, {true, true, true}},
      {Policy::kAll, {0}, "fanout: destino d0: " + disk, 0, "", {true, false, false}},
      {Policy::kAll, {1}, "fanout: destino d1: " + disk, 0, "", {false, true, false}},
      {Policy::kAll, {2}, "fanout: destino d2: " + disk, 0, "", {false, false, true}},
      {Policy::kAny, {0}, "", 2, "", {true, false, false}},
      {Policy::kAny, {0, 2}, "", 1, "", {true, false, true}},
      {Policy::kAny,
       {0, 1, 2},
       "fanout: todos los destinos han fallado; el último, d2: " + disk,
       0,
       none2,
       {true, true, true}},
      // A policy that aborts nothing still never reports a chunk stored that is nowhere.
      {static_cast<Policy>(7), {0, 1, 2}, none1, 0, none2, {true, true, true}},
  };
  // Sealed here just to learn the length. The sink seals the chunk itself, and its bytes need not
  // equal these, but the length does, so the sum returned by Put can be predicted from it.
  Result<Bytes> sealed = box->Seal(c1.data, c1.id);
  ASSERT_TRUE(sealed.ok());
  const auto sealed_len = static_cast<int64_t>(sealed->size());

  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(fmt::format("policy {} failing {}", static_cast<int>(c.policy), fmt::join(c.failing, ",")));
    std::vector<std::shared_ptr<MemStore>> stores;
    std::vector<Dest> dests;
    for (size_t p = 0; p < 3; ++p) {
      stores.push_back(std::make_shared<MemStore>());
      // Each failing store gets its own hook and so its own count; starting at Put 1 and going
      // onward, it refuses every write.
      if (c.failing.count(p)) stores[p]->SetHook(FailPutAt(1, true));
      dests.push_back(Dest{fmt::format("d{}", p), stores[p], kLayout});
    }
    auto sink = *Sink::New(box, c.policy, dests);

    Result<int64_t> first = sink->Put(Context::Background(), c1.id, c1.data);
    if (c.firstErr.empty()) {
      ASSERT_TRUE(first.ok()) << first.error().text();
      EXPECT_EQ(*first, sealed_len * c.firstCopies);
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().text(), c.firstErr);
    }
    Result<int64_t> second = sink->Put(Context::Background(), c2.id, c2.data);
    // Success is mapped to the empty text, so one comparison covers both the cases that expect an
    // error and those that expect none.
    EXPECT_EQ(second.ok() ? "" : second.error().text(), c.secondErr);
    if (!second.ok()) {
      // The message names the chunk, but the error must still match kErrNoHealthyDest, so callers
      // can test for the condition without reading the text.
      EXPECT_TRUE(second.error().Is(kErrNoHealthyDest));
    }

    EXPECT_EQ(Degraded(*sink), c.degraded);
    for (size_t p = 0; p < 3; ++p) {
      const DestReport r = sink->Report()[p];
      EXPECT_EQ(r.id, fmt::format("d{}", p));
      // The report keeps the store's own error, without the "fanout: destino ..." prefix that the
      // aborting Put adds.
      EXPECT_EQ(r.error, c.degraded[p] ? disk : "");
      // A failed destination is never tried again.
      if (c.failing.count(p)) {
        // Two chunks were put, yet one attempt is expected. A destination that failed on the first
        // chunk is skipped for the second, and one left untried by an abort gets its single
        // attempt from the second chunk.
        EXPECT_EQ(stores[p]->Attempts(Op::kPut), 1) << p;
      }
    }
  }
}

// Two Puts are under way on d1 and both fail, in the opposite order to their start. The first
// error to arrive has to stay in the report; a later one from an upload that was already running
// must not replace it.
TEST(FanOutPut, DegradedDestinationKeepsItsFirstError) {
  auto d0 = std::make_shared<MemStore>();
  auto d1 = std::make_shared<MemStore>();
  Mutex mu;
  CondVar cv;
  bool release = false;
  // Put 1 of d1 waits and then fails with a second text; put 2 fails first.
  std::atomic<int> puts{0};
  d1->SetHook([&](Op op, const std::string&) -> Error {
    if (op != Op::kPut) return {};
    // The second Put returns before taking the mutex, so it can fail while the first is held
    // waiting. The counter is atomic because both threads reach it without the lock.
    if (++puts == 2) return kErrInjected;
    MutexLock lock(mu);
    // Waiting on the flag and not on the bare signal means a notification sent before the wait
    // begins is not lost.
    cv.Wait(mu, [&]() VEL_REQUIRES(mu) { return release; });
    return Error::New("store: segundo fallo");
  });
  auto box = TestBox();
  auto sink = *Sink::New(box, Policy::kPrimary, {Dest{"d0", d0, kLayout}, Dest{"d1", d1, kLayout}});
  Chunk c1 = MakeChunk(*box, 1), c2 = MakeChunk(*box, 2);
  // Succeeds although d1 fails in the end: d0 is the primary and stores the chunk, and under this
  // policy a failure of d1 only degrades it.
  std::thread slow([&] { EXPECT_TRUE(sink->Put(Context::Background(), c1.id, c1.data).ok()); });
  // Until the slow put took the first turn in the hook (counted attempts come before it, and the
  // second put could otherwise take the turn that waits).
  while (puts < 1) std::this_thread::yield();
  EXPECT_TRUE(sink->Put(Context::Background(), c2.id, c2.data).ok());
  {
    // The flag is set only after the Put of c2 has returned, so d1 is already marked failed when
    // the slow Put gets its own error.
    MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  // Joined before the report is read, so that both failures have been recorded; the thread also
  // uses locals of this test by reference.
  slow.join();
  std::vector<DestReport> r = sink->Report();
  EXPECT_TRUE(r[1].degraded);
  EXPECT_EQ(r[1].error, "store: disco lleno");
}

// --- what is asked and stored ---------------------------------------------------------------

TEST(FanOutPut, ChunkKnownToEveryIndexCostsNoStoreCall) {
  auto box = TestBox();
  Chunk c = MakeChunk(*box, 1);
  auto idx = MemIndex();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means the call succeeded.
  ASSERT_FALSE(idx->Mark(Context::Background(), "d0", {{c.id, 10, {}, 0}}));
  ASSERT_FALSE(idx->Mark(Context::Background(), "d1", {{c.id, 10, {}, 0}}));
  auto s0 = std::make_shared<MemStore>(), s1 = std::make_shared<MemStore>();
  auto sink = *Sink::New(box, Policy::kAll, {Dest{"d0", s0, kLayout, idx}, Dest{"d1", s1, kLayout, idx, true}});
  Result<int64_t> n = sink->Put(Context::Background(), c.id, c.data);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0);
  // Without an operation, Attempts counts all of them, so this rules out existence checks as well
  // as writes.
  EXPECT_EQ(s0->Attempts() + s1->Attempts(), 0);
  EXPECT_FALSE(sink->Flush());
  EXPECT_EQ(CountOf(*idx, "d0"), 1);  // nothing marked again
  for (const DestReport& r : sink->Report()) EXPECT_EQ(r, (DestReport{r.id, 0, 0, false, ""}));
}

// One chunk meets three kinds of destination: one with an index that lacks it but a store that has
// it, one whose index is authoritative, and one without an index. The first is asked and not
// written, the second is written without being asked, and the third is asked and then written.
TEST(FanOutPut, ExistenceCheckDependsOnIndexAndAuthority) {
  testutil::TempDir dir;
  auto box = TestBox();
  Chunk c = MakeChunk(*box, 3);
  // Kept in a file rather than in memory, because the test opens the same database again through a
  // second connection to read its table.
  auto idx = *chunkindex::Index::Open(dir.Sub("chunkindex.db"));
  std::shared_ptr<chunkindex::Index> shared(std::move(idx));
  auto present = std::make_shared<MemStore>();  // already holds the chunk; not authoritative
  // These bytes are no sealed chunk, but Put asks just whether the key exists and does not read
  // the object back.
  present->Set(kLayout.Key(c.id), Bytes{1, 2, 3});
  auto authoritative = std::make_shared<MemStore>();
  auto no_index = std::make_shared<MemStore>();
  auto sink = *Sink::New(box, Policy::kAll,
                         {Dest{"present", present, kLayout, shared}, Dest{"auth", authoritative, kLayout, shared, true},
                          Dest{"plain", no_index, kLayout}});
  Result<int64_t> n = sink->Put(Context::Background(), c.id, c.data);
  ASSERT_TRUE(n.ok()) << n.error().text();

  EXPECT_EQ(present->Attempts(Op::kExists), 1);
  EXPECT_EQ(present->Attempts(Op::kPut), 0);
  EXPECT_EQ(authoritative->Attempts(Op::kExists), 0);  // the index is trusted to list every chunk
  EXPECT_EQ(authoritative->Attempts(Op::kPut), 1);
  EXPECT_EQ(no_index->Attempts(Op::kExists), 1);
  EXPECT_EQ(no_index->Attempts(Op::kPut), 1);
  const int64_t sealed_len = static_cast<int64_t>(authoritative->Objects().at(kLayout.Key(c.id)).size());
  // Only "auth" and "plain" were written, so the sum is two sealed lengths and "present" adds
  // nothing.
  EXPECT_EQ(*n, 2 * sealed_len);
  std::vector<DestReport> r = sink->Report();
  EXPECT_EQ(r[0], (DestReport{"present", 0, 0, false, ""}));
  EXPECT_EQ(r[1], (DestReport{"auth", sealed_len, 1, false, ""}));
  EXPECT_EQ(r[2], (DestReport{"plain", sealed_len, 1, false, ""}));

  // Three chunks or fewer never fill a batch, so the marks reach the table here and not during
  // Put.
  ASSERT_FALSE(sink->Flush());
  auto db = *sqlite::Db::Open(dir.Sub("chunkindex.db"));
  std::map<std::string, int64_t> sealed_by_dest = db->With([](sqlite::Conn& conn) {
    std::map<std::string, int64_t> out;
    auto q = *conn.Prepare("SELECT dest_id, sealed FROM chunk_index");
    while (*q->Step()) out[q->Text(0)] = q->Int(1);
    q->Reset();
    return out;
  });
  // A chunk found by the existence check is marked too, with a sealed size of 0 because nothing
  // was uploaded. The destination without an index leaves no row.
  EXPECT_EQ(sealed_by_dest, (std::map<std::string, int64_t>{{"auth", sealed_len}, {"present", 0}}));
}

// A chunk known damaged on a destination is stored there again: the store's own answer (a
// damaged object still exists) is not asked, and the sink does not claim to hold it.
TEST(FanOutPut, AKnownDamagedChunkIsStoredAgainWithoutAskingTheStore) {
  auto box = TestBox();
  Chunk c = MakeChunk(*box, 7);
  auto idx = MemIndex();
  auto damaged = std::make_shared<MemStore>();
  damaged->Set(kLayout.Key(c.id), Bytes{1, 2, 3});  // cut short: exists, but does not open
  auto healthy = std::make_shared<MemStore>();
  healthy->Set(kLayout.Key(c.id), Bytes{4});
  auto known = std::make_shared<const std::set<std::string>>(std::set<std::string>{c.id});
  Dest with_damage{"roto", damaged, kLayout, idx};
  with_damage.Damaged = known;
  auto sink = *Sink::New(box, Policy::kAll, {with_damage, Dest{"sano", healthy, kLayout, idx}});
  // False although both stores have an object under this key: the damaged set overrules what the
  // first store would answer.
  EXPECT_FALSE(*sink->HasChunk(Context::Background(), c.id));

  Result<int64_t> n = sink->Put(Context::Background(), c.id, c.data);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(damaged->Attempts(Op::kExists), 0);
  EXPECT_EQ(damaged->Attempts(Op::kPut), 1);
  // The new object must open to the original plaintext, which shows that the three damaged bytes
  // were replaced and not merely that a Put was counted.
  EXPECT_EQ(*box->Open(damaged->Objects().at(kLayout.Key(c.id)), c.id), c.data);
  EXPECT_EQ(healthy->Attempts(Op::kPut), 0);
  EXPECT_EQ(*n, static_cast<int64_t>(damaged->Objects().at(kLayout.Key(c.id)).size()));
}

TEST(FanOutPut, TwoFolderDestinationsReceiveTheSameSealedBytes) {
  testutil::TempDir dir;
  auto box = TestBox();
  auto a = *store::NewFS(dir.Sub("a")), b = *store::NewFS(dir.Sub("b"));
  auto sink = *Sink::New(box, Policy::kAll, {Dest{"a", a, kLayout}, Dest{"b", b, kLayout}});
  Chunk c = MakeChunk(*box, 4);
  Result<int64_t> n = sink->Put(Context::Background(), c.id, c.data);
  ASSERT_TRUE(n.ok()) << n.error().text();

  std::string key = kLayout.Key(c.id);
  EXPECT_EQ(key, "m1/chunks-files/" + c.id.substr(0, 2) + "/" + c.id.substr(2, 2) + "/" + c.id);
  Bytes from_a = *a->Get(Context::Background(), key), from_b = *b->Get(Context::Background(), key);
  // Sealing once per destination would use a fresh nonce each time and give different bytes, so
  // equality shows that both folders received the result of a single seal.
  EXPECT_EQ(from_a, from_b);  // one seal, one nonce
  EXPECT_EQ(*n, 2 * static_cast<int64_t>(from_a.size()));
  EXPECT_EQ(*box->Open(from_a, c.id), c.data);
}

TEST(FanOutPut, IndexErrorFailsTheDestination) {
  auto st = std::make_shared<MemStore>();
  auto sink = *Sink::New(TestBox(), Policy::kAll, {Dest{"d0", st, kLayout, MemIndex()}});
  // An identifier that the index refuses is a destination failure like any other.
  Result<int64_t> n = sink->Put(Context::Background(), "xyz", AsBytes("data"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), R"(fanout: destino d0: chunkindex: id inválido "xyz")");
  // The index is consulted before the store. Its error ends the attempt and is not taken as "chunk
  // missing", which would have led to a store request.
  EXPECT_EQ(st->Attempts(), 0);
}

// --- index marks ----------------------------------------------------------------------------

TEST(FanOutMarks, The1000thPendingMarkIsWrittenAfterTheObjectsAreDurable) {
  auto box = TestBox();
  auto idx = MemIndex();
  auto st = std::make_shared<SyncingMemStore>();
  // The hook notes how many rows the index has at the moment of each sync. The values 0 and then
  // 1000 show that each batch is written after the sync that covers its objects; a mark written
  // first could outlive an object lost in a crash.
  std::vector<int64_t> count_at_sync;
  st->SetHook([&](Op op, const std::string&) -> Error {
    if (op == Op::kSync) count_at_sync.push_back(CountOf(*idx, "d0"));
    return {};
  });
  auto sink = *Sink::New(box, Policy::kPrimary, {Dest{"d0", st, kLayout, idx}});
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 0, 999));
  EXPECT_EQ(CountOf(*idx, "d0"), 0);
  EXPECT_EQ(st->Attempts(Op::kSync), 0);

  // The 999 marks so far are one short of kMarkBatch, so this single chunk fills the batch. The
  // counts are read right after Put, with no waiting.
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 999, 1000));
  EXPECT_EQ(CountOf(*idx, "d0"), 1000);
  EXPECT_EQ(count_at_sync, std::vector<int64_t>{0});  // synced before anything was marked

  // The next batch needs 2000 marks, so chunk 1001 stays queued until Flush writes it alone, after
  // a second sync.
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 1000, 1001));
  EXPECT_EQ(CountOf(*idx, "d0"), 1000);
  ASSERT_FALSE(sink->Flush());
  EXPECT_EQ(CountOf(*idx, "d0"), 1001);
  EXPECT_EQ(count_at_sync, (std::vector<int64_t>{0, 1000}));

  // Nothing pending: nothing written, no error.
  ASSERT_FALSE(sink->Flush());
  // Still two: a Flush with an empty queue does not sync the destination either.
  EXPECT_EQ(st->Attempts(Op::kSync), 2);
}

TEST(FanOutMarks, FailedBatchWriteFailsTheDestination) {
  auto box = TestBox();
  auto idx = MemIndex();
  auto st = std::make_shared<SyncingMemStore>();
  st->SetHook(FailSyncs(Error::New("store: sync falló")));
  // With kAny and a healthy d1, the failed sync aborts nothing, so all 1000 Puts succeed. The
  // batch is dropped from d0's index rather than marked, since its objects may not be durable.
  auto sink =
      *Sink::New(box, Policy::kAny, {Dest{"d0", st, kLayout, idx}, Dest{"d1", std::make_shared<MemStore>(), kLayout}});
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 0, 1000));
  EXPECT_EQ(CountOf(*idx, "d0"), 0);
  std::vector<DestReport> r = sink->Report();
  EXPECT_TRUE(r[0].degraded);
  EXPECT_EQ(r[0].error, "store: sync falló");
  EXPECT_EQ(r[0].chunksUploaded, 1000);  // the uploads themselves counted
  EXPECT_FALSE(r[1].degraded);
}

// A batch whose sync fails under a policy that aborts: the upload that filled the batch has
// already returned, so the abort reaches the run through the next Put and through Flush.
TEST(FanOutMarks, AnAbortMetByABatchIsReturnedByTheNextPutAndByFlush) {
  auto box = TestBox();
  auto idx = MemIndex();
  auto st = std::make_shared<SyncingMemStore>();
  st->SetHook(FailSyncs(Error::New("store: sync falló")));
  auto sink = *Sink::New(box, Policy::kPrimary, {Dest{"d0", st, kLayout, idx}});
  // All 1000 Puts must succeed here, including the one that fills the batch and triggers the
  // failing sync.
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 0, 1000));
  EXPECT_EQ(CountOf(*idx, "d0"), 0);
  Chunk next = MakeChunk(*box, 1000);
  auto put = sink->Put(Context::Background(), next.id, next.data);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "fanout: destino primario d0: store: sync falló");
  // The same abort comes back a second time, so handing it to a Put does not clear it.
  EXPECT_EQ(sink->Flush().text(), "fanout: destino primario d0: store: sync falló");
  EXPECT_EQ(CountOf(*idx, "d0"), 0);  // nothing marked whose objects may not be durable
  EXPECT_TRUE(sink->Report()[0].degraded);
}

TEST(FanOutMarks, DeferredFolderSyncsBeforeItsMarks) {
  testutil::TempDir dir;
  auto box = TestBox();
  auto idx = MemIndex();
  auto fs = *store::NewFS(dir.Sub("dest"), store::FSOptions{.deferSync = true});
  auto sink = *Sink::New(box, Policy::kPrimary, {Dest{"d0", fs, kLayout, idx}});
  // One full batch of 1000 and five more that only Flush writes. The index is counted after Flush,
  // because a folder that defers its syncs may write a batch from its own syncer, which Flush
  // waits for.
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 0, 1005));
  ASSERT_FALSE(sink->Flush());
  EXPECT_EQ(CountOf(*idx, "d0"), 1005);
  // Another view of the folder sees only objects that are in place, not pending ones.
  auto fresh = *store::NewFS(dir.Sub("dest"));
  auto listed = fresh->List(Context::Background(), kLayout.Prefix);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1005u);
}

TEST(FanOutMarks, FlushWritesPendingMarksAfterTheRunWasCancelled) {
  auto box = TestBox();
  auto idx0 = MemIndex(), idx1 = MemIndex();
  auto sink = *Sink::New(box, Policy::kPrimary,
                         {Dest{"d0", std::make_shared<MemStore>(), kLayout, idx0},
                          Dest{"d1", std::make_shared<MemStore>(), kLayout, idx1}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_NO_FATAL_FAILURE(PutChunks(*sink, *box, 0, 10, ctx));
  cancel();
  // The ten marks are far below a batch, so all are pending when the context is cancelled. Losing
  // them would make a later run ask the stores again about chunks it already uploaded.
  ASSERT_FALSE(sink->Flush());
  EXPECT_EQ(CountOf(*idx0, "d0"), 10);
  EXPECT_EQ(CountOf(*idx1, "d1"), 10);
}

TEST(FanOutMarks, FlushStopsAtTheFirstFailingDestination) {
  auto box = TestBox();
  auto idx0 = MemIndex(), idx1 = MemIndex();
  auto sink = *Sink::New(box, Policy::kPrimary,
                         {Dest{"d0", std::make_shared<MemStore>(), kLayout, idx0},
                          Dest{"d1", std::make_shared<MemStore>(), kLayout, idx1}});
  Chunk c = MakeChunk(*box, 1);
  ASSERT_TRUE(sink->Put(Context::Background(), c.id, c.data).ok());
  // Closing d0's index makes its mark write fail. As d0 is the primary, Flush returns that error
  // and does not go on to d1.
  ASSERT_FALSE(idx0->Close());
  EXPECT_TRUE(sink->Flush());
  EXPECT_EQ(CountOf(*idx1, "d1"), 0);  // still pending
}

// --- the store over healthy destinations ----------------------------------------------------

TEST(FanOutMultiStore, WritesToAllHealthyReadsFromTheFirst) {
  auto box = TestBox();
  auto s0 = std::make_shared<MemStore>(), s1 = std::make_shared<MemStore>(), s2 = std::make_shared<MemStore>();
  auto sink =
      *Sink::New(box, Policy::kPrimary, {Dest{"d0", s0, kLayout}, Dest{"d1", s1, kLayout}, Dest{"d2", s2, kLayout}});
  store::StorePtr ms = sink->MultiStore();
  EXPECT_EQ(ms->AsInfoLister(), nullptr);
  const Context bg = Context::Background();

  ASSERT_FALSE(ms->Put(bg, "m1/manifests-files/1.json", AsBytes("sealed manifest")));
  for (auto& s : {s0, s1, s2}) EXPECT_EQ(s->Objects().at("m1/manifests-files/1.json"), B("sealed manifest"));
  EXPECT_EQ(*ms->List(bg, "m1/"), std::vector<std::string>{"m1/manifests-files/1.json"});
  EXPECT_EQ(s0->Attempts(Op::kList), 1);
  // One List reached d0 and none the others: a read is served by one destination and its answer is
  // not compared with the rest.
  EXPECT_EQ(s1->Attempts(Op::kList) + s2->Attempts(Op::kList), 0);

  // A read error does not fail the destination.
  s0->SetHook(FailReads);
  // The error is returned as it is, without trying d1. Reads move to another destination only once
  // this one has failed a write or a sync.
  EXPECT_TRUE(ms->Get(bg, "m1/manifests-files/1.json").error().Is(kErrInjected));
  EXPECT_EQ(Degraded(*sink), (std::vector<bool>{false, false, false}));
  s0->SetHook({});

  // A write error goes through the policy: d1 is only degraded under primary.
  s1->FailPuts(true);
  ASSERT_FALSE(ms->Put(bg, "m1/manifests-files/2.json", AsBytes("two")));
  EXPECT_EQ(Degraded(*sink), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(s2->Objects().count("m1/manifests-files/2.json"), 1u);

  // The primary's failure aborts; reads then go to the first healthy destination.
  s0->FailPuts(true);
  Error abort = ms->Put(bg, "m1/manifests-files/3.json", AsBytes("three"));
  EXPECT_EQ(abort.text(), "fanout: destino primario d0: store: disco lleno");
  // The abort stops the write in list order, so d2, which comes after d0, never received this
  // object.
  EXPECT_EQ(s2->Objects().count("m1/manifests-files/3.json"), 0u);
  EXPECT_TRUE(*ms->Exists(bg, "m1/manifests-files/2.json"));
  // d0 and d1 have both failed by now, so the read goes to d2.
  EXPECT_EQ(s2->Attempts(Op::kExists), 1);

  s2->FailPuts(true);
  Error last = ms->Put(bg, "m1/manifests-files/4.json", AsBytes("four"));  // d2 fails silently
  // d2 is not the primary, so its failure alone aborts nothing. The write still has to fail,
  // because otherwise it would report success with the object stored nowhere.
  EXPECT_EQ(last.text(), "fanout: ningún destino sano para escribir m1/manifests-files/4.json");
  EXPECT_TRUE(last.Is(kErrNoHealthyDest));
  EXPECT_EQ(ms->Get(bg, "x").error().text(), "fanout: ningún destino sano");
  EXPECT_EQ(ms->Exists(bg, "x").error().text(), "fanout: ningún destino sano");
  EXPECT_EQ(ms->List(bg, "").error().text(), "fanout: ningún destino sano");
}

TEST(FanOutMultiStore, AllPolicyAbortsOnAnyWriteFailure) {
  auto s0 = std::make_shared<MemStore>(), s1 = std::make_shared<MemStore>();
  // Only the first Put fails, which is enough: under kAll any failing destination aborts the
  // write.
  s1->SetHook(FailPutAt(1));
  auto sink = *Sink::New(TestBox(), Policy::kAll, {Dest{"d0", s0, kLayout}, Dest{"d1", s1, kLayout}});
  Error e = sink->MultiStore()->Put(Context::Background(), "k", AsBytes("v"));
  EXPECT_EQ(e.text(), "fanout: destino d1: store: disco lleno");
  EXPECT_TRUE(e.Is(kErrInjected));
}

TEST(FanOutMultiStore, SyncFailsADestinationUnderThePolicyAndLaterWritesSkipIt) {
  auto s0 = std::make_shared<SyncingMemStore>(), s2 = std::make_shared<SyncingMemStore>();
  auto s1 = std::make_shared<MemStore>();  // durable on every Put: nothing to sync
  // d2 takes writes but cannot make them durable, so its failure shows up at the first Sync and
  // not at the Put before it.
  s2->SetHook(FailSyncs(kErrInjected));
  auto sink = *Sink::New(TestBox(), Policy::kPrimary,
                         {Dest{"d0", s0, kLayout}, Dest{"d1", s1, kLayout}, Dest{"d2", s2, kLayout}});
  store::StorePtr ms = sink->MultiStore();
  store::Syncer* syncer = store::AsSyncer(*ms);
  ASSERT_NE(syncer, nullptr);
  const Context bg = Context::Background();

  ASSERT_FALSE(ms->Put(bg, "m1/manifests-files/1/00000.json", AsBytes("shard")));
  ASSERT_FALSE(syncer->Sync());
  EXPECT_EQ(Degraded(*sink), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(sink->Report()[2].error, "store: disco lleno");
  // The manifest never reaches the destination whose shard may not be durable.
  ASSERT_FALSE(ms->Put(bg, "m1/manifests-files/1.json", AsBytes("manifest")));
  EXPECT_EQ(s0->Objects().count("m1/manifests-files/1.json"), 1u);
  EXPECT_EQ(s1->Objects().count("m1/manifests-files/1.json"), 1u);
  EXPECT_EQ(s2->Objects().count("m1/manifests-files/1.json"), 0u);
  ASSERT_FALSE(syncer->Sync());
  // Two Syncs so far, both reaching d0, while d2 saw only the first: a destination that failed its
  // sync is skipped by later syncs as well as by writes.
  EXPECT_EQ(s0->Attempts(Op::kSync), 2);
  EXPECT_EQ(s2->Attempts(Op::kSync), 1);

  s0->SetHook(FailSyncs(kErrInjected));
  Error abort = syncer->Sync();
  EXPECT_EQ(abort.text(), "fanout: destino primario d0: store: disco lleno");
  EXPECT_TRUE(abort.Is(kErrInjected));
}

TEST(FanOutMultiStore, SyncWithNoHealthyDestinationLeftFails) {
  auto s0 = std::make_shared<SyncingMemStore>(), s1 = std::make_shared<SyncingMemStore>();
  s0->SetHook(FailSyncs(kErrInjected));
  s1->SetHook(FailSyncs(kErrInjected));
  auto sink = *Sink::New(TestBox(), Policy::kAny, {Dest{"d0", s0, kLayout}, Dest{"d1", s1, kLayout}});
  store::StorePtr ms = sink->MultiStore();
  Error e = store::AsSyncer(*ms)->Sync();
  // Under kAny the failure of d0 is absorbed and the Sync goes on to d1, whose failure leaves
  // nothing healthy and therefore aborts.
  EXPECT_EQ(e.text(), "fanout: todos los destinos han fallado; el último, d1: store: disco lleno");
  Error again = store::AsSyncer(*ms)->Sync();
  // With no destination left to sync there is no failing call to report, but success would claim
  // durability that no store provides.
  EXPECT_TRUE(again.Is(kErrNoHealthyDest)) << again.text();
}

// --- chunk checks for resumed runs ----------------------------------------------------------

TEST(FanOutHasChunk, TrueOnlyWhenEveryHealthyDestinationHoldsIt) {
  auto box = TestBox();
  Chunk c = MakeChunk(*box, 5);
  auto idx = MemIndex();
  auto s0 = std::make_shared<MemStore>(), s1 = std::make_shared<MemStore>();
  auto sink = *Sink::New(box, Policy::kPrimary, {Dest{"d0", s0, kLayout, idx, true}, Dest{"d1", s1, kLayout}});
  // d0 is authoritative, yet its store is asked: unlike Put, this check does not take absence from
  // the index as final.
  EXPECT_FALSE(*sink->HasChunk(Context::Background(), c.id));
  EXPECT_EQ(s0->Attempts(Op::kExists), 1);  // missing from the index: the store is asked
  ASSERT_FALSE(idx->Mark(Context::Background(), "d0", {{c.id, 1, {}, 0}}));
  EXPECT_FALSE(*sink->HasChunk(Context::Background(), c.id));  // d1 lacks it
  s1->Set(kLayout.Key(c.id), Bytes{1});
  EXPECT_TRUE(*sink->HasChunk(Context::Background(), c.id));
  EXPECT_EQ(s0->Attempts(Op::kExists), 1);  // known to the index: no further store request

  // A failed destination no longer counts.
  auto s2 = std::make_shared<MemStore>();
  s2->SetHook(FailPutAt(1));
  // d2 refuses its first Put and is degraded, so it never gets the chunk. HasChunk is then true on
  // d0's word alone.
  auto degraded = *Sink::New(box, Policy::kPrimary, {Dest{"d0", s0, kLayout, idx}, Dest{"d2", s2, kLayout}});
  Chunk other = MakeChunk(*box, 6);
  ASSERT_TRUE(degraded->Put(Context::Background(), other.id, other.data).ok());
  EXPECT_TRUE(*degraded->HasChunk(Context::Background(), other.id));
}

// --- previous points ------------------------------------------------------------------------

class MapPrev : public filebackup::PrevLookup {
 public:
  // Entries are keyed by path; if two share one, the later replaces the earlier.
  explicit MapPrev(std::vector<layout::FileEntry> entries) {
    for (auto& e : entries) m_[e.path] = e;
  }
  std::optional<layout::FileEntry> Lookup(std::string_view path) override {
    auto it = m_.find(std::string(path));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<filebackup::PrevRecord> Recorded(std::string_view path) override {
    std::optional<layout::FileEntry> e = Lookup(path);
    if (!e) return std::nullopt;
    // The position is a fixed 3, so a test can tell that it passes through the combined lookup
    // unchanged.
    return filebackup::PrevRecord{*e, 3};
  }

 private:
  std::map<std::string, layout::FileEntry> m_;
};

layout::FileEntry Entry(int64_t size, int64_t mtime, std::vector<std::string> ids, uint32_t mode = 0644) {
  layout::FileEntry e;
  e.path = "a/f";
  e.size = size;
  e.modTimeUnix = mtime;
  e.chunkIds = std::move(ids);
  e.mode = mode;
  return e;
}

// Takes a copy, so the entry passed in keeps its own change time.
layout::FileEntry ChangedAt(layout::FileEntry e, int64_t ctime) {
  e.changeTimeUnixNano = ctime;
  return e;
}

// A destination's previous point that holds `e` alone.
std::shared_ptr<filebackup::PrevLookup> PrevOf(layout::FileEntry e) {
  return std::make_shared<MapPrev>(std::vector<layout::FileEntry>{std::move(e)});
}

// The previous points of some destinations, and whether they agree on "a/f".
struct PrevCase {
  const char* name;
  // In list order, with null standing for a destination that has no usable previous point.
  std::vector<std::shared_ptr<filebackup::PrevLookup>> prevs;
  bool found;
};

// Lookup compares size, both times and the chunk list in order, but not the mode. An empty list
// finds nothing rather than agreeing vacuously, and one null or one missing file is enough to
// refuse, since reusing the file there would leave that destination without its chunks.
TEST(FanOutPrevAll, FoundOnlyWhenEveryDestinationAgrees) {
  const std::string a(64, 'a'), b(64, 'b');
  auto missing = std::make_shared<MapPrev>(std::vector<layout::FileEntry>{});
  layout::FileEntry base = Entry(10, 100, {a, b});
  const PrevCase cases[] = {
      {"no destinations", {}, false},
      {"one destination", {PrevOf(base)}, true},
      {"two that agree", {PrevOf(base), PrevOf(base)}, true},
      {"other fields are not compared", {PrevOf(base), PrevOf(Entry(10, 100, {a, b}, 0600))}, true},
      {"size differs", {PrevOf(base), PrevOf(Entry(11, 100, {a, b}))}, false},
      {"time differs", {PrevOf(base), PrevOf(Entry(10, 101, {a, b}))}, false},
      {"chunk order differs", {PrevOf(base), PrevOf(Entry(10, 100, {b, a}))}, false},
      {"change time differs", {PrevOf(base), PrevOf(ChangedAt(Entry(10, 100, {a, b}), 7))}, false},
      {"one knows the change time", {PrevOf(ChangedAt(Entry(10, 100, {a, b}), 7)), PrevOf(base)}, false},
      {"fewer chunks", {PrevOf(base), PrevOf(Entry(10, 100, {a}))}, false},
      {"second lacks the file", {PrevOf(base), missing}, false},
      {"first lacks the file", {missing, PrevOf(base)}, false},
      {"a destination without a previous point", {PrevOf(base), nullptr}, false},
      {"the first without a previous point", {nullptr, PrevOf(base)}, false},
  };
  for (const PrevCase& c : cases) {
    PrevAll all(c.prevs);
    std::optional<layout::FileEntry> got = all.Lookup("a/f");
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      // In the case with modes 0644 and 0600 this also tells whose entry is returned, as the full
      // comparison would fail on the second destination's mode.
      EXPECT_EQ(*got, base) << c.name;  // the first destination's entry
    }
  }
}

// A whole record is one every destination holds alike, to the last member.
TEST(FanOutPrevAll, RecordedOnlyWhenEveryDestinationRecordsTheSameEntry) {
  const std::string a(64, 'a');
  layout::FileEntry base = Entry(10, 100, {a});
  layout::FileEntry attr = base;
  // The attribute is the one difference from base. Lookup's comparison of size, times and chunks
  // would not need to notice it, but Recorded must.
  attr.xattrs["user.v"] = Bytes{'x'};
  const PrevCase cases[] = {
      {"no destinations", {}, false},
      {"two that agree", {PrevOf(base), PrevOf(base)}, true},
      {"mode differs", {PrevOf(base), PrevOf(Entry(10, 100, {a}, 0600))}, false},
      {"an attribute differs", {PrevOf(base), PrevOf(attr)}, false},
      {"a destination without a previous point", {PrevOf(base), nullptr}, false},
      {"second lacks the entry", {PrevOf(base), std::make_shared<MapPrev>(std::vector<layout::FileEntry>{})}, false},
  };
  for (const PrevCase& c : cases) {
    std::optional<filebackup::PrevRecord> got = PrevAll(c.prevs).Recorded("a/f");
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->entry, base) << c.name;
      EXPECT_EQ(got->position, 3) << c.name;
    }
  }
}

TEST(FanOutPrevAll, FilesNamingAKnownDamagedChunkAreNotReused) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  auto entries = std::make_shared<MapPrev>(std::vector<layout::FileEntry>{Entry(10, 100, {a, b})});
  auto damaged = std::make_shared<const std::set<std::string>>(std::set<std::string>{b});
  // Chunk a is fine, but one damaged chunk hides the whole file, so it is read again and b gets
  // stored anew.
  EXPECT_FALSE(PrevWithout(entries, damaged).Lookup("a/f").has_value());
  auto other = std::make_shared<const std::set<std::string>>(std::set<std::string>{c});
  EXPECT_EQ(PrevWithout(entries, other).Lookup("a/f"), Entry(10, 100, {a, b}));
  EXPECT_FALSE(PrevWithout(entries, other).Lookup("otro").has_value());
  EXPECT_FALSE(PrevWithout(entries, damaged).Recorded("a/f").has_value());
  EXPECT_EQ(PrevWithout(entries, other).Recorded("a/f")->entry, Entry(10, 100, {a, b}));
}

// --- reports --------------------------------------------------------------------------------

TEST(FanOutReport, JSONKeysInOrderWithErrorOmittedWhenEmpty) {
  DestReport ok{"nas", 5, 1, false, ""};
  DestReport bad{"s3", 0, 0, true, "store: <caído> & fuera"};
  // The error key is left out entirely, not written as an empty string.
  EXPECT_EQ(json::Encode(json::Value(ok)), R"({"id":"nas","uploadedBytes":5,"chunksUploaded":1,"degraded":false})");
  EXPECT_EQ(
      json::Encode(json::Value(bad)),
      R"({"id":"s3","uploadedBytes":0,"chunksUploaded":0,"degraded":true,"error":"store: \u003ccaído\u003e \u0026 fuera"})");
  DestReport back;
  // The decoded report must equal the original, so the escaped characters in the error have to
  // come back as they were.
  ASSERT_FALSE(Decode(json::Value(bad), back));
  EXPECT_EQ(back, bad);
}

// --- many workers ---------------------------------------------------------------------------

TEST(FanOutConcurrency, EightWorkersAgainstFailingStores) {
  // Eight workers make 1200 Puts of 1095 distinct chunks: worker 0 covers 0 to 149, and each of
  // the other seven adds 135 of its own plus 15 shared ones. The healthy primary must end up with
  // all of them while the other two destinations fail midway.
  auto box = TestBox();
  auto idx = MemIndex();
  auto good = std::make_shared<SyncingMemStore>();
  auto flaky = std::make_shared<MemStore>();
  auto dying = std::make_shared<MemStore>();
  flaky->SetHook(FailPutAt(7));
  dying->SetHook(FailPutAt(50, true));
  auto sink = *Sink::New(
      box, Policy::kPrimary,
      {Dest{"good", good, kLayout, idx, true}, Dest{"flaky", flaky, kLayout, idx}, Dest{"dying", dying, kLayout, idx}});
  store::StorePtr ms = sink->MultiStore();
  constexpr int kWorkers = 8, kPerWorker = 150;
  std::atomic<int> errors{0};
  std::atomic<bool> done{false};
  // Reads the report and the multi-store during the uploads, so that both run against destinations
  // that are changing from healthy to failed.
  std::thread watcher([&] {
    while (!done) {
      for (const DestReport& r : sink->Report()) (void)r;
      (void)ms->Exists(Context::Background(), "nothing");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value, because the loop variable changes while the threads
    // run.
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        // Every worker also repeats a few chunks of the others.
        int n = i % 10 == 0 ? i : w * kPerWorker + i;
        Chunk c = MakeChunk(*box, n);
        if (!sink->Put(Context::Background(), c.id, c.data).ok()) ++errors;
      }
    });
  }
  for (auto& t : workers) t.join();
  // Set after the workers are joined, so the watcher's reads overlap the whole upload; it must end
  // before the locals it uses go away.
  done = true;
  watcher.join();
  ASSERT_FALSE(sink->Flush());

  // Both failing destinations come after the primary, so their failures only degrade them and no
  // worker may see an error.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(Degraded(*sink), (std::vector<bool>{false, true, true}));
  std::set<std::string> ids;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kPerWorker; ++i) ids.insert(MakeChunk(*box, i % 10 == 0 ? i : w * kPerWorker + i).id);
  }
  std::map<std::string, Bytes> stored = good->Objects();
  EXPECT_EQ(stored.size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(stored.count(kLayout.Key(id)), 1u) << id;
  // Rows are counted per chunk, so a chunk stored twice by different workers still counts once.
  EXPECT_EQ(CountOf(*idx, "good"), static_cast<int64_t>(ids.size()));
  std::vector<DestReport> r = sink->Report();
  // At least, not exactly: workers putting the same shared chunk at nearly the same time may each
  // upload it.
  EXPECT_GE(r[0].chunksUploaded, static_cast<int64_t>(ids.size()));
  EXPECT_EQ(r[1].error, "store: disco lleno");
  EXPECT_EQ(r[2].error, "store: disco lleno");
  // Uploads already under way when a destination failed may still have reached it.
  EXPECT_GE(flaky->Attempts(Op::kPut), 7);
  EXPECT_GE(dying->Attempts(Op::kPut), 50);
}

}  // namespace
}  // namespace vel::fanout
