/*
 * Converts the progress counters to and from JSON through one shared field table, so that writing
 * and decoding cannot come to differ in their key names.
 */
#include "engine/internal/filebackup/options.h"

namespace vel::filebackup {
namespace {

using json::Field;

constexpr auto kProgressFields =
    json::Fields(Field("chunksProcessed", &Progress::ChunksProcessed), Field("chunksTotal", &Progress::ChunksTotal),
                 Field("bytesUploaded", &Progress::BytesUploaded));

}  // namespace

void to_json(json::Value& out, const Progress& p) { out = kProgressFields.Write(p); }

Error Decode(const json::Value& v, Progress& out) { return kProgressFields.Decode(v, out); }

}  // namespace vel::filebackup
