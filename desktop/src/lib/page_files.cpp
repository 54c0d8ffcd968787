/*
 * Answers a URI of the page's scheme from a list of files in memory. OwnPath checks the origin and
 * cuts the URI down to its path, which ServePageFile compares with the listed names as exact text.
 * Nothing is decoded or normalised, so a path with ".." is found only if a file is listed under
 * that very name. A foreign origin and an unknown path end in the same 404.
 */
#include "desktop/src/lib/page_files.h"

#include <algorithm>

#include "desktop/src/lib/app_config.h"

namespace vel::desktop {
namespace {

constexpr std::string_view kNotFound = "no encontrado\n";

std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/c" has its dot at 2 and its slash at
  // 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// The path of a URI of the page's own origin, or nullopt for any other origin.
std::optional<std::string_view> OwnPath(std::string_view uri) {
  std::string prefix = std::string(kPageScheme) + "://" + std::string(kPageHost);
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  // "/index.html?x=1#top" becomes "/index.html"; with neither mark the search gives npos and
  // substr keeps everything.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "velatra://apple/..."
  return rest.empty() || rest == "/" ? std::string_view("/index.html") : rest;
}

}  // namespace

std::string_view MediaTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"ico", "image/x-icon"},      {"webp", "image/webp"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"txt", "text/plain"},        {"webmanifest", "application/manifest+json"},
  };
  std::string_view ext = Extension(path);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

PageAnswer ServePageFile(std::span<const PageFile> files, std::string_view uri) {
  PageAnswer answer;
  // Set before the lookup so that the 404 carries them too.
  answer.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto path = OwnPath(uri);
  // For a foreign origin the search is skipped and the end iterator stands for "not found", so one
  // branch handles both.
  auto file =
      path ? std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.path == *path; }) : files.end();
  if (file == files.end()) {
    answer.status = 404;
    answer.media_type = "text/plain";
    answer.body = AsBytes(kNotFound);
    return answer;
  }
  answer.media_type = std::string(MediaTypeFor(file->path));
  answer.body = file->data;
  return answer;
}

}  // namespace vel::desktop
