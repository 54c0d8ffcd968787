#include "engine/internal/s3client/sigv4.h"

#include <gtest/gtest.h>

namespace vel::s3client {
namespace {

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(UriEncode, FollowsTheSignatureRules) {
  EXPECT_EQ(UriEncode("a b+c", true), "a%20b%2Bc");
  EXPECT_EQ(UriEncode("ñandú/x", true), "%C3%B1and%C3%BA/x");
  EXPECT_EQ(UriEncode("x//y/./z", true), "x//y/./z");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("AZaz09-._~", false), "AZaz09-._~");
  EXPECT_EQ(UriEncode("$&=?*", false), "%24%26%3D%3F%2A");
  EXPECT_EQ(UriEncode(std::string("\0\xff", 2), false), "%00%FF");
}

TEST(CanonicalQuery, SortsEncodedNamesThenValues) {
  EXPECT_EQ(CanonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}), "max-keys=2&prefix=J");
  EXPECT_EQ(CanonicalQuery({{"lifecycle", ""}}), "lifecycle=");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"prefix", "a b+ñ/"}}),
            "a=y&a=z&b=2&prefix=a%20b%2B%C3%B1%2F");
}

TEST(Digests, KnownValues) {
  EXPECT_EQ(Sha256Hex({}), kEmptyHash);
  EXPECT_EQ(ContentMD5(AsBytes("Hola, mundo")), "lKAtI4V/zhEEFKLZJxDy0A==");
  EXPECT_EQ(ContentMD5({}), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

// The published examples of the S3 documentation ("Signature Calculations for the Authorization
// Header: Transferring Payload in a Single Chunk") and of the generic SigV4 test suite.
struct Example {
  const char* name;
  Credentials creds;
  const char* region;
  const char* service;
  const char* amzDate;
  ToSign req;
  const char* signedHeaders;
  const char* signature;
};

const Credentials kDocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Computed offline with botocore's S3SigV4Auth (Debian's python3-botocore).
const Credentials kTokenCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "SESSIONTOKEN/with+chars=="};

Params BotoHeaders(const std::string& hash, bool md5) {
  Params h{{"host", "127.0.0.1:9000"},
           {"x-amz-date", "20240229T235959Z"},
           {"x-amz-content-sha256", hash},
           {"x-amz-security-token", "SESSIONTOKEN/with+chars=="}};
  if (md5) h.emplace_back("Content-MD5", "lKAtI4V/zhEEFKLZJxDy0A==");
  return h;
}

TEST(Authorization, MatchesPublishedAndIndependentlyComputedSignatures) {
  const std::string body_hash = Sha256Hex(AsBytes("Hola, mundo"));
  const std::string welcome_hash = Sha256Hex(AsBytes("Welcome to Amazon S3."));
  const Example examples[] = {
      {"S3 GET object with range",
       kDocCreds,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object",
       kDocCreds,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"PUT",
        "/test%24file.text",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", welcome_hash}},
        welcome_hash},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle",
       kDocCreds,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 list objects",
       kDocCreds,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"suite get-vanilla",
       kSuiteCreds,
       "us-east-1",
       "service",
       "20150830T123600Z",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"key with space and plus, session token",
       kTokenCreds,
       "eu-west-1",
       "s3",
       "20240229T235959Z",
       {"PUT", "/bucket/backups/m/a%20b/c%2Bd.txt", {}, BotoHeaders(body_hash, true), body_hash},
       "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "4e220af3d2217cc6af1ee5aeed6cce911ad4660352ea8012fa07d577538a1268"},
      {"key with ñ",
       kTokenCreds,
       "eu-west-1",
       "s3",
       "20240229T235959Z",
       {"PUT", "/bucket/%C3%B1and%C3%BA/x", {}, BotoHeaders(body_hash, true), body_hash},
       "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "a11284e496d4397c76a02388f7d3a1af7065cc0cee93b8e26cb58d8ef664839b"},
      {"key with //",
       kTokenCreds,
       "eu-west-1",
       "s3",
       "20240229T235959Z",
       {"PUT", "/bucket/x//y", {}, BotoHeaders(body_hash, true), body_hash},
       "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "cfc99280cdc0f0e5b7074ba9c20fd744a28026ff3d7eef599e4586caf48f366b"},
      {"key with /./",
       kTokenCreds,
       "eu-west-1",
       "s3",
       "20240229T235959Z",
       {"PUT", "/bucket/a/./b", {}, BotoHeaders(body_hash, true), body_hash},
       "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "35751f59b63e254c2a71041356d8450be582a581564f038db554628013dffef6"},
      {"list with encoded prefix and token",
       kTokenCreds,
       "eu-west-1",
       "s3",
       "20240229T235959Z",
       {"GET",
        "/bucket",
        {{"list-type", "2"}, {"prefix", "a b+ñ/"}, {"continuation-token", "1/x=+"}, {"max-keys", "2"}},
        BotoHeaders(kEmptyHash, false),
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "342c78ebe516c01145d678fc4c06d47add197188a7fed32cc3fdfb3fb72a96c9"},
  };
  for (const Example& ex : examples) {
    SCOPED_TRACE(ex.name);
    EXPECT_EQ(SignedHeaders(ex.req), ex.signedHeaders);
    std::string scope = std::string(ex.amzDate).substr(0, 8) + "/" + ex.region + "/" + ex.service + "/aws4_request";
    EXPECT_EQ(Authorization(ex.creds, ex.region, ex.service, ex.amzDate, ex.req),
              "AWS4-HMAC-SHA256 Credential=" + ex.creds.accessKeyId + "/" + scope +
                  ", SignedHeaders=" + ex.signedHeaders + ", Signature=" + ex.signature);
  }
}

TEST(CanonicalRequest, TrimsHeaderValuesAndKeepsThePathAsSent) {
  ToSign req{"GET", "/b//k", {}, {{"X-Amz-Meta-A", "  two   spaces  "}, {"Host", "h"}}, kEmptyHash};
  EXPECT_EQ(CanonicalRequest(req), "GET\n/b//k\n\nhost:h\nx-amz-meta-a:two spaces\n\nhost;x-amz-meta-a\n" + kEmptyHash);
}

TEST(SigningKey, PublishedDerivation) {
  // From the SigV4 documentation's "deriving the signing key" example.
  EXPECT_EQ(HexEncode(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

}  // namespace
}  // namespace vel::s3client
