/*
 * Holds the JSON form of job configurations fixed: which keys an empty record still writes, the
 * exact text of a full one, and what reading accepts or refuses. The output is compared as whole
 * strings, so a renamed, moved or newly written key shows up here. Errors convert to true, which
 * is why a successful Unmarshal is checked with ASSERT_FALSE.
 */
#include "agent/internal/jobs/config.h"

#include <gtest/gtest.h>

namespace vel::jobs {
namespace {

// Unlike the job's own keys, those of the schedule are capitalised and none is left out when
// empty: lists become null, texts "" and numbers 0.
constexpr const char* kEmptySchedule =
    R"({"Every":0,"At":"","Hours":null,"Weekdays":null,"MonthDays":null,"Slots":null,)"
    R"("WindowStart":"","WindowEnd":"","RequireAC":false,"JitterMax":0})";

TEST(ConfigJson, EmptyConfigWritesOnlyTheAlwaysKeys) {
  EXPECT_EQ(json::Encode(ToJson(Config{})),
            std::string(R"({"root":"","destinations":null,"schedule":)") + kEmptySchedule + "}");
  EXPECT_EQ(json::Encode(ToJson(DestConfig{})), R"({"type":""})");
  // Of an account's fields, insecureSkipVerify and folders are the ones missing here; both appear
  // in the full configuration below once they are set.
  EXPECT_EQ(json::Encode(ToJson(Account{})), R"({"name":"","host":"","username":"","password":"","tls":false})");
}

TEST(ConfigJson, FullConfigKeepsKeyOrderAndRoundTrips) {
  // Between them the three destinations set every member of DestConfig, so each key is seen once
  // with a value. A new member needs a value here too, or its key goes untested.
  Config c;
  c.Root = "C:/Users/ana/Documentos";
  c.Excludes = {"**/node_modules", "/tmp"};
  DestConfig fs;
  fs.Type = "fs";
  fs.Path = "E:/copias";
  fs.ThrottleMbps = 2.5;
  DestConfig s3;
  s3.ID = "wasabi";
  s3.Type = "s3";
  s3.Endpoint = "https://s3.eu-central-1.wasabisys.com";
  s3.Region = "eu-central-1";
  s3.Bucket = "b";
  s3.Prefix = "p/";
  s3.AccessKeyID = "AK";
  s3.SecretAccessKey = "SK";
  s3.SessionToken = "ST";
  s3.UsePathStyle = true;
  // Remote and the Protocol, Host and User form are filled in together only to cover their keys; a
  // real bridge destination uses one or the other.
  DestConfig bridge;
  bridge.Type = "bridge";
  bridge.Remote = "mega:";
  bridge.Sidecar = "/opt/velatra-remote";
  bridge.BridgeConfig = "/home/ana/rclone.conf";
  bridge.Protocol = "sftp";
  bridge.DriveID = "d1";
  bridge.DriveType = "personal";
  bridge.OAuthClientID = "cid";
  bridge.OAuthClientSecret = "csecret";
  bridge.Host = "nas.local";
  bridge.Port = 2222;
  bridge.User = "ana";
  bridge.Pass = "pw";
  bridge.RemotePath = "copias";
  c.Destinations = {fs, s3, bridge};
  c.Policy = "any";
  c.Workers = 4;
  c.Schedule.At = "22:00";
  c.ScrubEvery = 3;
  Account mail;
  mail.Name = "trabajo";
  mail.Host = "imap.example.com:993";
  mail.Username = "ana@example.com";
  mail.Password = "secreto <&>";
  mail.TLS = true;
  mail.InsecureSkipVerify = true;
  mail.Folders = {"INBOX", "Sent"};
  c.Mail = {mail};

  std::string text = json::Encode(ToJson(c));
  EXPECT_EQ(text, R"({"root":"C:/Users/ana/Documentos","excludes":["**/node_modules","/tmp"],"destinations":[)"
                  R"({"type":"fs","path":"E:/copias","throttleMbps":2.5},)"
                  R"({"id":"wasabi","type":"s3","endpoint":"https://s3.eu-central-1.wasabisys.com",)"
                  R"("region":"eu-central-1","bucket":"b","prefix":"p/","accessKeyId":"AK","secretAccessKey":"SK",)"
                  R"("sessionToken":"ST","usePathStyle":true},)"
                  R"({"type":"bridge","remote":"mega:","sidecar":"/opt/velatra-remote",)"
                  R"("bridgeConfig":"/home/ana/rclone.conf","protocol":"sftp","driveId":"d1","driveType":"personal",)"
                  R"("oauthClientId":"cid","oauthClientSecret":"csecret","host":"nas.local","port":2222,"user":"ana",)"
                  R"("pass":"pw","remotePath":"copias"}],)"
                  R"("policy":"any","workers":4,"schedule":{"Every":0,"At":"22:00","Hours":null,"Weekdays":null,)"
                  R"("MonthDays":null,"Slots":null,"WindowStart":"","WindowEnd":"","RequireAC":false,"JitterMax":0},)"
                  R"("scrubEvery":3,"mail":[{"name":"trabajo","host":"imap.example.com:993",)"
                  R"("username":"ana@example.com","password":"secreto \u003c\u0026\u003e","tls":true,)"
                  R"("insecureSkipVerify":true,"folders":["INBOX","Sent"]}]})");
  // Comparing the texts stands in for comparing the members: a value lost in reading would be
  // missing or different when written again.
  Config back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(json::Encode(ToJson(back)), text);
}

TEST(ConfigJson, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  Config c;
  // Port is read for an s3 destination as well: reading does not check which settings belong to
  // the type. The whole number 1 is accepted for the floating-point ThrottleMbps.
  ASSERT_FALSE(json::Unmarshal(
      R"({"ROOT":"/data","Destinations":[{"TYPE":"s3","SecretAccessKey":"x","Port":9000,"ThrottleMBPS":1}],)"
      R"("Schedule":{"at":"06:15"},"Mail":[{"NAME":"a","TLS":true}],"Policy":"All","extra":[1,2]})",
      c));
  EXPECT_EQ(c.Root, "/data");
  ASSERT_EQ(c.Destinations.size(), 1u);
  EXPECT_EQ(c.Destinations[0].Type, "s3");
  EXPECT_EQ(c.Destinations[0].SecretAccessKey, "x");
  EXPECT_EQ(c.Destinations[0].Port, 9000);
  EXPECT_EQ(c.Destinations[0].ThrottleMbps, 1.0);
  EXPECT_EQ(c.Schedule.At, "06:15");
  ASSERT_EQ(c.Mail.size(), 1u);
  EXPECT_TRUE(c.Mail[0].TLS);
  EXPECT_EQ(c.Policy, "All");  // kept as written; only the runner interprets it

  // A number in quotes is not converted, and the error has to name the key so that the faulty
  // setting can be found.
  Error e = json::Unmarshal(R"({"destinations":[{"port":"22"}]})", c);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("port"), std::string::npos) << e.text();
  EXPECT_TRUE(json::Unmarshal(R"(["not an object"])", c));
}

}  // namespace
}  // namespace vel::jobs
