#include "engine/internal/layout/names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"

namespace vel::layout {
namespace {

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

TEST(EscapePath, OnlyNamesThatAreNotPlainUTF8AreEscaped) {
  struct Case {
    std::string raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"docs/informe.txt", "docs/informe.txt"},
      {"año/café €/日本", "año/café €/日本"},
      {"caf\xe9.txt", "caf" + kReplacement + "e9.txt"},
      {"viejo\xe9/nuevo\xc3\xa9", "viejo" + kReplacement + "e9/nuevo\xc3\xa9"},
      {"\xc3", kReplacement + "c3"},                                                      // a sequence cut short
      {"\xc0\xaf", kReplacement + "c0" + kReplacement + "af"},                            // an overlong "/"
      {"\xed\xa0\x80", kReplacement + "ed" + kReplacement + "a0" + kReplacement + "80"},  // a surrogate
      {"x" + kReplacement,
       "x" + kReplacement + "ef" + kReplacement + "bf" + kReplacement + "bd"},  // U+FFFD in a real name
      {"x" + kReplacement + "e9", "x" + kReplacement + "ef" + kReplacement + "bf" + kReplacement + "bde9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.raw));
    EXPECT_EQ(EscapePath(c.raw), c.want);
    EXPECT_TRUE(IsValidUTF8(EscapePath(c.raw)));
  }
}

// No two names give one path, and no escaped path is the name of a real file: a folder holding
// "caf\xe9", "café" and a file literally named as the first one's escape keeps three entries.
TEST(EscapePath, NeverMakesTwoNamesOne) {
  std::vector<std::string> names = {"caf\xe9",
                                    "caf\xc3\xa9",
                                    "caf" + kReplacement + "e9",
                                    "caf" + kReplacement,
                                    "caf\xef\xbf",
                                    "caf\xe9\xe9",
                                    "caf" + kReplacement + kReplacement,
                                    "cafe9",
                                    "caf\xe9" + kReplacement,
                                    "\xff",
                                    kReplacement + "ff",
                                    "ff"};
  std::set<std::string> seen;
  for (const std::string& n : names) EXPECT_TRUE(seen.insert(EscapePath(n)).second) << Quote(n);
  for (const std::string& n : names) {
    if (EscapePath(n) != n) {
      EXPECT_TRUE(EscapePath(n).find(kReplacement) != std::string::npos) << Quote(n);
    }
  }
}

TEST(EntryPaths, RawBytesTravelBesideTheEscapedTextAndAreChecked) {
  FileEntry e;
  SetPath(e, "fotos\xe9/a\xf1o.jpg");
  SetSymlink(e, "../destino\xe9");
  EXPECT_EQ(e.path, "fotos" + kReplacement + "e9/a" + kReplacement + "f1o.jpg");
  EXPECT_EQ(EncodeEntry(e).find("\\ufffd"), std::string::npos) << "the text must stay as it is";
  Result<FileEntry> back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(*DiskPath(*back), "fotos\xe9/a\xf1o.jpg");
  EXPECT_EQ(*DiskSymlink(*back), "../destino\xe9");

  // Plain names carry no raw member, and entries of older points read as they always did.
  FileEntry plain;
  SetPath(plain, "año/b.txt");
  EXPECT_TRUE(plain.rawPath.empty());
  EXPECT_EQ(EncodeEntry(plain).find("raw"), std::string::npos);
  Result<FileEntry> old =
      DecodeEntry(R"({"path":"viejo/x)" + kReplacement + R"(","size":1,"mode":420,"modTimeUnix":1})");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*DiskPath(*old), "viejo/x" + kReplacement);

  // Raw bytes that do not escape to the entry's text belong to another path: refused.
  for (std::string forged : std::vector<std::string>{"../fuera", "fotos\xe8/a\xf1o.jpg",
                                                     "fotos" + kReplacement + "e9/a" + kReplacement + "f1o.jpg"}) {
    FileEntry f = e;
    f.rawPath.assign(forged.begin(), forged.end());
    Result<std::string> disk = DiskPath(f);
    ASSERT_FALSE(disk.ok()) << Quote(forged);
    EXPECT_TRUE(disk.error().Is(ErrKind::kInvalid));
  }
}

TEST(EntryXattrs, NamesThatAreNotPlainUTF8KeepTheirBytes) {
  auto value = [](std::string_view v) { return Bytes(AsBytes(v).begin(), AsBytes(v).end()); };
  FileEntry e;
  // Two names that one replacement character would have made one, and a plain one.
  SetXattrs(e, {{"user.nota", value("a")}, {"user.n\xe9", value("b")}, {"user.n\xe8", value("c")}});
  EXPECT_EQ(e.xattrs.size(), 3u);
  EXPECT_EQ(e.xattrs.at("user.n" + kReplacement + "e9"), value("b"));
  EXPECT_EQ(e.rawXattrNames.size(), 2u);
  Result<FileEntry> back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(DiskXattrs(*back), (std::map<std::string, Bytes>{
                                   {"user.nota", value("a")}, {"user.n\xe9", value("b")}, {"user.n\xe8", value("c")}}));

  // Plain names carry no raw member; a name of an older point holding U+FFFD stays as it was.
  FileEntry plain;
  SetXattrs(plain, {{"user.año", value("x")}});
  EXPECT_EQ(EncodeEntry(plain).find("raw"), std::string::npos);
  FileEntry old;
  old.xattrs["user.x" + kReplacement] = value("y");
  EXPECT_EQ(DiskXattrs(old), (std::map<std::string, Bytes>{{"user.x" + kReplacement, value("y")}}));

  // A raw name that does not escape to its recorded name belongs to another attribute: left out.
  FileEntry forged = e;
  forged.rawXattrNames["user.n" + kReplacement + "e9"] = value("security.capability");
  EXPECT_EQ(DiskXattrs(forged).count("security.capability"), 0u);
  EXPECT_EQ(DiskXattrs(forged).size(), 2u);
}

}  // namespace
}  // namespace vel::layout
