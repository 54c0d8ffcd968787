/*
 * Checks the JSON forms of entries and manifests byte for byte, then the saving, listing, loading
 * and reserving of points on an in-memory store. The entry tests hold the quick paths (direct
 * text, fast reading, basics alone) to the results of the full ones, for well-formed and broken
 * input. The repository tests share a fixture that supplies a context, a store and a box for
 * sealing, and several of them build up the store step by step, so the order of their statements
 * matters.
 */
#include "engine/internal/layout/manifest.h"

#include <gtest/gtest.h>

#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/memstore_test.h"
#include "engine/internal/layout/repo.h"

namespace vel::layout {
namespace {

using testing::TestBox;

TEST(FileEntryJson, OmitsEmptyMembersAndRoundTrips) {
  FileEntry plain{.path = "a/b.txt", .size = 0, .mode = 0644, .modTimeUnix = 1700000000};
  // Size 0 is written although it is empty, because size is one of the four members that are
  // always present. The mode appears in decimal: octal 0644 is 420.
  EXPECT_EQ(EncodeEntry(plain), R"({"path":"a/b.txt","size":0,"mode":420,"modTimeUnix":1700000000})");

  // No real file is a folder, a link and a device at once; the mix is there to make many of the
  // optional members appear in one text.
  FileEntry full{.path = "dev/tty<1>",
                 .size = 5,
                 .mode = 0600,
                 .modTimeUnix = -3,
                 .isDir = true,
                 .symlink = "../x",
                 .chunkIds = {std::string(64, 'a')},
                 .uid = 1000,
                 .gid = 100,
                 .unixMode = 020600,
                 .xattrs = {{"user.b", Bytes{1, 2}}, {"user.a", Bytes{}}},
                 .special = "char",
                 .rdev = 0x8801,
                 .linkTo = "other"};
  EXPECT_EQ(EncodeEntry(full),
            R"({"path":"dev/tty\u003c1\u003e","size":5,"mode":384,"modTimeUnix":-3,"isDir":true,"symlink":"../x",)"
            R"("chunkIds":[")" +
                std::string(64, 'a') +
                R"("],"uid":1000,"gid":100,"unixMode":8576,"xattrs":{"user.a":"","user.b":"AQI="},)"
                R"("special":"char","rdev":34817,"linkTo":"other"})");
  auto back = DecodeEntry(EncodeEntry(full));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, full);

  // Three kinds of refusal: a number where text belongs, a value that is not base64, and a text
  // whose outermost value is not an object.
  EXPECT_TRUE(DecodeEntry(R"({"path":5})").error());
  EXPECT_TRUE(DecodeEntry(R"({"xattrs":{"a":"!!"}})").error());
  EXPECT_TRUE(DecodeEntry("[]").error());
}

// The spool's and the shards' text of an entry is written straight from its members: the same
// bytes as its value's encoding, whatever the entry holds. And read on the fast reader, an entry
// comes back as the full reader reads it, also from texts of other writers.
TEST(FileEntryJson, TextAndReadingAgreeWithTheFullForms) {
  // Holds integer limits, raw bytes that are not UTF-8, and characters that need care in JSON. The
  // string literals are split after \xbd because a hexadecimal escape would otherwise swallow the
  // digits that follow it, such as "ff" or "80".
  FileEntry odd{.path =
                    "caf\xc3\xa9/\xef\xbf\xbd"
                    "ff/<&>\"\\",
                .size = INT64_MAX,
                .mode = 0777,
                .modTimeUnix = INT64_MIN,
                .symlink = std::string("\x01\x7f\xe2\x80\xa8", 5),
                .chunkIds = {std::string(64, 'f'), std::string(64, '0')},
                .uid = UINT32_MAX,
                .unixMode = 0100755,
                .xattrs = {{"user.\xef\xbf\xbd"
                            "80",
                            Bytes{0x80}},
                           {"security.capability", Bytes(40, 1)}},
                .rdev = UINT64_MAX,
                .modTimeNsec = 999999999,
                .changeTimeUnixNano = -1,
                .dev = 2049,
                .ino = UINT64_MAX,
                .rawPath = Bytes{'c', 0xff},
                .rawSymlink = Bytes{0},
                .rawXattrNames = {{"user.\xef\xbf\xbd"
                                   "80",
                                   Bytes{'u', 0x80}}}};
  for (const FileEntry& e : {odd, FileEntry{}, FileEntry{.path = "a", .isDir = true}}) {
    // json::Value(e) goes through to_json, so this compares the direct text with the encoding of
    // the full value.
    EXPECT_EQ(EncodeEntry(e), json::Encode(json::Value(e)));
    auto back = DecodeEntry(EncodeEntry(e));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, e);
  }
  // Covers names in another letter case, whole numbers written as 3.0 or 1e1, nulls, repeated
  // members, a negative and a too large number for unsigned members (4294967296 is one more than
  // UINT32_MAX), bad base64 under a repeated name, and a byte that is not UTF-8. The test does not
  // say which texts are accepted, only that both readers agree.
  for (std::string_view text : {
           R"({"PATH":"a","Size":3.0,"chunkIDs":["x"],"xattrs":null,"ino":-0,"uid":1e1})",
           R"({"path":"a","path":"b","size":1,"size":null,"isDir":false,"rawPath":"YQ=="})",
           R"({"path":"a","dev":-1})",
           R"({"path":"a","modTimeNsec":4294967296})",
           R"({"path":"a","xattrs":{"k":"AA==","k":"!"}})",
           "{\"path\":\"\xff\"}",
       }) {
    FileEntry full;
    auto v = json::Parse(text);
    // A text can fail while being parsed or while being decoded; either error counts as the full
    // reader's answer.
    Error full_err = v.ok() ? Decode(*v, full) : v.error();
    auto fast = DecodeEntry(text);
    ASSERT_EQ(fast.ok(), !full_err) << text;
    if (fast.ok()) {
      EXPECT_EQ(*fast, full) << text;
    } else {
      // Even the error text must match, so a caller cannot tell which reader was used.
      EXPECT_EQ(fast.error().text(), full_err.text()) << text;
    }
  }
}

// Writing a point reads only an entry's path and whether its size counts in the point's total.
TEST(FileEntryJson, BasicsAreThePathAndTheBytesThatCountInTheTotal) {
  struct Case {
    FileEntry entry;
    int64_t own_bytes;
  };
  // Sizes above zero on the folder, the link, the fifo and the second name show that the kind of
  // entry decides, not the number stored. The last case checks that the largest size passes
  // unchanged and that an escaped path is still read correctly.
  const Case cases[] = {
      {{.path = "f", .size = 7, .chunkIds = {std::string(64, 'a')}, .xattrs = {{"user.k", Bytes{1}}}}, 7},
      {{.path = "empty"}, 0},
      {{.path = "d", .size = 4096, .isDir = true}, 0},
      {{.path = "l", .size = 3, .symlink = "t"}, 0},
      {{.path = "p", .size = 5, .special = "fifo"}, 0},
      {{.path = "second name", .size = 9, .linkTo = "f"}, 0},
      {{.path = "caf\xc3\xa9 \"x\"", .size = INT64_MAX, .rawPath = Bytes{'c', 0xff}}, INT64_MAX},
  };
  for (const Case& c : cases) {
    auto basics = DecodeBasics(EncodeEntry(c.entry));
    ASSERT_TRUE(basics.ok()) << basics.error().text();
    EXPECT_EQ(basics->path, c.entry.path);
    EXPECT_EQ(basics->own_bytes, c.own_bytes) << c.entry.path;
  }
  // Read by the same rules as the whole entry, whatever the text: agreeing with it, or failing
  // where it fails.
  for (std::string_view text : {
           R"({"PATH":"a","Size":3,"size":4,"isDir":null,"linkTo":null})",
           R"({"path":"a","path":"b","size":1,"size":null,"symlink":""})",
           R"({"path":"a","size":2,"linkTo":"b","chunkIds":["x"]})",
           "{roto",
           R"({"path":1})",
           R"({"path":"a","size":"1"})",
           "[]",
       }) {
    auto full = DecodeEntry(text);
    auto basics = DecodeBasics(text);
    ASSERT_EQ(basics.ok(), full.ok()) << text;
    // When both fail there is nothing left to compare. The assertion above has already ruled out
    // that only one of them failed.
    if (!full.ok()) continue;
    EXPECT_EQ(basics->path, full->path) << text;
    // Works out the rule again from the fully decoded entry, so a member that DecodeBasics
    // overlooked or read differently would show up here.
    const bool own = !full->isDir && full->symlink.empty() && full->special.empty() && full->linkTo.empty();
    EXPECT_EQ(basics->own_bytes, own ? full->size : 0) << text;
  }
}

TEST(ManifestJson, OmissionRulesForBothVersions) {
  Manifest v1{.version = 1, .createdAtUnix = 10, .chunkSize = 4194304};
  // chunkPrefix, chunkShard and chunker are left out when empty, while totalBytes stays even at 0.
  EXPECT_EQ(json::Encode(json::Value(v1)),
            R"({"version":1,"createdAtUnix":10,"chunkSize":4194304,"totalBytes":0,"files":[]})");

  Manifest v2{.version = 2,
              .createdAtUnix = 1700000000,
              .chunkSize = 4194304,
              .chunkPrefix = "m/chunks-files/",
              .chunkShard = 2,
              .chunker = std::string(kChunker),
              .totalBytes = 9,
              .filesTotal = 2,
              .shards = {ShardInfo{"m/manifests-files/1700000000/00000.json", "a", std::string("a\0b", 3), 2}},
              .skipped = {exclude::SkipEntry{"x", "busy", ""}},
              .mixedInstants = true};
  std::string text = json::Encode(json::Value(v2));
  EXPECT_EQ(text,
            R"({"version":2,"createdAtUnix":1700000000,"chunkSize":4194304,"chunkPrefix":"m/chunks-files/",)"
            R"("chunkShard":2,"chunker":"fastcdc-v1","totalBytes":9,"files":null,"filesTotal":2,)"
            R"("shards":[{"key":"m/manifests-files/1700000000/00000.json","first":"a","last":"a\u0000b","entries":2}],)"
            R"("skipped":[{"path":"x","reason":"busy"}],"mixedInstants":true})");
  Manifest back;
  // An Error tests as true when something went wrong, so success is asserted with FALSE.
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(back, v2);
}

TEST(ManifestJson, TolerantReading) {
  Manifest m;
  // An item of "skipped" may be a bare string, which is taken as the path. A reason that is not
  // given reads as "unknown", both for that form and for an object without one.
  ASSERT_FALSE(json::Unmarshal(R"({"version":1,"files":[{"path":"a"},{"path":"b"}],"filesTotal":99,)"
                               R"("skipped":["docs/a.txt",{"path":"q"},{"path":"r","reason":"permission"}]})",
                               m));
  EXPECT_EQ(m.FileCount(), 2);  // version 1 counts the list whatever filesTotal says
  ASSERT_EQ(m.skipped.size(), 3u);
  EXPECT_EQ(m.skipped[0], (exclude::SkipEntry{"docs/a.txt", "unknown", ""}));
  EXPECT_EQ(m.skipped[1], (exclude::SkipEntry{"q", "unknown", ""}));
  EXPECT_EQ(m.skipped[2].Reason, "permission");
  Manifest v2;
  // From version 2 on the count comes from filesTotal, so a null list does not make the point look
  // empty.
  ASSERT_FALSE(json::Unmarshal(R"({"version":2,"files":null,"filesTotal":7})", v2));
  EXPECT_EQ(v2.FileCount(), 7);
}

TEST(ManifestChunkKey, UsesTheManifestLayoutAndRefusesWhatIsNotAnID) {
  const std::string id = "ab12" + std::string(60, 'f');
  Manifest m{.chunkPrefix = "m/chunks-files/", .chunkShard = 2};
  auto key = m.ChunkKey(id);
  ASSERT_TRUE(key.ok());
  // With chunkShard 2, the first two pairs of characters of the identifier become folders:
  // "ab12..." goes under ab/12/.
  EXPECT_EQ(*key, "m/chunks-files/ab/12/" + id);
  Manifest old;  // no prefix: "chunks/", no levels
  EXPECT_EQ(*old.ChunkKey(id), "chunks/" + id);
  // Tries a wrong length, upper case, path steps, a 64-character name with "/." at its end, and
  // the empty string.
  for (std::string bad : {std::string(63, 'a'), "AB12" + std::string(60, 'f'), std::string("../../../../x"),
                          std::string(62, 'a') + "/.", std::string()}) {
    auto r = m.ChunkKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "filebackup: id de chunk inválido " + Quote(bad));
  }
}

class RepoTest : public ::testing::Test {
 protected:
  // Builds a version 1 point without entries. The default prefix belongs to machine "m", the one
  // LatestManifest is asked about below; tests pass another prefix to have the point refused.
  Manifest Point(int64_t t, std::string prefix = "m/chunks-files/") {
    return Manifest{
        .version = 1, .createdAtUnix = t, .chunkSize = 4194304, .chunkPrefix = std::move(prefix), .chunkShard = 2};
  }
  Context ctx_ = Context::Background();
  testing::CountingStore st_;
  cryptobox::BoxPtr box_ = TestBox();
};

TEST_F(RepoTest, ListManifestsOldestFirstWithoutShards) {
  // Saved out of order, so the ascending result has to come from the listing itself and not from
  // the order of writing.
  for (int64_t t : {30, 10, 20}) ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "m", Point(t)).ok());
  // This object and the next two must not be listed: a shard of point 10, a name that is not a
  // number, and a manifest of another machine.
  st_.Set(ShardKey("m", 10, 0), Bytes{1});
  st_.Set("m/manifests-files/notes.json", Bytes{1});
  st_.Set("n/manifests-files/5.json", Bytes{1});
  auto keys = ListManifests(ctx_, st_, "m");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"m/manifests-files/10.json", "m/manifests-files/20.json",
                                             "m/manifests-files/30.json"}));
}

TEST_F(RepoTest, SaveLoadAndLatest) {
  // A machine without points is not an error: the call succeeds with no manifest and an empty key.
  auto none = LatestManifest(ctx_, st_, *box_, "m");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->manifest.has_value());
  EXPECT_EQ(none->key, "");

  Manifest p = Point(100);
  p.files = {FileEntry{.path = "a", .size = 3}};
  auto key = SaveManifest(ctx_, st_, *box_, "m", p);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "m/manifests-files/100.json");
  // Point 50 is written after point 100, yet 100 stays the latest: the second in the key decides,
  // not the time of writing.
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "m", Point(50)).ok());
  auto latest = LatestManifest(ctx_, st_, *box_, "m");
  ASSERT_TRUE(latest.ok()) << latest.error().text();
  EXPECT_EQ(latest->key, *key);
  EXPECT_EQ(*latest->manifest, p);

  // The manifest is sealed under its own key: moved elsewhere it does not open.
  st_.Set("m/manifests-files/200.json", *st_.Get(ctx_, *key));
  auto moved = LoadManifest(ctx_, st_, *box_, "m/manifests-files/200.json");
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().text().starts_with("descifrar m/manifests-files/200.json: cryptobox: "));
  // There is no fallback to an older point.
  EXPECT_FALSE(LatestManifest(ctx_, st_, *box_, "m").ok());

  // Sealed under the right key, so it opens and the failure comes from the JSON inside. The
  // message differs from the one for an object that does not open.
  auto sealed = box_->Seal(AsBytes("{nope"), "m/manifests-files/300.json");
  st_.Set("m/manifests-files/300.json", *sealed);
  auto bad = LoadManifest(ctx_, st_, *box_, "m/manifests-files/300.json");
  EXPECT_TRUE(bad.error().text().starts_with("manifiesto m/manifests-files/300.json inválido: ")) << bad.error().text();

  auto missing = LoadManifest(ctx_, st_, *box_, "m/manifests-files/1.json");
  // A missing object gives an error equal to store::kErrNotFound, so callers can tell absence from
  // damage.
  EXPECT_EQ(missing.error(), store::kErrNotFound);
}

TEST_F(RepoTest, LatestRefusesAnotherChunkPrefix) {
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "m", Point(1)).ok());
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "m", Point(2, "chunks/")).ok());
  auto r = LatestManifest(ctx_, st_, *box_, "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "el manifiesto m/manifests-files/2.json usa el prefijo \"chunks/\"");
  // An empty prefix is refused as well, although ChunkKey would read it as "chunks/". The message
  // shows the prefix as stored.
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "m", Point(3, "")).ok());
  EXPECT_EQ(LatestManifest(ctx_, st_, *box_, "m").error().text(),
            "el manifiesto m/manifests-files/3.json usa el prefijo \"\"");
}

TEST_F(RepoTest, PointsStartingInTheSameSecondGetTheirOwnKeys) {
  // Two runs of one machine start in the same second: the second one moves on.
  auto first = ReservePointTime(ctx_, st_, "same", 1000);
  auto second = ReservePointTime(ctx_, st_, "same", 1000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, 1000);
  EXPECT_EQ(*second, 1001);
  // Another machine is not affected.
  EXPECT_EQ(*ReservePointTime(ctx_, st_, "other", 1000), 1000);

  // A point already on the destination (written by another process) is skipped, and so is a
  // second whose shards are there while its manifest is not yet.
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "dest", Point(2000)).ok());
  // Second 2000 is taken by its manifest and 2001 by a shard alone, so a request for 2000 must
  // move on twice, to 2002.
  st_.Set(ShardKey("dest", 2001, 0), Bytes{1});
  EXPECT_EQ(*ReservePointTime(ctx_, st_, "dest", 2000), 2002);

  // Both points keep their manifests.
  Manifest a = Point(*first), b = Point(*second);
  // The entries differ so that each manifest can be recognised when loaded. Had both runs received
  // the same second, they would share one key, and two separate points could not be listed below.
  a.files = {FileEntry{.path = "from-a"}};
  b.files = {FileEntry{.path = "from-b"}};
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "same", a).ok());
  ASSERT_TRUE(SaveManifest(ctx_, st_, *box_, "same", b).ok());
  auto keys = ListManifests(ctx_, st_, "same");
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(LoadManifest(ctx_, st_, *box_, (*keys)[0])->files[0].path, "from-a");
  EXPECT_EQ(LoadManifest(ctx_, st_, *box_, (*keys)[1])->files[0].path, "from-b");

  // With a context that is already canceled, the reservation must report kErrCanceled instead of
  // handing out a second.
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(ReservePointTime(cctx, st_, "c", 1).error().Is(kErrCanceled));
}

}  // namespace
}  // namespace vel::layout
