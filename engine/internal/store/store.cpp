#include "engine/internal/store/store.h"

namespace vel::store {

Error Store::ListEach(const Context& ctx, const std::string& prefix, const ListBatchFn& fn) {
  std::vector<ObjectInfo> all;
  if (InfoLister* lister = AsInfoLister()) {
    VEL_ASSIGN_OR_RETURN(all, lister->ListInfo(ctx, prefix));
  } else {
    VEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, List(ctx, prefix));
    all.reserve(keys.size());
    for (std::string& key : keys) all.push_back(ObjectInfo{std::move(key), 0, kZeroTime});
  }
  return all.empty() ? Error() : fn(all);
}

Result<bool> Store::AnyWithPrefix(const Context& ctx, const std::string& prefix) {
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, List(ctx, prefix));
  return !keys.empty();
}

Result<std::vector<std::string>> TopFolders(const Context& ctx, Store& st) {
  if (FolderLister* lister = st.AsFolderLister()) return lister->TopFolders(ctx);
  Result<std::vector<std::string>> keys = st.List(ctx, "");
  if (!keys.ok()) {
    // A store that is not there yet (a folder destination before its first write) holds no
    // folder, as its own listing of folders says.
    if (keys.error().Is(ErrKind::kNotFound)) return std::vector<std::string>{};
    return keys.error();
  }
  std::vector<std::string> folders;
  for (const std::string& key : *keys) {
    size_t slash = key.find('/');
    if (slash == std::string::npos) continue;
    std::string_view folder(key.data(), slash);
    // Keys come sorted, so the keys of one folder stand together.
    if (folders.empty() || folders.back() != folder) folders.emplace_back(folder);
  }
  return folders;
}

}  // namespace vel::store
