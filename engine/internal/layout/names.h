// Names on disk that are not valid UTF-8 (old archives in Latin-1, say) in a point whose texts
// must be UTF-8. Such a path is recorded in a readable escaped form, which orders, looks up and
// shows like any other, beside its exact bytes, which a restore writes.
//
// The escape: every byte that is not part of a valid UTF-8 sequence, and every byte of a U+FFFD
// already in the name, becomes U+FFFD followed by the byte in two lower-case hexadecimal digits
// ("caf\xe9" becomes "caf\u00ef\u00bf\u00bd" + "e9", shown as "caf�e9"). Paths that need no
// escape stay as they are and hold no U+FFFD, while every escaped path holds one, so an escaped
// path never equals a real name, and two different names never escape to the same text.
#pragma once

#include <string>
#include <string_view>

#include "engine/internal/layout/manifest.h"

namespace vel::layout {

// The path as the point records it: `raw` itself when it is valid UTF-8 without U+FFFD, else its
// escaped form. "/" is left alone, so each element is escaped on its own.
std::string EscapePath(std::string_view raw);

// Fills the entry's path (and its raw bytes where they differ) from the path found on disk.
void SetPath(FileEntry& e, std::string_view raw);
// Same for a symbolic link's target.
void SetSymlink(FileEntry& e, std::string_view raw);
// Same for the names of extended attributes, which Linux lets hold any byte but NUL.
void SetXattrs(FileEntry& e, const std::map<std::string, Bytes>& on_disk);

// The bytes of the path or link target on disk. Entries of older points, and any whose text
// needed no escape, carry no raw bytes: their text is what is on disk. A raw member whose escape
// is not the entry's text (a damaged or forged point) is refused with ErrKind::kInvalid.
Result<std::string> DiskPath(const FileEntry& e);
Result<std::string> DiskSymlink(const FileEntry& e);
std::map<std::string, Bytes> DiskXattrs(const FileEntry& e);  // an attribute whose raw name fails is left out

}  // namespace vel::layout
