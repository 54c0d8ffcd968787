// A small S3 client: Signature Version 4 over libcurl with static credentials, virtual-host or
// path-style addressing, a custom endpoint, retries with exponential backoff and jitter, and
// cancellation through the context. Safe for concurrent use: each request takes a connection
// handle of its own from a pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "engine/internal/s3client/sigv4.h"

namespace vel::s3client {

// Identities of the service's answers, for callers that branch on them (err.Is(kErrNoSuchKey)).
// The error's text is always the full description of the answer.
inline const Error kErrNotFound = Error::New("s3: 404", ErrKind::kNotFound);           // any 404 answer
inline const Error kErrNoSuchKey = Error::Wrap("s3: NoSuchKey", kErrNotFound);         // 404 NoSuchKey
inline const Error kErrForbidden = Error::New("s3: 403", ErrKind::kPermission);        // any 403 answer
inline const Error kErrAccessDenied = Error::Wrap("s3: AccessDenied", kErrForbidden);  // 403 AccessDenied
// 404 ObjectLockConfigurationNotFoundError: the bucket has no Object Lock configuration.
inline const Error kErrNoObjectLockConfig = Error::Wrap("s3: ObjectLockConfigurationNotFoundError", kErrNotFound);
// The service accepted the request but the connection failed while its answer's body came.
inline const Error kErrBodyRead = Error::New("s3: cuerpo de la respuesta incompleto");
// The answer's body was longer than its request admits (Request::maxBody).
inline const Error kErrTooLarge = Error::New("s3: respuesta demasiado larga", ErrKind::kInvalid);
// A paged listing that repeats a page marker or goes on past any real bucket's size.
inline const Error kErrEndlessListing = Error::New("s3: listado sin fin", ErrKind::kInvalid);

// The longest answer of a request that carries no object (XML listings and settings, error
// documents): a listing page of 1,000 keys of the longest length S3 allows fits several times.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// A request must end within kRequestBaseTime plus the bytes it has moved at
// kFloorBytesPerSecond. The rate is far below any real link: a store keeps at most 64 MiB of
// uploads in flight, which a 128 kbit/s line still moves at 1 KiB/s each; the base covers
// connecting and the server's own work.
inline constexpr std::chrono::seconds kRequestBaseTime{120};
inline constexpr int64_t kFloorBytesPerSecond = 1024;
// A transfer that moves no byte for this long is abandoned (and tried again): the server or
// the path to it has gone quiet, however slow it was before.
inline constexpr std::chrono::seconds kStallTimeout{120};

// The most pages and objects one listing follows. No destination of one machine comes near
// (a million files with a chunk each is 1,000 pages), while a server that answers "more to
// come" for ever is stopped before the keys it sent fill the memory.
inline constexpr int64_t kMaxListingPages = 200'000;
inline constexpr int64_t kMaxListingObjects = 50'000'000;

inline constexpr std::string_view kDefaultRegion = "us-east-1";

struct Config {
  std::string endpoint;  // "http(s)://host[:port][/path]"; empty: the region's AWS endpoint
  std::string region;    // empty: "us-east-1"
  Credentials credentials;
  bool usePathStyle = false;  // bucket in the path instead of the host name
  int maxAttempts = 5;        // per request, the first one included
  // Backoff before attempt n+1: a random part of min(retryMaxDelay, retryBaseDelay * 2^(n-1)).
  std::chrono::milliseconds retryBaseDelay{1000};
  std::chrono::milliseconds retryMaxDelay{20000};
  std::chrono::seconds connectTimeout{30};
  const Clock* clock = nullptr;  // signs requests with its time; null: the system clock
  std::chrono::milliseconds stallTimeout{kStallTimeout};
  // A request's deadline: this base plus what it moved at the floor rate (see kRequestBaseTime).
  std::chrono::milliseconds requestBaseTime{kRequestBaseTime};
  int64_t floorBytesPerSecond = kFloorBytesPerSecond;
};

// Where an S3 destination lies and how to sign in to it: what its store and the Object Lock
// administration of its bucket are opened with.
struct Settings {
  std::string endpoint;  // as in Config
  std::string region;    // as in Config
  std::string bucket;
  std::string prefix;  // the store's key prefix; the administration takes its prefixes per call
  Credentials credentials;
  bool use_path_style = false;
};

// The client configuration of `s`: its endpoint, region, credentials and addressing, the rest at
// its defaults.
Config ClientConfig(const Settings& s);

// One HTTP exchange with the service.
struct Request {
  std::string op;      // operation name for error texts ("PutObject")
  std::string method;  // GET, HEAD, PUT, DELETE
  std::string bucket;  // empty for account-level requests
  std::string key;     // empty for bucket-level requests
  Params query;
  Params headers;  // signed along with the standard ones
  ByteView body;   // sent with a Content-MD5 header when not empty
  // The longest answer body accepted; a longer one fails the request with kErrTooLarge.
  size_t maxBody = kMaxAnswerBytes;
  // The answer's body is an object's content (GetObject), never read as the service's words:
  // any other successful answer whose body is an S3 <Error> document is that error.
  bool objectAnswer = false;
};

struct Response {
  int status = 0;
  Params headers;  // names in lower case
  Bytes body;
  // The first header of that (lower-case) name, or "".
  std::string Header(std::string_view name) const;
};

// An object version's Object Lock retention: its mode ("GOVERNANCE" or "COMPLIANCE") and the
// instant until which it cannot be deleted; an empty mode when it has none.
struct ObjectRetention {
  std::string mode;
  Time retainUntil = kZeroTime;
};

struct ObjectHead {
  int64_t size = 0;
  std::string etag;
  std::string versionId;
  Time lastModified = kZeroTime;  // as the service dates it, whole seconds
  ObjectRetention retention;      // shown only to callers allowed to read it
};

struct ListedObject {
  std::string key;
  int64_t size = 0;
  Time lastModified = kZeroTime;
};

struct ListPage {
  std::vector<ListedObject> objects;
  std::vector<std::string> commonPrefixes;  // with a delimiter: the key groups rolled up
  std::string nextContinuationToken;        // empty on the last page
};

// One entry of a version listing: a stored version or a delete marker.
struct ObjectVersion {
  std::string key;
  std::string versionId;
  bool isLatest = false;
  bool deleteMarker = false;
};

struct VersionPage {
  std::vector<ObjectVersion> versions;      // versions and delete markers, in the service's order
  std::vector<std::string> commonPrefixes;  // with a delimiter: the key groups rolled up
  // Where the next page starts; both empty on the last page.
  std::string nextKeyMarker;
  std::string nextVersionIdMarker;
};

struct PutResult {
  std::string etag;
  std::string versionId;  // empty when the bucket keeps no versions
};

// An Object Lock configuration: whether the bucket has Object Lock and its default retention.
struct ObjectLockConfig {
  bool enabled = false;  // ObjectLockEnabled is "Enabled"
  bool hasRetention = false;
  std::string mode;   // "GOVERNANCE" or "COMPLIANCE"
  int32_t days = 0;   // 0 when the retention is not given in days
  int32_t years = 0;  // 0 when the retention is not given in years
};

class Client {
 public:
  struct Endpoint {
    std::string scheme;    // "http" or "https"
    std::string host;      // host[:port] as given
    std::string basePath;  // "" or "/path" without a trailing "/"
    bool isAWS = false;    // an amazonaws.com host (or the default endpoint)
    // A bucket's host name can be the bucket + "." + host. Not so under an IP address, a name
    // of one label ("localhost", "nas") or an mDNS name (".local"): those take path-style.
    bool subdomains = true;
  };

  Client(Config cfg, Endpoint ep);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }
  const std::string& region() const { return cfg_.region; }
  // The endpoint is Amazon's own, where a bucket outside us-east-1 needs a location constraint.
  bool IsAWS() const { return ep_.isAWS; }

  // Signs and sends `req`, retrying as the retry policy allows; any answer outside 2xx is an
  // error carrying the service's code and message.
  Result<Response> Send(const Context& ctx, const Request& req) const;

  Result<PutResult> PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                              ByteView body) const;
  // The object's latest version, or the version `versionId` names, of at most `max_bytes` bytes;
  // a longer one fails with kErrTooLarge.
  Result<Bytes> GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                          size_t max_bytes = kMaxAnswerBytes, const std::string& version_id = {}) const;
  Result<ObjectHead> HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& version_id = {}) const;
  // With `bypass_governance`, the request asks to override a GOVERNANCE retention
  // (x-amz-bypass-governance-retention), which the service grants only to holders of that
  // permission. Only the destination check sends it, on its own probe object.
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key,
                     const std::string& version_id = {}, bool bypass_governance = false) const;
  // Sets the retention of the object's latest version, or of the version `versionId` names
  // (PutObjectRetention). The service refuses to shorten a retention or to change a COMPLIANCE
  // mode (without the governance bypass, which this client never sends here).
  Error PutObjectRetention(const Context& ctx, const std::string& bucket, const std::string& key,
                           const ObjectRetention& r, const std::string& version_id = {}) const;
  // One page of ListObjectVersions from the markers (empty: the first page); a `delimiter`
  // rolls up the keys that hold it after the prefix; `max_keys` 0 leaves the page size to the
  // service.
  Result<VersionPage> ListObjectVersions(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                         const std::string& key_marker, const std::string& version_id_marker,
                                         const std::string& delimiter = {}, int max_keys = 0) const;
  // One page of ListObjectsV2; `max_keys` 0 leaves the page size to the service; a `delimiter`
  // rolls up the keys that hold it after the prefix.
  Result<ListPage> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                 const std::string& continuation_token, int max_keys = 0,
                                 const std::string& delimiter = {}) const;

  // The names of the account's buckets, in the order of the answer.
  Result<std::vector<std::string>> ListBuckets(const Context& ctx) const;
  // Creates a bucket, with Object Lock (and so versioning) when asked; `location_constraint`
  // empty sends none.
  Error CreateBucket(const Context& ctx, const std::string& bucket, bool object_lock,
                     const std::string& location_constraint) const;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) const;
  // The versioning status: "Enabled", "Suspended", or "" for a bucket that never had it.
  Result<std::string> GetBucketVersioning(const Context& ctx, const std::string& bucket) const;
  Error PutBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& status) const;
  Result<ObjectLockConfig> GetObjectLockConfiguration(const Context& ctx, const std::string& bucket) const;
  // Sends ObjectLockEnabled "Enabled" and, when cfg.hasRetention, the default retention.
  Error PutObjectLockConfiguration(const Context& ctx, const std::string& bucket, const ObjectLockConfig& cfg) const;

 private:
  class Pool;
  struct Attempt;
  Attempt Perform(const Context& ctx, const Request& req) const;
  std::string Url(const Request& req, std::string& host, std::string& path) const;
  bool PathStyle(const std::string& bucket) const;
  // The error for a refused request. A refusal without a body (any HEAD) is asked again as a
  // GET of one byte, whose answer names the reason.
  Error Refusal(const Context& ctx, const Request& req, const Attempt& at, int attempts) const;

  Config cfg_;
  Endpoint ep_;
  std::unique_ptr<Pool> pool_;
  // Some request had an HTTP answer: a refused connection after that is retried.
  mutable std::atomic<bool> answered_once_{false};
};

using ClientPtr = std::shared_ptr<Client>;

// Follows the markers of a paged listing: refuses a marker that comes back (the server would
// answer the same pages for ever) and a listing longer than kMaxListingPages or
// kMaxListingObjects.
class ListingGuard {
 public:
  explicit ListingGuard(std::string op) : op_(std::move(op)) {}
  // A page of `objects` entries arrived whose continuation is `next` (empty on the last page).
  Error Page(const std::string& next, size_t objects);

 private:
  std::string op_;
  std::set<std::string> seen_;
  int64_t pages_ = 0;
  int64_t objects_ = 0;
};

// Parses the endpoint ("" gives the region's AWS endpoint).
Result<Client::Endpoint> ParseEndpoint(std::string_view endpoint, std::string_view region);

// Builds a client: the region defaults to "us-east-1"; an endpoint that is not an http(s) URL
// is an error.
Result<ClientPtr> NewClient(Config cfg);

// The x-amz-date form of a time: "20130524T000000Z".
std::string AmzDate(Time t);
// The ISO 8601 form S3 uses for retention dates, in UTC with milliseconds:
// "2013-05-24T00:00:00.000Z".
std::string IsoDate(Time t);

}  // namespace vel::s3client
