#pragma once
// Routes by method and path pattern, first registered match wins. Patterns: literal segments,
// ":name" segments and a trailing "*" that takes the rest of the path.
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

  // Global middleware, run in order before any route's own chain.
  void use(Middleware mw);
  // Middleware for every request whose path begins with prefix (before the route's chain).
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
  // A websocket endpoint; the chain runs before the upgrade is accepted.
  void websocket(std::string pattern, std::vector<Middleware> chain, WsHandler on_open);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cbt::http
