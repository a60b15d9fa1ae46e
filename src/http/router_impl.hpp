#pragma once
// The router's tables, shared by router.cpp and server.cpp (which needs the route of a request
// before it reads the body, to choose the body limit). Beast-free like the public headers.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/router.hpp"

namespace cbt::http {
namespace detail {

struct Segment {
  bool param = false;  // ":name"
  std::string text;    // the literal, or the parameter's name
};

struct Route {
  std::string method;  // "GET", ..., or "*"
  std::vector<Segment> segments;
  bool wildcard = false;  // trailing "*": the rest of the path, as parameter "*"
  std::vector<Middleware> chain;
  Handler handler;
  WsHandler ws;  // set for websocket endpoints
  RouteOptions opts;
};

struct MiddlewareEntry {
  std::string prefix;  // empty: every request
  Middleware mw;
};

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);
// The decoded segments of a raw path ("/a/b%2Fc/" -> {"a", "b/c"}); a trailing slash is ignored.
std::vector<std::string> split_path(std::string_view raw_path);
// Decoded query pairs of "a=1&b=x+y".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q);

// What a route's chain said on the request head, before the body was read: it let the request
// through (its context values are in the request), answered it (the answer is kept here, to be
// given after the global middleware as if the chain had run in place), or threw.
struct ChainOutcome {
  bool passed = false;
  Response answer;
  std::exception_ptr error;
};

inline constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

}  // namespace detail

struct Router::Impl {
  std::vector<detail::MiddlewareEntry> middleware;
  std::vector<detail::Route> routes;
  // The indexes of the routes without a trailing "*", by their number of segments, and of those
  // with one, each in the order they were added: a path is tried only against the routes that can
  // take its number of segments, and the first added still wins. Within a length, the routes whose
  // key segment (the third, the resource's name under /api/v1, or the last of a shorter path) is
  // literal are kept by that text, so a path meets only the few that can be its own.
  struct LengthBucket {
    std::unordered_map<std::string, std::vector<std::size_t>> keyed;
    std::vector<std::size_t> unkeyed;  // a parameter at the key segment
  };
  static std::size_t key_segment(std::size_t length) { return length >= 3 ? 2 : length - 1; }
  std::vector<LengthBucket> by_length;
  std::vector<std::size_t> wildcards;
  void add_route(detail::Route r);

  // Whether route r serves this method and path; fills params when given.
  static bool matches(const detail::Route& r, std::string_view method, const std::vector<std::string>& segs,
                      std::vector<std::pair<std::string, std::string>>* params);
  // The index of the first route that method and path select (its options bound the body), or
  // kNoRoute. The server matches once per request and hands the index on.
  std::size_t first_match(std::string_view method, const std::vector<std::string>& segs) const {
    return match_from(method, segs, 0);
  }
  // The first route at index `start` or later that method and path select, or kNoRoute: where a
  // route that falls through (the front ends' "/*" before the API) hands the request on.
  std::size_t match_from(std::string_view method, const std::vector<std::string>& segs, std::size_t start) const;
  // The route that answers the request, as its head tells: the first match, passing over the
  // routes that say they fall through for it (a front end's "/*" for a path it has no file for),
  // so that the route which answers sets the body limit and runs its guards before a body byte is
  // read, whatever the method. kNoRoute when none does. A route it returns that has serve_inline
  // set serves this request inline.
  std::size_t answering_route(const Request& req, const std::vector<std::string>& segs) const;
  // Whether the request is answered by a route that serves inline (RouteOptions::serve_inline),
  // starting at the first match and passing over matching routes whose predicate says they fall
  // through.
  bool serves_inline(const Request& req, const std::vector<std::string>& segs,
                     std::size_t from = detail::kNoRoute) const;

  // Runs route `index`'s own chain (its guards) alone, on the request head: the server does this
  // before it reads a body, so a refused request is answered without its body being taken in.
  detail::ChainOutcome run_chain(std::size_t index, Request& req, const std::vector<std::string>& segs) const;

  // Runs the middleware, then the routes in registration order (from `matched`, the index
  // first_match gave, when known). For a websocket route, when `upgrade` is set and the chain lets
  // the request through, that route is returned and res is left for the handshake (its headers go
  // into the upgrade answer); a plain request to a websocket route is answered 426. With `early`,
  // the chain of route `matched` has already run on the head: it is not run again, its outcome
  // stands in its place.
  const detail::Route* dispatch(Request& req, Response& res, const std::vector<std::string>& segs, bool upgrade,
                                std::size_t matched = detail::kNoRoute,
                                const detail::ChainOutcome* early = nullptr) const;
};

}  // namespace cbt::http
