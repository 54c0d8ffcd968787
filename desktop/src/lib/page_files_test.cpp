/*
 * Checks ServePageFile and MediaTypeFor against a small list of files made here, so the result
 * does not depend on the page that was built. Each URI is checked for status, type, body and
 * policy together.
 */
#include "desktop/src/lib/page_files.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/app_config.h"

namespace vel::desktop {
namespace {

// The views point into string literals, which last for the whole program.
const PageFile kFiles[] = {
    {"/index.html", AsBytes("<!doctype html><title>Velatra</title>")},
    {"/assets/index-AbC_1.js", AsBytes("console.log(1)")},
    {"/assets/index-x.css", AsBytes("body{}")},
    {"/assets/font.woff2", AsBytes("wOF2")},
};

TEST(ServePageFile, ServesOwnFilesWithTypeAndPolicy) {
  struct Case {
    std::string uri;
    int status;
    std::string type, body;
  };
  // The first five show the forms that lead to a page file, among them a bare host and a query
  // with a fragment. "apple" begins with the real host "app" and must still be refused, and ".."
  // is not resolved even though "/index.html" exists.
  const Case cases[] = {
      {"velatra://app/index.html", 200, "text/html", "<!doctype html><title>Velatra</title>"},
      {"velatra://app/", 200, "text/html", "<!doctype html><title>Velatra</title>"},
      {"velatra://app", 200, "text/html", "<!doctype html><title>Velatra</title>"},
      {"velatra://app/index.html?x=1#top", 200, "text/html", "<!doctype html><title>Velatra</title>"},
      {"velatra://app/assets/index-AbC_1.js", 200, "text/javascript", "console.log(1)"},
      {"velatra://app/assets/index-x.css", 200, "text/css", "body{}"},
      {"velatra://app/assets/font.woff2", 200, "font/woff2", "wOF2"},
      {"velatra://app/assets/missing.js", 404, "text/plain", "no encontrado\n"},
      {"velatra://app/../index.html", 404, "text/plain", "no encontrado\n"},
      {"velatra://apple/index.html", 404, "text/plain", "no encontrado\n"},
      {"velatra://other/index.html", 404, "text/plain", "no encontrado\n"},
      {"https://app/index.html", 404, "text/plain", "no encontrado\n"},
  };
  for (const Case& c : cases) {
    PageAnswer a = ServePageFile(kFiles, c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri;
    EXPECT_EQ(a.media_type, c.type) << c.uri;
    EXPECT_EQ(AsText(a.body), c.body) << c.uri;
    // Stops the test here if there are no headers, since the next lines index the first one. The
    // 404 cases pass through the same checks.
    ASSERT_FALSE(a.headers.empty());
    EXPECT_EQ(a.headers[0].first, "Content-Security-Policy");
    // The policy is written out in full instead of using the constant, so a change to the constant
    // shows up as a failure.
    EXPECT_EQ(a.headers[0].second, "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'");
  }
}

TEST(MediaTypeFor, KnownAndUnknown) {
  EXPECT_EQ(MediaTypeFor("/a/b.svg"), "image/svg+xml");
  // The only dot is in the directory name, so it must not be read as the extension "b/c".
  EXPECT_EQ(MediaTypeFor("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(MediaTypeFor("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace vel::desktop
