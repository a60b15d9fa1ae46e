#pragma once
// Routes by method and path pattern, first registered match wins. Patterns: literal segments,
// ":name" segments and a trailing "*" that takes the rest of the path (possibly empty, so
// "/adm/*" also matches "/adm"). Paths are compared segment by segment after percent-decoding
// each segment once, so an encoded slash never splits a segment; a trailing slash is ignored and
// letter case counts. GET routes also answer HEAD (the body is left out). A path that matches no
// route, or matches only with other methods, is answered 404 "Not Found" (text/plain).
#include <memory>
#include <string>
#include <vector>

#include "http/types.hpp"

namespace cbt::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, run before any route's own chain. use() and use_prefix() entries run in
  // the order they were registered, for every request (matched by a route or not).
  void use(Middleware mw);
  // Middleware for every request whose path is prefix or lies below it (whole segments: "/api"
  // covers "/api/x", not "/apix").
  void use_prefix(std::string prefix, Middleware mw);

  // A route: its own middleware (guards) in order, then the handler. method "*" matches any.
  void add(std::string method, std::string pattern, std::vector<Middleware> chain, Handler handler,
           RouteOptions opts = {});
  void get(std::string pattern, std::vector<Middleware> chain, Handler h, RouteOptions o = {}) {
    add("GET", std::move(pattern), std::move(chain), std::move(h), o);
  }
  void post(std::string pattern, std::vector<Middleware> chain, Handler h, RouteOptions o = {}) {
    add("POST", std::move(pattern), std::move(chain), std::move(h), o);
  }
  void put(std::string pattern, std::vector<Middleware> chain, Handler h, RouteOptions o = {}) {
    add("PUT", std::move(pattern), std::move(chain), std::move(h), o);
  }
  void del(std::string pattern, std::vector<Middleware> chain, Handler h, RouteOptions o = {}) {
    add("DELETE", std::move(pattern), std::move(chain), std::move(h), o);
  }
  // A websocket endpoint (GET). For an upgrade request the global middleware and the chain run
  // first; one that answers refuses the upgrade with that answer, otherwise the headers they set
  // go into the handshake answer and on_open gets the connection on a worker thread. A request
  // without upgrade is answered 426 "Upgrade Required".
  void websocket(std::string pattern, std::vector<Middleware> chain, WsHandler on_open);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cbt::http
