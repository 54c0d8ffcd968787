// The page's built files, compiled into the program, and how the window's custom scheme serves
// them: the right media type and the content security policy on every answer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace vel::desktop {

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-XXXX.js"
  ByteView data;
};

// The page's files; defined by the source that the build generates from desktop/web/dist.
std::span<const PageFile> EmbeddedPage();

// The bare media type for a file name's extension (WebKit compares it whole, so no charset
// parameter: the page declares its own); unknown kinds are application/octet-stream.
std::string_view MediaTypeFor(std::string_view path);

struct PageAnswer {
  int status = 200;
  std::string media_type;
  ByteView body;  // points into the embedded files
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a request for `uri` on the page's scheme. Only the page's own host is served;
// "/" is the page itself; query and fragment are ignored; anything else is 404.
PageAnswer ServePageFile(std::span<const PageFile> files, std::string_view uri);

}  // namespace vel::desktop
