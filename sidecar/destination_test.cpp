/*
 * Checks the text side of the sidecar without starting rclone: building connection strings, hiding
 * secrets in messages, reading the backend name and parsing flags. Most tests are tables or short
 * lists of inputs with the exact text expected, so a change in option order, quoting or error
 * wording shows up here. A fake obscurer marks each password that passed through it, which tells
 * obscured values from those written in clear.
 */
#include "sidecar/destination.h"

#include <gtest/gtest.h>

#include "sidecar/app.h"
#include "sidecar/flags.h"

namespace vel::sidecar {
namespace {

// Stands in for rclone's obscuring, so the table shows where the obscured form goes.
Result<std::string> FakeObscure(const std::string& clear) { return "OBS(" + clear + ")"; }

// Runs each row through BuildRemote and compares the whole result, so option order counts as well
// as content. Successes and errors share one table.
TEST(BuildRemote, EveryProtocol) {
  struct Case {
    std::string name;
    SimpleDest d;
    std::string want;  // the string, or "error: " and the error's text
  };
  // Designated initializers must follow the order in which SimpleDest declares its fields, so
  // moving a field there can stop these rows from compiling. Fields left out keep their defaults:
  // port 0 and empty strings, which is how the rows for missing settings work.
  std::vector<Case> cases = {
      {"sftp keeps an absolute path",
       {.protocol = "sftp", .host = "h.example", .port = 2222, .user = "ana", .pass = "pw", .path = "/srv/copias"},
       ":sftp,host='h.example',port=2222,user='ana',pass='OBS(pw)':/srv/copias"},
      {"sftp with known hosts",
       {.protocol = "sftp", .host = "h", .known_hosts_file = "/w/known_hosts"},
       ":sftp,host='h',known_hosts_file='/w/known_hosts':"},
      {"ftp drops one leading slash",
       {.protocol = "ftp", .host = "h", .path = "/srv/copias"},
       ":ftp,host='h':srv/copias"},
      {"ftp keeps the second slash", {.protocol = "ftp", .host = "h", .path = "//srv"}, ":ftp,host='h':/srv"},
      {"ftp without host", {.protocol = "ftp"}, "error: falta el host"},
      {"smb",
       {.protocol = "smb", .host = "nas", .port = 445, .user = "u", .pass = "p", .path = "share/dir"},
       ":smb,host='nas',port=445,user='u',pass='OBS(p)':share/dir"},
      {"webdav ignores the port and closes with vendor",
       {.protocol = "webdav",
        .host = "https://dav.example/remote.php",
        .port = 8443,
        .user = "u",
        .pass = "p",
        .path = "/c"},
       ":webdav,url='https://dav.example/remote.php',user='u',pass='OBS(p)',vendor=other:c"},
      {"webdav without user or pass",
       {.protocol = "webdav", .host = "http://x"},
       ":webdav,url='http://x',vendor=other:"},
      {"mega", {.protocol = "mega", .user = "a@b.c", .pass = "p", .path = "/m"}, ":mega,user='a@b.c',pass='OBS(p)':m"},
      {"mega without pass", {.protocol = "mega", .user = "a@b.c"}, "error: mega necesita email y contraseña"},
      {"b2 key in clear",
       {.protocol = "b2", .user = "kid", .pass = "appkey", .path = "bucket/dir"},
       ":b2,account='kid',key='appkey':bucket/dir"},
      {"b2 without account", {.protocol = "b2", .pass = "appkey"}, "error: b2 necesita keyID y applicationKey"},
      {"azureblob", {.protocol = "azureblob", .user = "acct", .pass = "k=="}, ":azureblob,account='acct',key='k==':"},
      {"azureblob without key",
       {.protocol = "azureblob", .user = "acct"},
       "error: azureblob necesita cuenta y clave de acceso"},
      {"drive asks for the full scope",
       {.protocol = "drive", .pass = "{\"access_token\":\"t\"}", .path = "/Velatra"},
       ":drive,token='{\"access_token\":\"t\"}',scope='drive':Velatra"},
      {"drive with client",
       {.protocol = "drive", .pass = "t", .client_id = "cid", .client_secret = "cs"},
       ":drive,token='t',client_id='cid',client_secret='cs',scope='drive':"},
      {"drive without token", {.protocol = "drive"}, "error: drive necesita el token (lo da --authorize)"},
      {"dropbox, secret without id gives no client",
       {.protocol = "dropbox", .pass = "t", .client_secret = "cs"},
       ":dropbox,token='t':"},
      {"dropbox without token", {.protocol = "dropbox"}, "error: dropbox necesita el token (lo da --authorize)"},
      {"onedrive with empty drive type",
       {.protocol = "onedrive", .pass = "it's", .path = "/x", .drive_id = "d!1", .client_id = "c'id"},
       ":onedrive,token='it''s',client_id='c''id',drive_id='d!1',drive_type='':x"},
      {"onedrive without drive id",
       {.protocol = "onedrive", .pass = "t"},
       "error: onedrive necesita token y drive-id (los da --authorize)"},
      {"capitals are unknown",
       {.protocol = "SFTP", .host = "h"},
       "error: protocolo desconocido \"SFTP\" (sftp|ftp|webdav|smb|mega|azureblob|b2|onedrive|drive|dropbox)"},
      // A value cannot close its quotes early and add an option of its own.
      {"injection through the host",
       {.protocol = "sftp", .host = "h',pass='x", .user = "u',key_file='/etc/k"},
       ":sftp,host='h'',pass=''x',user='u'',key_file=''/etc/k':"},
      {"injection through the b2 key",
       {.protocol = "b2", .user = "a", .pass = "k',endpoint='http://evil"},
       ":b2,account='a',key='k'',endpoint=''http://evil':"},
  };
  for (const auto& c : cases) {
    auto got = BuildRemote(c.d, FakeObscure);
    // Folds both outcomes into one string. A row that expects a connection string but gets an
    // error then prints that error's text in the failure message, next to the row's name.
    std::string text = got.ok() ? *got : "error: " + got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// The obscurer's error must come back with its text unchanged. The password has to be non-empty
// here, since ServerOptions calls the obscurer only when there is one to hide.
TEST(BuildRemote, ObscuringFailureIsReturned) {
  auto got = BuildRemote({.protocol = "ftp", .host = "h", .pass = "p"}, [](const std::string&) -> Result<std::string> {
    return Error::New("rclone obscure: exit status 1");
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "rclone obscure: exit status 1");
}

// A secret without an id yields nothing, while an id without a secret is enough for an option. In
// the last row s' becomes 's''': the opening quote, s, the doubled quote and the closing quote.
TEST(ClientInline, Table) {
  EXPECT_EQ(ClientInline("", "secret"), "");
  EXPECT_EQ(ClientInline("id", ""), ",client_id='id'");
  EXPECT_EQ(ClientInline("i'd", "s'"), ",client_id='i''d',client_secret='s'''");
}

// Covers both sources of secrets: the connection string itself and the list of extra values passed
// beside it.
TEST(MakeRedactor, HidesTheStringAndItsSecrets) {
  std::string conn = ":sftp,host='h',user='ana',pass='OBSCURED':/srv";
  // OBSCURED is not in the list, so the redactor has to take it from the string's pass option. The
  // empty entry must not disturb other text.
  Redactor r = MakeRedactor(conn, {"clearpass", "", "ab"});
  // Where the whole string appears, its option names stay readable while the values and the path
  // are replaced.
  EXPECT_EQ(r("x " + conn + " y"), "x :sftp,host=…,user=…,pass=…:… y");
  // The user name is hidden inside the string but stays visible on its own, so a message can still
  // say which account failed.
  EXPECT_EQ(r("bad pass OBSCURED or clearpass for ana"), "bad pass … or … for ana");
  // A two-letter secret is left alone even though it is in the list; replacing something that
  // short would also spoil ordinary words.
  EXPECT_EQ(r("ab stays"), "ab stays");
  // The key is quoted in the string as it''s-secret, but a message would carry it as it's-secret.
  // The redactor must undo the doubling before it searches, and here no extra list helps it.
  Redactor quoted = MakeRedactor(":b2,account='a',key='it''s-secret':", {});
  EXPECT_EQ(quoted("key it's-secret refused"), "key … refused");
}

// The name ends at the first comma when options follow, as in mega, or at the next colon when
// there are none, as in local. Without a leading colon the remote is a named one and the result is
// empty.
TEST(InlineBackend, Table) {
  EXPECT_EQ(InlineBackend(":mega,user='a':x"), "mega");
  EXPECT_EQ(InlineBackend(":local:/tmp"), "local");
  EXPECT_EQ(InlineBackend("named:x"), "");
}

TEST(Flags, Parsing) {
  // Mixes the accepted forms: one or two dashes, and a value after "=" or in the next argument.
  // "--path=" gives an explicit empty value, and the boolean takes its value only through "=". The
  // word "rest" ends parsing, so the --host after it is not read.
  auto ok =
      ParseFlags({"-remote", "r:x", "--port=2222", "--user", "u", "-version=false", "--path=", "rest", "--host", "h"});
  ASSERT_EQ(ok.kind, ParseOutcome::kOk);
  EXPECT_EQ(ok.flags.remote, "r:x");
  EXPECT_EQ(ok.flags.port, 2222);
  EXPECT_EQ(ok.flags.user, "u");
  EXPECT_FALSE(ok.flags.version);
  EXPECT_EQ(ok.flags.host, "") << "parsing stops at the first argument that is not a flag";

  // A bare boolean flag means true and needs no following argument, so it can stand last.
  auto v = ParseFlags({"--authorize", "drive", "--version"});
  EXPECT_TRUE(v.flags.version);
  EXPECT_EQ(v.flags.authorize, "drive");

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with a single dash even when it was given with two. "--user" fails
  // because no argument is left to be its value. The last row is all digits but exceeds
  // 2147483647, the limit of a 32-bit int, and must be refused rather than wrapped or cut.
  std::vector<Bad> bad = {
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--user"}, "flag needs an argument: -user"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"--port", "99999999999"}, "invalid value \"99999999999\" for flag -port: parse error"},
  };
  for (const auto& b : bad) {
    auto got = ParseFlags(b.args);
    EXPECT_EQ(got.kind, ParseOutcome::kBad) << b.message;
    EXPECT_EQ(got.message, b.message);
  }
  // A request for help has its own outcome, so a caller can tell it from a mistake on the command
  // line.
  EXPECT_EQ(ParseFlags({"-h"}).kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseFlags({"--help"}).kind, ParseOutcome::kHelp);
  // "--" ends the flags, so the unknown "--nope" after it is not examined; without it the same
  // word is an error in the table above.
  EXPECT_EQ(ParseFlags({"--", "--nope"}).kind, ParseOutcome::kOk);
}

}  // namespace
}  // namespace vel::sidecar
