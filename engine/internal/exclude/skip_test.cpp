#include "engine/internal/exclude/skip.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vel::exclude {
namespace {

TEST(ClassifySkip, ByIdentityOfTheCauseNeverByText) {
  struct Case {
    const char* name;
    Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {"none", Error(), kReasonUnknown},
      {"EACCES", Error::FromErrno(EACCES, "open", "/x"), kReasonPermission},
      {"EPERM", Error::FromErrno(EPERM, "open", "/x"), kReasonPermission},
      {"ENOENT", Error::FromErrno(ENOENT, "lstat", "/x"), kReasonMissing},
      {"ENOTDIR", Error::FromErrno(ENOTDIR, "lstat", "/x"), kReasonMissing},
      {"EBUSY", Error::FromErrno(EBUSY, "open", "/x"), kReasonBusy},
      {"ETXTBSY", Error::FromErrno(ETXTBSY, "open", "/x"), kReasonBusy},
      {"EIO", Error::FromErrno(EIO, "read", "/x"), kReasonOther},
      {"wrapped EACCES", Wrapf(Error::FromErrno(EACCES, "open", "/x"), "leyendo x: {}", "..."), kReasonPermission},
      {"wrapped twice ENOENT", Wrapf(Wrapf(Error::FromErrno(ENOENT, "open", "/x"), "a"), "b"), kReasonMissing},
      // A text that only looks like a permission failure is not one.
      {"text only", Error::New("open /x: permission denied"), kReasonOther},
      {"cancelled", Error::New("context canceled", ErrKind::kCancelled), kReasonOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifySkip(c.err), c.want) << c.name;
  }
  EXPECT_TRUE(IsBusyErr(Error::FromErrno(EBUSY, "open")));
  EXPECT_FALSE(IsBusyErr(Error::FromErrno(EACCES, "open")));
}

TEST(NewSkip, KeepsTheTextOnlyForOtherAndCutsItOnACharacterBoundary) {
  SkipEntry perm = NewSkip("a/b", Error::FromErrno(EACCES, "open", "/r/a/b"));
  EXPECT_EQ(perm, (SkipEntry{"a/b", "permission", ""}));
  EXPECT_EQ(json::Encode(json::Value(perm)), R"({"path":"a/b","reason":"permission"})");

  std::string long_text(300, 'x');
  SkipEntry other = NewSkip("f", Error::New(long_text));
  EXPECT_EQ(other.Reason, "other");
  EXPECT_EQ(other.Err, std::string(120, 'x'));

  // 119 ASCII bytes and a two-byte character: the character would straddle byte 120.
  std::string accented = std::string(119, 'a') + "ñ" + "zz";
  EXPECT_EQ(NewSkip("f", Error::New(accented)).Err, std::string(119, 'a'));
  EXPECT_EQ(NewSkip("f", Error::New("corto")).Err, "corto");
  EXPECT_EQ(NewSkip(".", Error()), (SkipEntry{".", "unknown", ""}));
}

TEST(SkipEntryJson, WritesObjectsAndReadsTolerantly) {
  EXPECT_EQ(json::Encode(json::Value(SkipEntry{"s", "other", "socket unix: no se respalda"})),
            R"({"path":"s","reason":"other","err":"socket unix: no se respalda"})");
  struct Case {
    const char* text;
    SkipEntry want;
  };
  const Case cases[] = {
      {R"("docs/a.txt")", {"docs/a.txt", "unknown", ""}},
      {R"({"path":"x"})", {"x", "unknown", ""}},
      {R"({"path":"x","reason":""})", {"x", "unknown", ""}},
      {R"({"path":"x","reason":"busy"})", {"x", "busy", ""}},
      {R"({"path":"x","reason":"other","err":"e"})", {"x", "other", "e"}},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.ok());
    SkipEntry got;
    ASSERT_FALSE(Decode(*v, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  std::vector<SkipEntry> list;
  auto v = json::Parse(R"(["a",{"path":"b","reason":"missing"}])");
  ASSERT_FALSE(json::Decode(*v, list));
  EXPECT_EQ(list, (std::vector<SkipEntry>{{"a", "unknown", ""}, {"b", "missing", ""}}));
  SkipEntry bad;
  EXPECT_TRUE(Decode(json::Value(5), bad));
}

TEST(SummarizeSkips, CountsEachReasonAndUnknownForTheRest) {
  EXPECT_EQ(SummarizeSkips({}), SkipSummary{});
  std::vector<SkipEntry> skips = {{"a", "permission", ""}, {"b", "busy", ""},   {"c", "weird", ""},
                                  {"d", "missing", ""},    {"e", "other", "x"}, {"f", "unknown", ""}};
  SkipSummary want{6, 1, 1, 1, 1, 2};
  EXPECT_EQ(SummarizeSkips(skips), want);
  EXPECT_EQ(json::Encode(json::Value(SummarizeSkips({}))),
            R"({"total":0,"permission":0,"missing":0,"busy":0,"other":0,"unknown":0})");
}

}  // namespace
}  // namespace vel::exclude
