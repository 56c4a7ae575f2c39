// Serves the packaged web UI on 127.0.0.1 the way the window's scheme
// handler does (same lookup, fallbacks, content types and policy header),
// for the browser tests. Prints "port N" once listening; stops when its
// standard input closes.

#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/fake_http_server.h"
#include "host/assets/assets.h"

namespace {

using corvane_zozi_lib::fakes::FakeHttpServer;
using corvane_zozi_lib::fakes::FakeRequest;
using corvane_zozi_lib::fakes::FakeResponse;
namespace assets = corvane_zozi_lib::assets;

FakeResponse answer(const FakeRequest& request) {
  FakeResponse response;
  response.headers.emplace_back("Cache-Control", "no-store");
  if (request.method != "GET") {
    response.status = 405;
    response.reason = "Method Not Allowed";
    return response;
  }
  auto served = assets::serve(assets::PackagedAssets::builtin(), request.target);
  if (!served) {
    response.status = served.error() == assets::AssetError::not_found ? 404 : 500;
    response.reason = std::string(assets::describe(served.error()));
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(served->content_type));
  response.headers.emplace_back("Content-Security-Policy", served->content_security_policy);
  response.body = std::move(served->body);
  return response;
}

}  // namespace

int main() {
  auto server = FakeHttpServer::start(answer);
  if (!server) {
    std::fprintf(stderr, "asset server: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.value()->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.value()->stop();
  return 0;
}
