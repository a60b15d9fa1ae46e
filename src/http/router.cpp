/*
 * Turns registered patterns into a route table and carries a request through it. Registration
 * parses each pattern into segments and files the route's index by segment count and key text;
 * matching takes a path already split and decoded, and picks the lowest index that fits. A
 * dispatch then runs the global middleware, the chosen route's chain and its handler, each step
 * going on only when the one before calls next(). A route's chain can also be run alone on the
 * request head, and its outcome handed to the later dispatch. Progress is kept per request, so
 * dispatching leaves the tables unchanged.
 */
#include "http/router.hpp"

#include <algorithm>
#include <functional>

#include "http/router_impl.hpp"

namespace cbt::http {
namespace detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty segments are dropped, so "/a//b" registers as "/a/b". A "*" counts as the wildcard only
// when nothing follows it, not even a slash; elsewhere it is literal text, as is a lone ":".
// Literals are not percent-decoded, though they are compared with decoded path segments.
std::vector<Segment> parse_pattern(std::string_view pattern, bool& wildcard) {
  std::vector<Segment> out;
  wildcard = false;
  std::size_t i = 0;
  while (i <= pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    if (seg == "*" && i > pattern.size()) {
      wildcard = true;
      break;
    }
    if (seg.size() > 1 && seg[0] == ':')
      out.push_back({true, std::string(seg.substr(1))});
    else
      out.push_back({false, std::string(seg)});
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the string: "%2F" gives 2*16+15 = 47, a slash, while a cut-off
    // "%2" is copied through. A decoded "%2B" stays a plus, since the continue skips the
    // plus-to-space step.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// At most one slash is taken off each end and inner empty segments are kept, so "/a//b" gives
// {"a", "", "b"}, which a pattern parameter can match with an empty value.
std::vector<std::string> split_path(std::string_view raw) {
  std::vector<std::string> segs;
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  if (raw.empty()) return segs;
  std::size_t i = 0;
  while (true) {
    std::size_t j = raw.find('/', i);
    if (j == std::string_view::npos) {
      segs.push_back(percent_decode(raw.substr(i), false));
      break;
    }
    segs.push_back(percent_decode(raw.substr(i, j - i), false));
    i = j + 1;
  }
  return segs;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < q.size()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view item = q.substr(i, j - i);
    i = j + 1;
    if (item.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives "a" and "b=c"; an item without one gets an
    // empty value. Repeated names stay as separate pairs, in order.
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(percent_decode(item, true), std::string());
    else
      out.emplace_back(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
  }
  return out;
}

}  // namespace detail

namespace {

std::string normalise(std::string pattern) {
  if (pattern.empty() || pattern.front() != '/') pattern.insert(pattern.begin(), '/');
  return pattern;
}

bool prefix_applies(std::string_view prefix, std::string_view path) {
  if (prefix == "/" || prefix.empty()) return true;
  if (prefix.back() == '/') prefix.remove_suffix(1);
  if (path.substr(0, prefix.size()) != prefix) return false;
  // The size test comes first, so the index is read only when the path is longer than the prefix.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// One request's walk through the middleware and the routes. next() closures are made once and
// point back here, so a request costs no allocation per step.
struct Walk {
  const Router::Impl& impl;
  Request& req;
  Response& res;
  const std::vector<std::string>& segs;
  bool upgrade;
  std::size_t matched;
  const detail::ChainOutcome* early;
  const detail::Route* ws_route = nullptr;
  std::size_t mw_index = 0;
  std::size_t route_index = 0;
  std::size_t chain_index = 0;
  Next next_mw;
  Next next_chain;

  Walk(const Router::Impl& i, Request& rq, Response& rs, const std::vector<std::string>& s, bool up, std::size_t m,
       const detail::ChainOutcome* e)
      : impl(i), req(rq), res(rs), segs(s), upgrade(up), matched(m), early(e) {
    // Both closures capture this object's address, so a Walk must not be copied or moved, and
    // next() is valid only while the dispatch that owns it is running.
    next_mw = [this] { run_middleware(); };
    next_chain = [this] { run_chain(); };
  }

  // Calls at most one middleware and returns. The index moves on before the call, so when that
  // middleware calls next() the walk resumes at the following entry; if it does not, the walk ends
  // with res as it stands.
  void run_middleware() {
    while (mw_index < impl.middleware.size()) {
      const auto& e = impl.middleware[mw_index++];
      if (!e.prefix.empty() && !prefix_applies(e.prefix, req.path)) continue;
      e.mw(req, res, next_mw);
      return;
    }
    if (matched == detail::kNoRoute) return route_from(0);
    // An index past the table that is not kNoRoute means 404 without another search.
    if (matched >= impl.routes.size()) {
      res.bare(404);
      return;
    }
    enter(matched);
  }

  void enter(std::size_t i) {
    // A route that fell through may have left its own parameters, so they are cleared before
    // matches() appends this route's.
    req.params.clear();
    Router::Impl::matches(impl.routes[i], req.method, segs, &req.params);
    route_index = i;
    chain_index = 0;
    // The early outcome belongs to the matched route alone; a route reached later by falling
    // through runs its chain here.
    if (early && i == matched) {
      if (early->error) std::rethrow_exception(early->error);
      if (!early->passed) {
        // The chain's answer, laid over what the global middleware has set so far.
        res.status = early->answer.status;
        res.body = early->answer.body;
        for (const auto& [k, v] : early->answer.headers) res.set_header(k, v);
        return;
      }
      // Moving the index to the end makes run_chain() go straight to the handler, so the guards do
      // not run twice.
      chain_index = impl.routes[i].chain.size();
    }
    run_chain();
  }

  void route_from(std::size_t start) {
    if (std::size_t i = impl.match_from(req.method, segs, start); i != detail::kNoRoute) return enter(i);
    req.params.clear();
    res.bare(404);
  }

  void run_chain() {
    const detail::Route& r = impl.routes[route_index];
    if (chain_index < r.chain.size()) {
      r.chain[chain_index++](req, res, next_chain);
      return;
    }
    if (r.ws) {
      if (upgrade) {
        ws_route = &r;
        res.status = 101;
      } else {
        res.bare(426);
      }
      return;
    }
    r.handler(req, res);
    if (res.fall_through) {
      // The flag is cleared before the search, or the next route's answer would be passed over
      // too. Searching from the following index means no route is entered twice this way.
      res.fall_through = false;
      route_from(route_index + 1);
    }
  }
};

}  // namespace

bool Router::Impl::matches(const detail::Route& r, std::string_view method, const std::vector<std::string>& segs,
                           std::vector<std::pair<std::string, std::string>>* params) {
  if (r.method != "*" && r.method != method && !(method == "HEAD" && r.method == "GET")) return false;
  // A websocket endpoint answers GET only (the upgrade).
  if (r.ws && method != "GET") return false;
  if (r.wildcard ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) return false;
  // Literals are all checked before a parameter is written, so a failed match leaves params
  // untouched.
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    if (!s.param && s.text != segs[i]) return false;
  }
  if (!params) return true;
  for (std::size_t i = 0; i < r.segments.size(); ++i)
    if (r.segments[i].param) params->emplace_back(r.segments[i].text, segs[i]);
  if (r.wildcard) {
    std::string rest;
    for (std::size_t i = r.segments.size(); i < segs.size(); ++i) {
      if (i > r.segments.size()) rest += '/';
      rest += segs[i];
    }
    params->emplace_back("*", std::move(rest));
  }
  return true;
}

void Router::Impl::add_route(detail::Route r) {
  const std::size_t i = routes.size();
  if (r.wildcard) {
    wildcards.push_back(i);
  } else {
    const std::size_t n = r.segments.size();
    if (by_length.size() <= n) by_length.resize(n + 1);
    auto& bucket = by_length[n];
    // The n == 0 test must come first, because key_segment(0) would wrap around.
    // "/api/v1/items/:id" has four segments and is keyed by "items"; "/x/:id" has a parameter at
    // its key segment and goes to the unkeyed list.
    if (n == 0 || r.segments[key_segment(n)].param)
      bucket.unkeyed.push_back(i);
    else
      bucket.keyed[r.segments[key_segment(n)].text].push_back(i);
  }
  routes.push_back(std::move(r));
}

std::size_t Router::Impl::match_from(std::string_view method, const std::vector<std::string>& segs,
                                     std::size_t start) const {
  // kNoRoute is the largest size_t, so any real index beats it. If the unkeyed list yields 7 and
  // the keyed list holds 3 and 9, 3 wins when it matches, and the wildcards are then tried only
  // below 3.
  std::size_t best = detail::kNoRoute;
  // Each list holds its indexes in ascending order: the first at or past `start` that matches is
  // the list's candidate, and the smallest candidate wins.
  auto scan = [&](const std::vector<std::size_t>& list) {
    for (auto it = std::lower_bound(list.begin(), list.end(), start); it != list.end() && *it < best; ++it)
      if (matches(routes[*it], method, segs, nullptr)) {
        best = *it;
        return;
      }
  };
  const std::size_t n = segs.size();
  if (n < by_length.size()) {
    const auto& bucket = by_length[n];
    scan(bucket.unkeyed);
    if (n > 0)
      if (auto it = bucket.keyed.find(segs[key_segment(n)]); it != bucket.keyed.end()) scan(it->second);
  }
  scan(wildcards);
  return best;
}

std::size_t Router::Impl::answering_route(const Request& req, const std::vector<std::string>& segs) const {
  for (std::size_t i = first_match(req.method, segs); i != detail::kNoRoute; i = match_from(req.method, segs, i + 1)) {
    const auto& r = routes[i];
    if (!r.opts.serve_inline || r.opts.serve_inline(req)) return i;
  }
  return detail::kNoRoute;
}

bool Router::Impl::serves_inline(const Request& req, const std::vector<std::string>& segs, std::size_t from) const {
  if (from == detail::kNoRoute) from = first_match(req.method, segs);
  // The bound also ends the loop on kNoRoute. A matching route without a predicate settles the
  // answer as false, since the walk cannot pass it over.
  for (std::size_t i = from; i < routes.size(); i = match_from(req.method, segs, i + 1)) {
    const auto& r = routes[i];
    if (!r.opts.serve_inline) return false;
    if (r.opts.serve_inline(req)) return true;
  }
  return false;
}

// Guards write to a fresh answer rather than the real response, while their changes to the request
// persist. An empty chain passes at once; an index out of range throws from here instead of being
// recorded in the outcome.
detail::ChainOutcome Router::Impl::run_chain(std::size_t index, Request& req,
                                             const std::vector<std::string>& segs) const {
  detail::ChainOutcome out;
  const detail::Route& r = routes.at(index);
  std::vector<std::pair<std::string, std::string>> params;
  Router::Impl::matches(r, req.method, segs, &params);
  req.params = std::move(params);
  std::size_t step = 0;
  Next next;
  next = [&] {
    if (step < r.chain.size()) {
      r.chain[step++](req, out.answer, next);
      return;
    }
    out.passed = true;
  };
  try {
    next();
  } catch (...) {
    // A guard may throw after its next() has already set passed, so it is reset.
    out.passed = false;
    out.error = std::current_exception();
  }
  return out;
}

// The returned pointer refers into the routes vector, so adding a route can invalidate it. It is
// null unless an upgrade got through; exceptions from middleware, guards or handlers reach the
// caller.
const detail::Route* Router::Impl::dispatch(Request& req, Response& res, const std::vector<std::string>& segs,
                                            bool upgrade, std::size_t matched,
                                            const detail::ChainOutcome* early) const {
  Walk w(*this, req, res, segs, upgrade, matched, early);
  w.run_middleware();
  return w.ws_route;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the public header
// only declares.
Router::~Router() = default;

void Router::use(Middleware mw) { impl_->middleware.push_back({std::string(), std::move(mw)}); }

void Router::use_prefix(std::string prefix, Middleware mw) {
  impl_->middleware.push_back({normalise(std::move(prefix)), std::move(mw)});
}

void Router::add(std::string method, std::string pattern, std::vector<Middleware> chain, Handler handler,
                 RouteOptions opts) {
  detail::Route r;
  r.method = std::move(method);
  r.segments = detail::parse_pattern(normalise(std::move(pattern)), r.wildcard);
  r.chain = std::move(chain);
  r.handler = std::move(handler);
  r.opts = opts;
  impl_->add_route(std::move(r));
}

void Router::websocket(std::string pattern, std::vector<Middleware> chain, WsHandler on_open) {
  detail::Route r;
  r.method = "GET";
  r.segments = detail::parse_pattern(normalise(std::move(pattern)), r.wildcard);
  r.chain = std::move(chain);
  // The handler stays empty: Walk tests ws before it would call the handler.
  r.ws = std::move(on_open);
  impl_->add_route(std::move(r));
}

}  // namespace cbt::http
