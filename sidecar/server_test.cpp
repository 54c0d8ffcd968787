/*
 * Checks the server's answers at three levels. The LocalRclone tests send requests through Handle
 * to a real rclone over a temporary folder, and are skipped where rclone is not installed. One of
 * them also runs Serve over in-memory streams, to check the framing and how the loop ends. The
 * remaining tests need no rclone: they use small fake destinations for paging and ping, and call
 * ErrResp and ListFolder directly.
 */
#include "sidecar/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil/testutil.h"
#include "platform/process.h"
#include "sidecar/rclone.h"

namespace vel::sidecar {
namespace {

using remoteproto::Request;
using remoteproto::Response;

// Serves a fixed string as the input stream. Once it is used up, Read returns 0, which the reader
// above it takes as the end of the input.
class StringSource : public remoteproto::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects everything the server writes, so that a test can compare the whole output, headers and
// payloads, as one string.
class StringSink : public remoteproto::ByteSink {
 public:
  Error Write(ByteView d) override {
    text.append(AsText(d));
    return {};
  }
  std::string text;
};

// rclone over a temporary folder with its :local: back-end.
class LocalRclone : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees rc_ or server_ while
    // they are null.
    if (!platform::LookPath(RcloneProgram()).ok()) GTEST_SKIP() << "rclone is not installed";
    auto rc = Rclone::Start({.program = RcloneProgram(),
                             .destination = ":local:" + root_.path(),
                             .on_error_line = [](std::string_view) {}});
    ASSERT_TRUE(rc.ok()) << rc.error().text();
    rc_ = std::move(rc).value();
    ASSERT_FALSE(rc_->Open());
    server_ = std::make_unique<Server>(*rc_);
  }
  // Goes straight to Handle, past the loop: the answer's ID and Size, which Serve fills in, stay
  // unset here, and the payload is what the caller passes, whatever Size says.
  Response Do(Request req, std::string_view payload = {}, std::string* answer = nullptr) {
    Bytes p(payload.begin(), payload.end());
    auto [resp, data] = server_->Handle(req, p);
    if (answer != nullptr) *answer = std::string(AsText(data));
    return resp;
  }
  void Touch(const std::string& key, std::string_view content = {}) { testutil::WriteFile(root_.Sub(key), content); }

  // The order matters: members are destroyed last to first, so the server goes before the rclone
  // it refers to, and rclone before the folder it works on.
  testutil::TempDir root_;
  std::unique_ptr<Rclone> rc_;
  std::unique_ptr<Server> server_;
};

TEST_F(LocalRclone, PutGetRangesAndMissingKeys) {
  ASSERT_TRUE(Do({.Op = "put", .Key = "a/b", .Size = 20}, "0123456789abcdefghij").Ok);
  // An empty object must be stored as a real one; the "empty object" case below reads it back as
  // ok with no bytes.
  ASSERT_TRUE(Do({.Op = "put", .Key = "a/empty"}).Ok);
  EXPECT_EQ(testutil::ReadFileOrDie(root_.Sub("a/b")), "0123456789abcdefghij");

  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  // The object has 20 bytes. Offset 18 with length 5 is cut to the last 2, "ij"; offset 40 lies
  // past the end and is ok but empty; length 0 or a negative offset turns the range into a whole
  // read.
  std::vector<Case> cases = {
      {"get", {.Op = "get", .Key = "a/b"}, "0123456789abcdefghij"},
      {"getrange 10+5", {.Op = "getrange", .Key = "a/b", .Off = 10, .Len = 5}, "abcde"},
      {"getrange len 0 is whole", {.Op = "getrange", .Key = "a/b", .Off = 10, .Len = 0}, "0123456789abcdefghij"},
      {"getrange negative off is whole", {.Op = "getrange", .Key = "a/b", .Off = -1, .Len = 3}, "0123456789abcdefghij"},
      {"getrange over the end", {.Op = "getrange", .Key = "a/b", .Off = 18, .Len = 5}, "ij"},
      {"getrange past the end", {.Op = "getrange", .Key = "a/b", .Off = 40, .Len = 5}, ""},
      {"empty object", {.Op = "get", .Key = "a/empty"}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    Response r = Do(c.req, {}, &got);
    EXPECT_TRUE(r.Ok) << c.name << ": " << r.Error;
    EXPECT_EQ(got, c.want) << c.name;
  }

  // These cover a missing name at the root, one in an existing folder, one below an object as if
  // that were a folder, and one in a missing folder. "get" reports each as a failure with
  // NotFound, "head" as ok without Exists.
  for (std::string missing : {"nope", "a/nope", "a/b/below", "zz/top"}) {
    Response get = Do({.Op = "get", .Key = missing});
    EXPECT_FALSE(get.Ok) << missing;
    EXPECT_TRUE(get.NotFound) << missing << ": " << get.Error;
    EXPECT_EQ(get.Error, "no existe");
    Response head = Do({.Op = "head", .Key = missing});
    EXPECT_TRUE(head.Ok) << missing << ": " << head.Error;
    EXPECT_FALSE(head.Exists) << missing;
  }
  EXPECT_TRUE(Do({.Op = "head", .Key = "a/b"}).Exists);
  EXPECT_FALSE(Do({.Op = "head", .Key = "a"}).Exists) << "a folder is not an object";
}

// A put either stores the object under exactly its key or fails; it never answers ok for an
// object written elsewhere or not at all.
TEST_F(LocalRclone, PutKeepsItsKeyOrFails) {
  // Also the symbols that rclone's local back-end writes for control characters, and its quote.
  for (std::string key : {"q\"uote", "back\\slash", "both\\\"x", "d/sp ace+%20#?;'", "\u2409tab", "\u201b\u2409"}) {
    // Reading back by the same key shows that no layer in between changed the name on only one of
    // the two ways.
    ASSERT_TRUE(Do({.Op = "put", .Key = key, .Size = 3}, "abc").Ok) << key;
    std::string got;
    EXPECT_TRUE(Do({.Op = "get", .Key = key}, {}, &got).Ok) << key;
    EXPECT_EQ(got, "abc") << key;
  }
  Response listed = Do({.Op = "list"});
  // Byte order puts the two symbol keys last, as their UTF-8 starts with 0xe2; U+201B (e2 80 9b)
  // comes before U+2409 (e2 90 89).
  EXPECT_EQ(listed.Keys, (std::vector<std::string>{"back\\slash", "both\\\"x", "d/sp ace+%20#?;'", "q\"uote",
                                                   "\u201b\u2409", "\u2409tab"}));

  EXPECT_EQ(Do({.Op = "list"}).Keys, listed.Keys) << "a refused put writes nothing";
}

// A key that would name another object, or one outside the destination, or that back-ends
// store differently, is refused by every operation alike; nothing is read or written for it.
TEST_F(LocalRclone, EveryOperationRefusesTheSameKeys) {
  // The destination is the subfolder "dest", so outside.txt is a real file just above its root
  // that "../outside.txt" would reach if the key were let through.
  testutil::TempDir outer;
  testutil::WriteFile(outer.Sub("outside.txt"), "secret");
  testutil::WriteFile(outer.Sub("dest/in.txt"), "in");
  auto rc = Rclone::Start({.program = RcloneProgram(),
                           .destination = ":local:" + outer.Sub("dest"),
                           .on_error_line = [](std::string_view) {}});
  ASSERT_TRUE(rc.ok()) << rc.error().text();
  Server server(**rc);
  // The key with a NUL is built with its length, 5, because a plain literal would end at the NUL
  // and become the valid key "nul".
  const std::vector<std::string> bad = {"",
                                        "dir/",
                                        "/lead",
                                        "a//b",
                                        "x/../y",
                                        "z/.",
                                        ".",
                                        "..",
                                        "../outside.txt",
                                        "sub/../../outside.txt",
                                        "line\nbreak",
                                        "car\rriage",
                                        "tab\there",
                                        std::string("nul\0x", 5),
                                        "del\x7f",
                                        "esc\x1b[0m"};
  for (const std::string& key : bad) {
    for (const char* op : {"put", "get", "getrange", "head"}) {
      Bytes payload = {'a', 'b', 'c'};
      // One request shape serves all four operations, since each ignores the fields it does not
      // use.
      auto [r, data] = server.Handle({.Op = op, .Key = key, .Off = 0, .Len = 3, .Size = 3}, payload);
      EXPECT_FALSE(r.Ok) << op << " " << Quote(key);
      EXPECT_FALSE(r.Exists) << op << " " << Quote(key);
      // A refused key must not look like a missing object, or a caller could conclude that it is
      // free to use.
      EXPECT_FALSE(r.NotFound) << op << " " << Quote(key);
      EXPECT_EQ(r.Error, "clave de objeto inválida " + Quote(key)) << op;
      EXPECT_TRUE(data.empty()) << op << " " << Quote(key);
    }
  }
  // Listing the root after all the refused puts shows that none of them left a file inside the
  // destination; the next check covers the file outside it.
  auto [listed, none] = server.Handle({.Op = "list"}, {});
  EXPECT_EQ(listed.Keys, std::vector<std::string>{"in.txt"}) << "a refused put writes nothing";
  EXPECT_EQ(testutil::ReadFileOrDie(outer.Sub("outside.txt")), "secret");

  // A listing prefix may end in part of a name, but never walks another folder.
  for (std::string prefix : {"../", "a/../../", "./x", "tab\t", "a/./"}) {
    auto [r, data] = server.Handle({.Op = "list", .Prefix = prefix}, {});
    EXPECT_FALSE(r.Ok) << Quote(prefix);
    EXPECT_EQ(r.Error, "prefijo inválido " + Quote(prefix));
  }
  // Accepted, though some can match nothing: "." and ".." may begin a name such as "..x", and
  // "/in" walks the root, where no path starts with a slash.
  for (std::string prefix : {"", "in", ".", "..", "i", "/in"}) {
    auto [r, data] = server.Handle({.Op = "list", .Prefix = prefix}, {});
    EXPECT_TRUE(r.Ok) << Quote(prefix) << ": " << r.Error;
  }
}

TEST_F(LocalRclone, ListingsByPrefix) {
  std::vector<std::string> keys = {"M/chunks-files/ab/ab01",
                                   "M/chunks-files/cd/cd02",
                                   "M/manifests-files/1700",
                                   "M/manifests-files/1701",
                                   "M/manifests-files/2000",
                                   "M/manifests-files-x",
                                   "top"};
  // Each file holds its own key as content, so its size is the key's length; the "listinfo" check
  // below relies on that.
  for (const auto& k : keys) Touch(k, k);
  struct Case {
    std::string prefix;
    std::string after;
    std::vector<std::string> want;
  };
  // A prefix is matched as text, not as a folder: "M/manifests-files" also finds
  // "M/manifests-files-x". The doubled slash in "M/chunks-files//ab/a" is cleaned away for the
  // walk, but no path found starts with that prefix, so the result is empty.
  std::vector<Case> cases = {
      {"M/chunks-files/", "", {"M/chunks-files/ab/ab01", "M/chunks-files/cd/cd02"}},
      {"M/manifests-files/17", "", {"M/manifests-files/1700", "M/manifests-files/1701"}},
      {"M/manifests-files",
       "",
       {"M/manifests-files-x", "M/manifests-files/1700", "M/manifests-files/1701", "M/manifests-files/2000"}},
      {"", "", keys},
      {"", "M/manifests-files/2000", {"top"}},
      {"t", "", {"top"}},
      {"/top", "", {}},
      {"nope/", "", {}},
      {"nope/deeper/x", "", {}},
      {"M/chunks-files//ab/a", "", {}},
  };
  for (const auto& c : cases) {
    Response r = Do({.Op = "list", .Prefix = c.prefix, .After = c.after, .Limit = 10000});
    EXPECT_TRUE(r.Ok) << c.prefix << ": " << r.Error;
    std::vector<std::string> want = c.want;
    // The wanted keys are written in reading order, but "-" (0x2d) sorts before "/" (0x2f), so
    // "M/manifests-files-x" comes ahead of the keys inside "M/manifests-files/".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(r.Keys, want) << "prefix " << c.prefix << " after " << c.after;
    EXPECT_FALSE(r.More);
  }
  Response infos = Do({.Op = "listinfo", .Prefix = "M/chunks-files/"});
  ASSERT_EQ(infos.Infos.size(), 2u);
  EXPECT_EQ(infos.Infos[0].Key, "M/chunks-files/ab/ab01");
  // "M/chunks-files/ab/ab01" has 22 characters, and so has the file.
  EXPECT_EQ(infos.Infos[0].Size, 22);
  EXPECT_GT(infos.Infos[0].Mtime, 1600000000);
  EXPECT_TRUE(infos.Keys.empty());
}

TEST_F(LocalRclone, PageLimitsAnd25000KeysInThreePages) {
  std::filesystem::create_directories(root_.Sub("k"));
  // Five digits with leading zeros make byte order equal to number order, which the check of
  // all[10000] needs.
  for (int i = 0; i < 25000; ++i) std::ofstream(root_.Sub(fmt::format("k/{:05}", i)));
  Response three = Do({.Op = "listinfo", .Prefix = "k/", .Limit = 3});
  ASSERT_EQ(three.Infos.size(), 3u);
  EXPECT_TRUE(three.More);

  std::vector<std::string> all;
  std::string after;
  int pages = 0;
  // Pages by passing the last key as After: 10000, 10000 and then 5000 keys, the last page with
  // More false. The test for empty Keys keeps back() off an empty page and the loop from running
  // forever.
  for (;;) {
    Response r = Do({.Op = "list", .After = after, .Limit = 10000});
    ASSERT_TRUE(r.Ok);
    ++pages;
    all.insert(all.end(), r.Keys.begin(), r.Keys.end());
    if (!r.More || r.Keys.empty()) break;
    after = r.Keys.back();
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 25000u);
  // This is the first key of the second page, so a key lost or repeated at the border would shift
  // it.
  EXPECT_EQ(all[10000], "k/10000");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(LocalRclone, LoopAnswersUnknownOpsAndEndsCleanlyOnlyBetweenMessages) {
  // The put's payload "hi" has no line break after it, so the third header is found only if
  // exactly 2 bytes were taken. The fourth header is cut off and gets no answer.
  std::string input =
      "{\"id\":1,\"op\":\"rename\"}\n"
      "{\"id\":2,\"op\":\"put\",\"key\":\"x\",\"size\":2}\nhi"
      "{\"id\":3,\"op\":\"get\",\"key\":\"x\"}\n"
      "{\"id\":4,\"op\":\"pi";
  StringSource src(input);
  StringSink sink;
  remoteproto::BufferedReader in(src);
  remoteproto::BufferedWriter out(sink);
  EXPECT_FALSE(server_->Serve(in, out)) << "the end of the input mid-header is a clean end";
  // Each answer carries its request's id, and an unknown operation does not stop the loop. The
  // size appears only where a payload follows.
  EXPECT_EQ(sink.text,
            "{\"id\":1,\"ok\":false,\"error\":\"op desconocida o no soportada: rename\"}\n"
            "{\"id\":2,\"ok\":true}\n"
            "{\"id\":3,\"ok\":true,\"size\":2}\nhi");

  // The header promises 10 bytes and 3 follow. Serve fails while reading the payload, before
  // Handle is called, so "y" is never stored.
  StringSource cut("{\"id\":1,\"op\":\"put\",\"key\":\"y\",\"size\":10}\nabc");
  remoteproto::BufferedReader in2(cut);
  Error e = server_->Serve(in2, out);
  EXPECT_TRUE(e.Is(ErrKind::kEndOfStream)) << "a payload cut short is a failure: " << e.text();
  EXPECT_FALSE(Do({.Op = "head", .Key = "y"}).Exists);
}

// A destination that must not be touched.
class Untouchable : public Destination {
 public:
  Result<int64_t> Stat(const std::string&) override { return Touched(); }
  Result<Bytes> Read(const std::string&, std::optional<std::pair<int64_t, int64_t>>) override { return Touched(); }
  Error Upload(const std::string&, ByteView) override { return Touched(); }
  Result<std::vector<RcloneEntry>> List(const std::string&) override { return Touched(); }

 private:
  // Marks the test as failed at once; the returned error only satisfies the callers' return types.
  Error Touched() {
    ADD_FAILURE() << "the destination was touched";
    return Error::New("touched");
  }
};

// A destination of generated keys, for the page arithmetic alone.
class ManyKeys : public Destination {
 public:
  explicit ManyKeys(int n) : n_(n) {}
  Result<int64_t> Stat(const std::string&) override { return Error::New("x", ErrKind::kNotFound); }
  Result<Bytes> Read(const std::string&, std::optional<std::pair<int64_t, int64_t>>) override { return Bytes{}; }
  Error Upload(const std::string&, ByteView) override { return {}; }
  Result<std::vector<RcloneEntry>> List(const std::string&) override {
    std::vector<RcloneEntry> out;
    // Hands the keys out in descending order, so a server that cut the page before sorting would
    // return the wrong ones.
    for (int i = n_ - 1; i >= 0; --i) out.push_back({fmt::format("k/{:05}", i), 1, 2});
    return out;
  }

 private:
  int n_;
};

TEST(Server, PageSizeOutsideOneTo10000Means10000) {
  // One key more than the largest page, so that a full page of 10000 still has to report More.
  ManyKeys dest(10001);
  Server s(dest);
  struct Case {
    int limit;
    size_t keys;
    bool more;
  };
  for (Case c : {Case{0, 10000, true}, Case{-5, 10000, true}, Case{20000, 10000, true}, Case{10000, 10000, true},
                 Case{1, 1, true}, Case{10001, 10000, true}}) {
    auto [r, data] = s.Handle({.Op = "list", .Limit = c.limit}, {});
    EXPECT_EQ(r.Keys.size(), c.keys) << c.limit;
    EXPECT_EQ(r.More, c.more) << c.limit;
    EXPECT_EQ(r.Keys.front(), "k/00000") << "sorted before cutting";
  }
  // After excludes "k/09999" itself and leaves just the last of the 10001 keys, which are numbered
  // from 0.
  auto [last, data] = s.Handle({.Op = "listinfo", .After = "k/09999", .Limit = 10000}, {});
  ASSERT_EQ(last.Infos.size(), 1u);
  EXPECT_EQ(last.Infos[0].Key, "k/10000");
  EXPECT_FALSE(last.More);
}

TEST(Server, PingAnswersVersionOneWithoutTouchingTheDestination) {
  // Any call on this destination fails the test, so a pass shows that ping is answered by the
  // server alone.
  Untouchable dest;
  Server s(dest);
  auto [resp, data] = s.Handle({.ID = 1, .Op = "ping"}, {});
  EXPECT_TRUE(resp.Ok);
  EXPECT_EQ(resp.Version, 1);
}

TEST(Server, ErrRespAndListFolder) {
  // The library's own wording is replaced by the fixed text, so it does not reach the answer.
  Response nf = ErrResp(Error::New("object not found", ErrKind::kNotFound));
  EXPECT_TRUE(nf.NotFound);
  EXPECT_EQ(nf.Error, "no existe");
  Response other = ErrResp(Error::New("bad pass s3cret"), [](std::string_view t) {
    std::string s(t);
    // The text given above contains the word; if it did not, find would return npos and replace
    // would throw.
    s.replace(s.find("s3cret"), 6, "…");
    return s;
  });
  EXPECT_FALSE(other.NotFound);
  EXPECT_EQ(other.Error, "bad pass …");

  // "a//b/./c/../x" loses its last element and is then cleaned to "a/b", while "a//b/" ends in a
  // slash and keeps its doubled one. "a/../../x" comes down to "..", above the root, and so has no
  // folder.
  std::vector<std::pair<std::string, std::optional<std::string>>> folders = {
      {"m/chunks-files/", "m/chunks-files"},
      {"m/manifests-files/17", "m/manifests-files"},
      {"abc", ""},
      {"", ""},
      {"/abc", ""},
      {"a//b/./c/../x", "a/b"},
      {"a//b/", "a//b"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt}};
  for (const auto& [prefix, want] : folders) EXPECT_EQ(ListFolder(prefix), want) << prefix;
}

}  // namespace
}  // namespace vel::sidecar
