#include "engine/internal/redact/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vel::redact {
namespace {

TEST(RedactaRemote, HidesEveryValueAndThePathOfAnInlineRemote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":sftp,host='h',port=22,user='u',pass='secret':/srv/x", ":sftp,host=…,port=…,user=…,pass=…:…"},
      // A quoted value keeps its "," and ":" inside the one option.
      {":webdav,url='http://h:8080/a,b',vendor=other:p", ":webdav,url=…,vendor=…:…"},
      {":b2,account='k',key='a,b:c':cubo", ":b2,account=…,key=…:…"},
      {":onedrive,token='it''s',drive_id='d':p", ":onedrive,token=…,drive_id=…:…"},
      // No path: the options run to the end.
      {":drive,token='t',scope='drive'", ":drive,token=…,scope=…:…"},
      // An option without "=" has no name to show.
      {":x,flag,a=1:p", ":x,a=…:…"},
      {":local,nounc:/x", ":local,:…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactaRemote(in), want) << in;
}

TEST(RedactURLUser, HidesTheUserAndPasswordOfAURLOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://ana:secreta@s3.example.com:9000/base", "http://…@s3.example.com:9000/base"},
      {"https://clave@host", "https://…@host"},
      {"https://p:a@ss@host/x@y", "https://…@host/x@y"},  // the last "@" before the path ends the user part
      {"https://host/camino@raro?q=a@b", "https://host/camino@raro?q=a@b"},
      {"https://s3.example.com", "https://s3.example.com"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLUser(in), want) << in;
}

TEST(RedactaRemote, LeavesNamedRemotesAndInlineRemotesWithoutOptionsAlone) {
  for (const char* s : {"named:folder/sub", "nube:copias/2024", ":local:/tmp/x", "", "sin-dos-puntos"}) {
    EXPECT_EQ(RedactaRemote(s), s);
  }
}

}  // namespace
TEST(Replacer, LongerTextsFirstEveryOccurrenceAndNothingForEmptyOrUnchangedTexts) {
  Replacer r;
  r.Add("pw", "…");
  r.Add(":sftp,pass=pw:", ":sftp,pass=…:");
  r.Add("", "x");
  r.Add("same", "same");
  EXPECT_EQ(r.Apply("a :sftp,pass=pw: b pw pwpw same"), "a :sftp,pass=…: b … …… same");
  EXPECT_EQ(Replacer().Apply("nada"), "nada");
}

}  // namespace vel::redact
