#include "engine/internal/filebackup/options.h"

namespace vel::filebackup {

void to_json(json::Value& out, const Progress& p) {
  out = json::Value::object();
  out["chunksProcessed"] = p.ChunksProcessed;
  out["chunksTotal"] = p.ChunksTotal;
  out["bytesUploaded"] = p.BytesUploaded;
}

Error Decode(const json::Value& v, Progress& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  Progress p;
  VEL_TRY(json::Get(v, "chunksProcessed", p.ChunksProcessed));
  VEL_TRY(json::Get(v, "chunksTotal", p.ChunksTotal));
  VEL_TRY(json::Get(v, "bytesUploaded", p.BytesUploaded));
  out = p;
  return {};
}

}  // namespace vel::filebackup
