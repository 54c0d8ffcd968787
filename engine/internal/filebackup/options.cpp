#include "engine/internal/filebackup/options.h"

namespace vel::filebackup {
namespace {

constexpr auto kProgressFields = json::Fields(json::Field("chunksProcessed", &Progress::ChunksProcessed),
                                              json::Field("chunksTotal", &Progress::ChunksTotal),
                                              json::Field("bytesUploaded", &Progress::BytesUploaded));

}  // namespace

void to_json(json::Value& out, const Progress& p) { out = kProgressFields.Write(p); }

Error Decode(const json::Value& v, Progress& out) { return kProgressFields.Decode(v, out); }

}  // namespace vel::filebackup
