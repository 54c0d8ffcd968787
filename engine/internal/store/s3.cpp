#include "engine/internal/store/s3.h"

namespace vel::store {

S3::S3(s3client::ClientPtr client, std::string bucket, std::string prefix, int pageSize)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)), pageSize_(pageSize) {
  if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

Result<S3Ptr> NewS3(const Context&, const std::string& endpoint, const std::string& region,
                    const std::string& bucket, const std::string& prefix, const std::string& accessKeyId,
                    const std::string& secretAccessKey, const std::string& sessionToken, bool usePathStyle) {
  if (bucket.empty() || accessKeyId.empty() || secretAccessKey.empty()) return ErrS3Settings;
  s3client::Config cfg;
  cfg.endpoint = endpoint;
  cfg.region = region;
  cfg.credentials = {accessKeyId, secretAccessKey, sessionToken};
  cfg.usePathStyle = usePathStyle;
  auto client = s3client::NewClient(std::move(cfg));
  if (!client.ok()) return Wrapf(client.error(), "store: config s3: {}", client.error());
  return std::make_shared<S3>(*client, bucket, prefix);
}

Error S3::Put(const Context& ctx, const std::string& key, ByteView data) {
  auto put = client_->PutObject(ctx, bucket_, ObjectKey(key), data);
  if (!put.ok()) return Wrapf(put.error(), "store: put {}: {}", key, put.error());
  return {};
}

Result<Bytes> S3::Get(const Context& ctx, const std::string& key) {
  auto got = client_->GetObject(ctx, bucket_, ObjectKey(key));
  if (got.ok()) return std::move(*got);
  const Error& e = got.error();
  if (e.Is(s3client::ErrNoSuchKey)) return ErrNotFound;
  if (e.Is(s3client::ErrBodyRead)) return Wrapf(e, "store: get {}: leyendo cuerpo: {}", key, e);
  return Wrapf(e, "store: get {}: {}", key, e);
}

Result<bool> S3::Exists(const Context& ctx, const std::string& key) {
  auto head = client_->HeadObject(ctx, bucket_, ObjectKey(key));
  if (head.ok()) return true;
  if (head.error().Is(s3client::ErrNotFound)) return false;
  return Wrapf(head.error(), "store: head {}: {}", key, head.error());
}

Result<std::vector<ObjectInfo>> S3::ListInfo(const Context& ctx, const std::string& prefix) {
  std::vector<ObjectInfo> out;
  std::string token;
  do {
    auto page = client_->ListObjectsV2(ctx, bucket_, ObjectKey(prefix), token, pageSize_);
    if (!page.ok()) return Wrapf(page.error(), "store: list {}: {}", prefix, page.error());
    for (s3client::ListedObject& o : page->objects) {
      std::string key = HasPrefix(o.key, prefix_) ? o.key.substr(prefix_.size()) : std::move(o.key);
      out.push_back({std::move(key), o.size, o.lastModified});
    }
    token = std::move(page->nextContinuationToken);
  } while (!token.empty());
  return out;
}

Result<std::vector<std::string>> S3::List(const Context& ctx, const std::string& prefix) {
  VEL_ASSIGN_OR_RETURN(std::vector<ObjectInfo> infos, ListInfo(ctx, prefix));
  std::vector<std::string> keys;
  keys.reserve(infos.size());
  for (ObjectInfo& i : infos) keys.push_back(std::move(i.Key));
  return keys;
}

}  // namespace vel::store
