// AWS Signature Version 4 for S3 requests: canonical request, string to sign, signing key and
// the Authorization header. Pure functions, so that they can be checked against published
// examples.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace vel::s3client {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" (and "/" when `keep_slash`)
// as "%" and two upper-case hex digits: spaces become %20, "+" %2B, "ñ" %C3%B1.
std::string UriEncode(std::string_view s, bool keep_slash);

// The query string in canonical form (names and values encoded, sorted by name, then value); it
// is also the query string sent.
std::string CanonicalQuery(const Params& query);

std::string Sha256Hex(ByteView data);
// Base64 of the MD5 digest, the value of a Content-MD5 header.
std::string ContentMD5(ByteView data);

// What is signed of one request.
struct ToSign {
  std::string method;
  std::string path;  // the path exactly as sent: encoded, "//" and "." kept as they are
  Params query;      // decoded names and values
  Params headers;    // every header to sign (host and x-amz-date among them), any letter case
  std::string payloadHash;
};

std::string CanonicalRequest(const ToSign& req);
// The lower-case names of the signed headers, sorted, joined by ";".
std::string SignedHeaders(const ToSign& req);
// "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hex(SHA-256(canonical request)).
std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);
// HMAC chain "AWS4"+secret -> date -> region -> service -> "aws4_request".
Bytes SigningKey(std::string_view secret, std::string_view date, std::string_view region, std::string_view service);
// The Authorization header's value; `amz_date` is the x-amz-date value ("20130524T000000Z").
std::string Authorization(const Credentials& creds, std::string_view region, std::string_view service,
                          std::string_view amz_date, const ToSign& req);

}  // namespace vel::s3client
