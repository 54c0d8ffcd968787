// The store of an S3 destination: the objects live in one bucket, under an optional key prefix.
// Bucket settings (versioning, Object Lock retention) belong to the bucket administration; the
// objects are written plainly and the bucket's default retention applies to them.
#pragma once

#include <memory>
#include <string>

#include "engine/internal/s3client/client.h"
#include "engine/internal/store/store.h"

namespace vel::store {

inline const Error ErrS3Settings = Error::New("store: s3 requiere bucket y credenciales", ErrKind::Invalid);

class S3 final : public Store, public InfoLister {
 public:
  // `prefix` is empty or ends in "/". `pageSize` 0 leaves the listing page size to the service.
  S3(s3client::ClientPtr client, std::string bucket, std::string prefix, int pageSize = 0);

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }

  Result<bool> Exists(const Context& ctx, const std::string& key) override;
  Result<Bytes> Get(const Context& ctx, const std::string& key) override;
  // In the service's order, which is ascending byte order on S3.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Put(const Context& ctx, const std::string& key, ByteView data) override;
  InfoLister* AsInfoLister() override { return this; }
  Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override;

 private:
  std::string ObjectKey(const std::string& key) const { return prefix_ + key; }

  s3client::ClientPtr client_;
  std::string bucket_;
  std::string prefix_;
  int pageSize_;
};

using S3Ptr = std::shared_ptr<S3>;

// Opens the store of a destination. Bucket, access key and secret key are required; an empty
// region is "us-east-1"; an empty endpoint is the region's AWS endpoint; a prefix without a
// closing "/" gets one. Nothing is sent to the service.
Result<S3Ptr> NewS3(const Context& ctx, const std::string& endpoint, const std::string& region,
                    const std::string& bucket, const std::string& prefix, const std::string& accessKeyId,
                    const std::string& secretAccessKey, const std::string& sessionToken, bool usePathStyle);

}  // namespace vel::store
