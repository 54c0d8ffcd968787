// The S3 operations the engine uses, as typed calls over Client::Send.
#include <curl/curl.h>
#include <pugixml.hpp>

#include <charconv>
#include <sstream>

#include "engine/internal/s3client/client.h"

namespace vel::s3client {
namespace {

// Turns each S3 operation into a request for Client::Send and the answer into a typed result.
// Values travel in three ways: as query parameters, as headers, and as XML bodies that XmlBytes
// writes and ParseXml reads back. Listings return one page along with the marker or token for the
// next, and the caller passes that back to go on. Nothing is kept here between calls, so the
// paging position and the version ids live with the caller. A failed Send or an unusable document
// ends the operation with that error and never with a half-filled result.
constexpr const char* kXmlns = "http://s3.amazonaws.com/doc/2006-03-01/";

// The answer's XML, whose document element must be `root`: an answer that is no such document
// (an HTML page, another document, a cut one) says nothing, and is no empty answer either.
Result<pugi::xml_document> ParseXml(std::string_view op, const Bytes& body, std::string_view root) {
  // load_buffer parses its own copy of the bytes, so the returned document stays valid after the
  // response body is gone.
  pugi::xml_document doc;
  pugi::xml_parse_result ok = doc.load_buffer(body.data(), body.size());
  // An empty body fails here too, since pugixml reports a document without an element as a parse
  // error.
  if (!ok) return Error::New(fmt::format("s3 {}: respuesta XML inválida: {}", op, ok.description()), ErrKind::kInvalid);
  // Without this check the lookups that follow would find no children in a foreign document, and a
  // listing would come back as an empty last page.
  if (std::string_view(doc.document_element().name()) != root) {
    return Error::New(
        fmt::format("s3 {}: la respuesta no es un {} sino {}", op, root, Quote(doc.document_element().name())),
        ErrKind::kInvalid);
  }
  return doc;
}

// Reads the leading decimal digits and gives 0 when there are none or the number overflows,
// because from_chars then leaves v untouched. An absent element or header thus counts as 0, and
// "12ab" gives 12.
int64_t ToInt64(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An HTTP date ("Wed, 16 Dec 2026 18:26:56 GMT"); the zero time when absent or unreadable.
Time ParseHttpDate(const std::string& s) {
  if (s.empty()) return kZeroTime;
  // curl_getdate answers -1 for text it cannot read, so negative values become the zero time.
  time_t t = curl_getdate(s.c_str(), nullptr);
  return t < 0 ? kZeroTime : std::chrono::system_clock::from_time_t(t);
}

// An ISO 8601 date as S3 writes them in bodies and lock headers, or (as some servers write a
// header) an HTTP date; the zero time when absent or unreadable.
Time ParseTime(std::string_view s) {
  if (s.empty()) return kZeroTime;
  // RFC 3339 is tried first. "Thu, 17 Dec 2026 18:56:04 GMT" fails there and is then read as an
  // HTTP date, with whole seconds.
  auto t = ParseRFC3339(s);
  return t.ok() ? *t : ParseHttpDate(std::string(s));
}

// Serialises without indentation, line breaks or an XML declaration, so the body is exactly the
// elements that were appended. pugixml escapes markup characters in the values as it saves.
Bytes XmlBytes(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

}  // namespace

// In a versioned bucket the returned version id is what later reaches this very version through
// GetObject, HeadObject, PutObjectRetention or DeleteObject.
Result<PutResult> Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                    ByteView body) const {
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"PutObject", "PUT", bucket, key, {}, {}, body}));
  return PutResult{r.Header("etag"), r.Header("x-amz-version-id")};
}

Result<Bytes> Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key, size_t max_bytes,
                                const std::string& version_id) const {
  Params query;
  // Without a versionId S3 answers for the current version, and when that is a delete marker the
  // object counts as missing even though older versions exist.
  if (!version_id.empty()) query.emplace_back("versionId", version_id);
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"GetObject", "GET", bucket, key, query, {}, {}, max_bytes, true}));
  // r.body is a member, not a local variable, so without the explicit move the whole object would
  // be copied.
  return std::move(r.body);
}

// A HEAD answer carries no body, so size, version and lock all come from headers. An object
// without a lock yields an empty mode and the zero time as its retainUntil.
Result<ObjectHead> Client::HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& version_id) const {
  Params query;
  if (!version_id.empty()) query.emplace_back("versionId", version_id);
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"HeadObject", "HEAD", bucket, key, query, {}, {}}));
  ObjectHead head{ToInt64(r.Header("content-length")), r.Header("etag"), r.Header("x-amz-version-id")};
  head.lastModified = ParseHttpDate(r.Header("last-modified"));
  head.retention.mode = r.Header("x-amz-object-lock-mode");
  // Servers differ in how they write this header, hence ParseTime, while last-modified is an HTTP
  // date by the HTTP standard.
  head.retention.retainUntil = ParseTime(r.Header("x-amz-object-lock-retain-until-date"));
  return head;
}

Error Client::PutObjectRetention(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const ObjectRetention& r, const std::string& version_id) const {
  pugi::xml_document doc;
  pugi::xml_node ret = doc.append_child("Retention");
  ret.append_attribute("xmlns") = kXmlns;
  ret.append_child("Mode").text() = r.mode.c_str();
  // IsoDate sends milliseconds and drops the rest: 18:56:04.925705034 goes out as 18:56:04.925Z. A
  // date read back can therefore be a fraction of a millisecond earlier than the one asked for.
  ret.append_child("RetainUntilDate").text() = IsoDate(r.retainUntil).c_str();
  Bytes body = XmlBytes(doc);
  // The valueless "retention" parameter is what selects the operation. Without it the same PUT
  // would store this XML as the object's new content.
  Params query{{"retention", ""}};
  if (!version_id.empty()) query.emplace_back("versionId", version_id);
  // Content-MD5 goes with every body (AWS demands it on this request).
  return Send(ctx, {"PutObjectRetention", "PUT", bucket, key, query, {}, body}).error();
}

// Fetches one page. Empty markers start at the beginning, and to continue the caller passes both
// next markers of the previous page with the same prefix and delimiter. S3 takes a version id
// marker only together with a key marker.
Result<VersionPage> Client::ListObjectVersions(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& key_marker, const std::string& version_id_marker,
                                               const std::string& delimiter, int max_keys) const {
  Params query{{"versions", ""}, {"prefix", prefix}};
  if (!delimiter.empty()) query.emplace_back("delimiter", delimiter);
  if (!key_marker.empty()) query.emplace_back("key-marker", key_marker);
  if (!version_id_marker.empty()) query.emplace_back("version-id-marker", version_id_marker);
  // Zero or a negative max_keys leaves the page size to the server.
  if (max_keys > 0) query.emplace_back("max-keys", std::to_string(max_keys));
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"ListObjectVersions", "GET", bucket, "", query, {}, {}}));
  VEL_ASSIGN_OR_RETURN(pugi::xml_document doc, ParseXml("ListObjectVersions", r.body, "ListVersionsResult"));
  pugi::xml_node root = doc.child("ListVersionsResult");
  VersionPage page;
  // Versions and delete markers are read in one pass because S3 mixes them, newest first within a
  // key. Collecting one kind after the other would lose that order.
  for (pugi::xml_node v : root.children()) {
    std::string_view kind = v.name();
    if (kind != "Version" && kind != "DeleteMarker") continue;
    page.versions.push_back({v.child_value("Key"), v.child_value("VersionId"),
                             std::string_view(v.child_value("IsLatest")) == "true", kind == "DeleteMarker"});
  }
  for (pugi::xml_node p : root.children("CommonPrefixes")) page.commonPrefixes.emplace_back(p.child_value("Prefix"));
  // The markers are filled in only for a truncated page, so an empty nextKeyMarker tells the
  // caller to stop.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.nextKeyMarker = root.child_value("NextKeyMarker");
    page.nextVersionIdMarker = root.child_value("NextVersionIdMarker");
  }
  return page;
}

// In a versioned bucket, a call without a version id puts a delete marker on top and removes no
// data. With an id it removes that version for good, which an Object Lock can refuse.
Error Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key,
                           const std::string& version_id, bool bypass_governance) const {
  Params query;
  if (!version_id.empty()) query.emplace_back("versionId", version_id);
  Params headers;
  // The header lifts GOVERNANCE retention only, and only for a caller with the permission to do
  // so. S3 does not let it shorten COMPLIANCE retention.
  if (bypass_governance) headers.emplace_back("x-amz-bypass-governance-retention", "true");
  return Send(ctx, {"DeleteObject", "DELETE", bucket, key, query, headers, {}}).error();
}

// Lists current objects, so keys hidden by a delete marker do not appear. With a delimiter, keys
// that share a prefix up to it are rolled up into commonPrefixes and are missing from objects.
Result<ListPage> Client::ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                       const std::string& continuation_token, int max_keys,
                                       const std::string& delimiter) const {
  Params query{{"list-type", "2"}, {"prefix", prefix}};
  if (!delimiter.empty()) query.emplace_back("delimiter", delimiter);
  if (!continuation_token.empty()) query.emplace_back("continuation-token", continuation_token);
  if (max_keys > 0) query.emplace_back("max-keys", std::to_string(max_keys));
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"ListObjectsV2", "GET", bucket, "", query, {}, {}}));
  VEL_ASSIGN_OR_RETURN(pugi::xml_document doc, ParseXml("ListObjectsV2", r.body, "ListBucketResult"));
  pugi::xml_node root = doc.child("ListBucketResult");
  ListPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    pugi::xml_node key = c.child("Key");
    if (!key) continue;  // an entry without a key names nothing
    page.objects.push_back(
        {key.text().get(), ToInt64(c.child_value("Size")), ParseTime(c.child_value("LastModified"))});
  }
  for (pugi::xml_node p : root.children("CommonPrefixes")) page.commonPrefixes.emplace_back(p.child_value("Prefix"));
  // The token is opaque and goes back unchanged in the next call. It stays empty on the last page.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.nextContinuationToken = root.child_value("NextContinuationToken");
  }
  return page;
}

Result<std::vector<std::string>> Client::ListBuckets(const Context& ctx) const {
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"ListBuckets", "GET", "", "", {}, {}, {}}));
  VEL_ASSIGN_OR_RETURN(pugi::xml_document doc, ParseXml("ListBuckets", r.body, "ListAllMyBucketsResult"));
  std::vector<std::string> names;
  // pugixml lookups on a missing node give another empty node, so an answer without a Buckets
  // element yields an empty list.
  for (pugi::xml_node b : doc.child("ListAllMyBucketsResult").child("Buckets").children("Bucket")) {
    std::string name = b.child_value("Name");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Error Client::CreateBucket(const Context& ctx, const std::string& bucket, bool object_lock,
                           const std::string& location_constraint) const {
  Params headers;
  // This header makes S3 turn on versioning as well, since Object Lock works on versions.
  if (object_lock) headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  Bytes body;
  // With no constraint the body stays empty and the endpoint's default location applies.
  if (!location_constraint.empty()) {
    pugi::xml_document doc;
    pugi::xml_node conf = doc.append_child("CreateBucketConfiguration");
    conf.append_attribute("xmlns") = kXmlns;
    conf.append_child("LocationConstraint").text() = location_constraint.c_str();
    body = XmlBytes(doc);
  }
  return Send(ctx, {"CreateBucket", "PUT", bucket, "", {}, headers, body}).error();
}

// S3 refuses while the bucket still holds objects, old versions or delete markers, so the caller
// must remove those first.
Error Client::DeleteBucket(const Context& ctx, const std::string& bucket) const {
  return Send(ctx, {"DeleteBucket", "DELETE", bucket, "", {}, {}, {}}).error();
}

Result<std::string> Client::GetBucketVersioning(const Context& ctx, const std::string& bucket) const {
  VEL_ASSIGN_OR_RETURN(Response r, Send(ctx, {"GetBucketVersioning", "GET", bucket, "", {{"versioning", ""}}, {}, {}}));
  VEL_ASSIGN_OR_RETURN(pugi::xml_document doc, ParseXml("GetBucketVersioning", r.body, "VersioningConfiguration"));
  // A bucket whose versioning was never set answers without a Status element, which comes back as
  // an empty string and not as an error.
  return std::string(doc.child("VersioningConfiguration").child_value("Status"));
}

// The status is sent as given; S3 accepts "Enabled" and "Suspended".
Error Client::PutBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& status) const {
  pugi::xml_document doc;
  pugi::xml_node conf = doc.append_child("VersioningConfiguration");
  conf.append_attribute("xmlns") = kXmlns;
  conf.append_child("Status").text() = status.c_str();
  Bytes body = XmlBytes(doc);
  return Send(ctx, {"PutBucketVersioning", "PUT", bucket, "", {{"versioning", ""}}, {}, body}).error();
}

// A bucket without Object Lock is reported as an error by S3, not as a configuration with enabled
// false, so callers have to look at the error code to tell that case apart.
Result<ObjectLockConfig> Client::GetObjectLockConfiguration(const Context& ctx, const std::string& bucket) const {
  VEL_ASSIGN_OR_RETURN(Response r,
                       Send(ctx, {"GetObjectLockConfiguration", "GET", bucket, "", {{"object-lock", ""}}, {}, {}}));
  VEL_ASSIGN_OR_RETURN(pugi::xml_document doc,
                       ParseXml("GetObjectLockConfiguration", r.body, "ObjectLockConfiguration"));
  pugi::xml_node root = doc.child("ObjectLockConfiguration");
  ObjectLockConfig cfg;
  cfg.enabled = std::string_view(root.child_value("ObjectLockEnabled")) == "Enabled";
  pugi::xml_node ret = root.child("Rule").child("DefaultRetention");
  // hasRetention separates a lock without a default rule from a rule whose numbers are 0. The
  // period comes in days or in years, and the absent one reads as 0.
  if (ret) {
    cfg.hasRetention = true;
    cfg.mode = ret.child_value("Mode");
    cfg.days = static_cast<int32_t>(ToInt64(ret.child_value("Days")));
    cfg.years = static_cast<int32_t>(ToInt64(ret.child_value("Years")));
  }
  return cfg;
}

Error Client::PutObjectLockConfiguration(const Context& ctx, const std::string& bucket,
                                         const ObjectLockConfig& cfg) const {
  pugi::xml_document doc;
  pugi::xml_node conf = doc.append_child("ObjectLockConfiguration");
  conf.append_attribute("xmlns") = kXmlns;
  // "Enabled" is the one value S3 defines here, so cfg.enabled is not consulted.
  conf.append_child("ObjectLockEnabled").text() = "Enabled";
  if (cfg.hasRetention) {
    pugi::xml_node ret = conf.append_child("Rule").append_child("DefaultRetention");
    ret.append_child("Mode").text() = cfg.mode.c_str();
    // Zero periods are left out because S3 wants either Days or Years. A configuration with days 1
    // and years 0 sends just Days.
    if (cfg.days > 0) ret.append_child("Days").text() = cfg.days;
    if (cfg.years > 0) ret.append_child("Years").text() = cfg.years;
  }
  Bytes body = XmlBytes(doc);
  // Content-MD5 goes with every body (AWS demands it on this request).
  return Send(ctx, {"PutObjectLockConfiguration", "PUT", bucket, "", {{"object-lock", ""}}, {}, body}).error();
}

}  // namespace vel::s3client
