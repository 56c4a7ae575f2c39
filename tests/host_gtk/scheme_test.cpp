/*
 * Checks two text helpers of the custom scheme: the content type chosen from a path's ending, with
 * a general binary type for the rest, and the path cut out of a request target.
 */
#include "host/gtk/scheme.h"

#include <gtest/gtest.h>

namespace corvane_zozi_lib::host::gtk {
namespace {

TEST(Scheme, ContentTypesAndRequestPaths) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-5Q4V3YHF.js", "text/javascript; charset=utf-8"},
      {"/assets/runtime.worker-AFHGMNT4.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/assets/bjse-logo.svg", "image/svg+xml"},
      {"/x.wasm", "application/wasm"},
      {"/unknown.bin", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
  // The query and the fragment are cut off, while percent escapes stay as written: /a%20b.js keeps
  // its %20.
  EXPECT_EQ(request_path_of("/index.html?phase=main#x"), "/index.html");
  EXPECT_EQ(request_path_of("/a%20b.js#frag"), "/a%20b.js");
  EXPECT_EQ(request_path_of("/"), "/");
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
