// The program's icon, drawn in code: a rounded square in the brand's indigo with a white
// check-shaped "V". The window uses it directly; the tray host needs it as a file.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "desktop/src/shell/gobject_ptr.h"

namespace vel::desktop::shell {

GObjectPtr<GdkPixbuf> DrawIcon(int size);

// The icon as PNG bytes.
Result<Bytes> IconPng(int size);

// "<dir>/velatra.png", where WriteIconFile puts the icon.
std::string IconFile(const std::string& dir);

// Writes IconFile(dir) (creating the folder) for the tray host to read.
Error WriteIconFile(const std::string& dir);

}  // namespace vel::desktop::shell
