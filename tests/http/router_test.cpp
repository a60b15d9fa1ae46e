/*
 * Exercises route matching, middleware chains and path decoding by calling the router's
 * implementation directly, with no sockets. A request's raw path is split into segments, matched
 * against the routes in the order they were added, and dispatched through global, prefix and route
 * middleware to a handler. Handlers here answer with a label and the parameters they received, so
 * a body tells which route ran and what it captured. The later tests call the lower-level steps
 * themselves: looking up an index, asking whether a route serves inline, and running a chain ahead
 * of dispatch.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/router_impl.hpp"

namespace cbt::http {
namespace {

struct Outcome {
  Response res;
  Request req;
};

// Plays the server's part for one request and returns both sides, so tests can look at what
// dispatch left in the request as well as the answer.
Outcome run(Router& r, std::string method, std::string raw_path) {
  Outcome o;
  o.req.method = std::move(method);
  o.req.raw_path = raw_path;
  // Only the path that handlers see is decoded here. Matching gets segments split from the raw
  // path, so "a%2Fb" is still one segment when the route is chosen.
  o.req.path = detail::percent_decode(raw_path, false);
  r.impl().dispatch(o.req, o.res, detail::split_path(raw_path), false);
  return o;
}

// Appends the parameters in the order they were captured: "two" on /a/1/b/2 becomes "two x=1 y=2".
// A parameter left over from another route would show up in the body.
Handler reply(std::string text) {
  return [text](Request& req, Response& res) {
    std::string out = text;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    res.text(200, out);
  };
}

TEST(Router, FirstRegisteredMatchWinsWithParamsAndWildcard) {
  Router r;
  r.get("/hasil-ujians/excel", {}, reply("excel"));
  r.get("/hasil-ujians/:id", {}, reply("one"));
  r.post("/hasil-ujians/:id", {}, reply("post"));
  r.get("files/*", {}, reply("files"));  // no leading slash: gets one
  r.get("/a/:x/b/:y", {}, reply("two"));
  r.add("*", "/any", {}, reply("any"));

  // The wildcard also matches nothing at all: /files answers with an empty "*". It still needs a
  // segment border, so /filesx is a 404. For HEAD the body stays in the Response; the router does
  // not strip it.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/hasil-ujians/excel", 200, "excel"},
      {"GET", "/hasil-ujians/42", 200, "one id=42"},
      {"GET", "/hasil-ujians/42/", 200, "one id=42"},  // trailing slash ignored
      {"GET", "/hasil-ujians/a%20b", 200, "one id=a b"},
      {"GET", "/hasil-ujians/a%2Fb", 200, "one id=a/b"},  // an encoded slash stays in its segment
      {"HEAD", "/hasil-ujians/excel", 200, "excel"},      // GET routes answer HEAD
      {"POST", "/hasil-ujians/42", 200, "post id=42"},
      {"DELETE", "/hasil-ujians/42", 404, "Not Found"},  // method mismatch: 404
      {"GET", "/hasil-ujians", 404, "Not Found"},
      {"GET", "/hasil-ujians/1/2", 404, "Not Found"},
      {"GET", "/files", 200, "files *="},
      {"GET", "/files/a/b.txt", 200, "files *=a/b.txt"},
      {"GET", "/filesx", 404, "Not Found"},
      {"GET", "/a/1/b/2", 200, "two x=1 y=2"},
      {"PUT", "/any", 200, "any"},
      {"GET", "/", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto o = run(r, c.method, c.path);
    EXPECT_EQ(o.res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(o.res.body, c.body) << c.method << " " << c.path;
  }
  auto o = run(r, "GET", "/nowhere");
  // The built-in 404 is a complete text answer with its own Content-Type, although no handler ran.
  ASSERT_NE(o.res.header("Content-Type"), nullptr);
  EXPECT_EQ(*o.res.header("Content-Type"), "text/plain; charset=utf-8");
}

// The server looks the route up once per request, among the routes of the path's length and the
// wildcard ones: the one added first still wins, whichever of the two kinds it is.
TEST(Router, FirstMatchKeepsTheOrderOfAddingAcrossLengthsAndWildcards) {
  Router r;
  r.get("/a/*", {}, reply("a-wild"));     // 0
  r.get("/a/b", {}, reply("a-b"));        // 1: shadowed by 0
  r.get("/c/d", {}, reply("c-d"));        // 2
  r.get("/c/*", {}, reply("c-wild"));     // 3
  r.post("/c/:x", {}, reply("c-post"));   // 4
  r.websocket("/ws/:room", {}, nullptr);  // 5
  r.get("/", {}, reply("root"));          // 6
  struct Case {
    const char* method;
    const char* path;
    // Position in the order of adding, as numbered above, or kNoRoute. POST /c/d/e finds nothing:
    // the wildcard under /c is for GET, and the POST route is one segment short.
    std::size_t index;
  } cases[] = {
      {"GET", "/a/b", 0},           {"GET", "/a", 0},     {"GET", "/a/b/c", 0}, {"GET", "/c/d", 2},
      {"GET", "/c/e", 3},           {"GET", "/c", 3},     {"POST", "/c/e", 4},  {"POST", "/c/d/e", detail::kNoRoute},
      {"GET", "/ws/1", 5},          {"POST", "/ws/1", detail::kNoRoute},       {"GET", "/", 6},
      {"GET", "/x/y/z/w/v/u/t", detail::kNoRoute},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.impl().first_match(c.method, detail::split_path(c.path)), c.index) << c.method << " " << c.path;
}

// A route that falls through (the front ends' "/*" ahead of the API) hands the request to the next
// route in the order of adding, whether that one is kept by its resource segment, has a parameter
// there, or is a wildcard; the inline check passes over the same routes.
TEST(Router, FallingThroughReachesTheNextMatchInTheOrderOfAdding) {
  Router r;
  // Declines the request after matching it, which sends dispatch on to the next matching route.
  auto pass = [](Request&, Response& res) { res.fall_through = true; };
  RouteOptions no_file, inline_opts;
  no_file.serve_inline = [](const Request&) { return false; };  // no such file: on to the next
  inline_opts.serve_inline = [](const Request&) { return true; };
  r.get("/*", {}, pass, no_file);                     // 0
  r.get("/api/v1/:res", {}, reply("param"));          // 1
  r.get("/api/v1/items", {}, reply("items"));         // 2: shadowed by 1
  r.get("/api/v1/items/:id", {}, pass);               // 3
  r.get("/api/*", {}, reply("api-wild"));             // 4
  r.get("/api/v1/items/:id", {}, reply("item"));      // 5: shadowed by 4
  r.get("/api/v1/inline", {}, reply("in"), inline_opts);  // 6: shadowed by 1
  r.get("/inline", {}, reply("in"), inline_opts);         // 7
  const auto& impl = r.impl();
  struct Case {
    const char* path;
    // The search takes in the route at start itself. For /api/v1/items, start 3 gives 4, because
    // route 3 wants a fourth segment; start 5 finds nothing, as routes 5 to 7 do not fit the path.
    std::size_t start;
    std::size_t index;
  } cases[] = {
      {"/api/v1/items", 0, 0},  {"/api/v1/items", 1, 1},  {"/api/v1/items", 2, 2},
      {"/api/v1/items", 3, 4},  {"/api/v1/items", 5, detail::kNoRoute},
      {"/api/v1/items/7", 1, 3}, {"/api/v1/items/7", 4, 4}, {"/api/v1/items/7", 5, 5},
      {"/other", 1, detail::kNoRoute},
  };
  for (const auto& c : cases)
    EXPECT_EQ(impl.match_from("GET", detail::split_path(c.path), c.start), c.index) << c.path << " from " << c.start;

  // Route 0 matched first and captured "*", yet the body lists only res: a route that declines
  // leaves no parameters behind for the next one.
  EXPECT_EQ(run(r, "GET", "/api/v1/items").res.body, "param res=items");
  // Routes 0 and 3 both decline before the wildcard at 4 answers, and the id captured by 3 is gone
  // as well.
  EXPECT_EQ(run(r, "GET", "/api/v1/items/7").res.body, "api-wild *=v1/items/7");
  EXPECT_EQ(run(r, "GET", "/elsewhere").res.status, 404);

  // Past "/*", the next match decides: /inline serves inline, /api/v1/inline meets route 1 first.
  Request q;
  q.method = "GET";
  q.path = "/inline";
  EXPECT_TRUE(impl.serves_inline(q, detail::split_path(q.path)));
  q.path = "/api/v1/inline";
  // Route 1 has no serve_inline of its own, which counts as no. The search stops there and never
  // gets to route 6, which would have said yes.
  EXPECT_FALSE(impl.serves_inline(q, detail::split_path(q.path)));
}

TEST(Router, MiddlewareOrderPrefixGuardsAndFallThrough) {
  Router r;
  std::vector<std::string> trace;
  // Records the name on the way in and "/name" on the way out, so the trace shows nesting as well
  // as order. The name is captured by value because the returned closure outlives this call.
  auto mark = [&trace](std::string name) {
    return [&trace, name](Request&, Response&, const Next& next) {
      trace.push_back(name);
      next();
      trace.push_back("/" + name);
    };
  };
  r.use(mark("global"));
  r.use_prefix("/api", mark("api"));
  Middleware guard = [&trace](Request& req, Response& res, const Next& next) {
    trace.push_back("guard");
    // Returning without next() ends the chain here: the handler never runs, while the outer
    // middleware still unwinds.
    if (!req.header("Authorization")) return res.text(401, "no");
    next();
  };
  r.get("/*", {}, [&trace](Request& req, Response& res) {
    trace.push_back("static");
    if (req.path != "/index.html") res.fall_through = true;
    else res.text(200, "page");
  });
  r.get("/api/x", {guard}, [&trace](Request&, Response& res) {
    trace.push_back("handler");
    res.text(200, "x");
  });

  auto o = run(r, "GET", "/api/x");
  EXPECT_EQ(o.res.status, 401);
  // "static" declines inside the chain that is already running, so "global" and "api" appear once
  // although two routes were visited. The guard belongs to the second route and runs only when
  // that one is reached.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "api", "static", "guard", "/api", "/global"}));

  trace.clear();
  // Request and response are both reset, otherwise the 401 and the values of the first run would
  // carry over into this one.
  o.req = {};
  o.req.method = "GET";
  o.req.raw_path = o.req.path = "/api/x";
  // Lower case on purpose: the guard asks for "Authorization" and must still find it.
  o.req.headers.emplace_back("authorization", "Bearer t");
  o.res = {};
  r.impl().dispatch(o.req, o.res, detail::split_path("/api/x"), false);
  EXPECT_EQ(o.res.body, "x");
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "api", "static", "guard", "handler", "/api", "/global"}));

  // The prefix counts whole segments; the static route answers when it has the file.
  trace.clear();
  o = run(r, "GET", "/apix");
  EXPECT_EQ(o.res.status, 404);
  // No "api" entry, since "apix" is a different segment from "api". Global middleware wraps the
  // request even when it ends as a 404.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "static", "/global"}));
  trace.clear();
  o = run(r, "GET", "/index.html");
  EXPECT_EQ(o.res.body, "page");
}

TEST(Router, WebsocketRouteWithoutUpgradeIs426) {
  Router r;
  r.websocket("/ws/message", {}, [](std::shared_ptr<WsConnection>, const Request&) {});
  // A plain GET matches the websocket route but asks for no upgrade, so the callback is not
  // called. POST does not match the route at all and gets a 404.
  auto o = run(r, "GET", "/ws/message");
  EXPECT_EQ(o.res.status, 426);
  EXPECT_EQ(o.res.body, "Upgrade Required");
  EXPECT_EQ(run(r, "POST", "/ws/message").res.status, 404);
}

TEST(Router, QueryAndPercentDecoding) {
  auto q = detail::parse_query("a=1&b=x+y%21&&c&a=2&bad=%zz");
  // Five pairs from seven pieces of input would be wrong to expect otherwise: the empty piece
  // between "&&" is skipped, "c" without "=" has an empty value, and the repeated "a" is kept as
  // its own entry in order.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1].second, "x y!");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(q[3].second, "2");
  // An escape that is not two hex digits is left as it stands; the same goes for one cut short, as
  // in "%" and "a%4" below.
  EXPECT_EQ(q[4].second, "%zz");
  EXPECT_EQ(detail::percent_decode("%", false), "%");
  EXPECT_EQ(detail::percent_decode("a%4", false), "a%4");
  // With false as the second argument a plus sign stays a plus sign, unlike in a query, where
  // "x+y" became "x y".
  EXPECT_EQ(detail::percent_decode("a+b", false), "a+b");
}

// Follows the split use of a chain: first_match() finds the route, run_chain() runs the middleware
// before the handler, and dispatch() is then given that index and outcome so it can finish the
// request without repeating the work.
TEST(Router, AChainRunOnTheHeadIsNotRunAgainAndItsAnswerStands) {
  Router r;
  int guard_runs = 0;
  r.use([](Request&, Response& res, const Next& next) {
    res.set_header("X-Global", "1");
    next();
  });
  Middleware guard = [&guard_runs](Request& req, Response& res, const Next& next) {
    ++guard_runs;
    if (!req.header("Authorization")) {
      res.json(401, "{\"message\":\"unauthenticated\"}");
      return;
    }
    // Stored on the request, so the value has to last from run_chain() to the handler that
    // dispatch() calls later.
    req.ctx.set_value("who", std::string("admin"));
    next();
  };
  r.post("/items/:id", {guard}, [](Request& req, Response& res) {
    const auto* who = req.ctx.value_as<std::string>("who");
    res.text(200, (who ? *who : "nobody") + " " + req.param_or_empty("id"));
  });

  auto& impl = r.impl();
  for (bool signed_in : {false, true}) {
    Request req;
    req.method = "POST";
    req.raw_path = req.path = "/items/7";
    if (signed_in) req.headers.emplace_back("Authorization", "Bearer x");
    auto segs = detail::split_path(req.raw_path);
    std::size_t index = impl.first_match(req.method, segs);
    ASSERT_EQ(index, 0u);
    guard_runs = 0;
    // passed tells whether the chain got through to its end. When the guard refuses, the outcome
    // has to carry the finished 401, because dispatch() below starts from an empty Response.
    detail::ChainOutcome early = impl.run_chain(index, req, segs);
    EXPECT_EQ(early.passed, signed_in);
    Response res;
    impl.dispatch(req, res, segs, false, index, &early);
    // The counter was reset just before run_chain(), so 1 means that dispatch() did not run the
    // guard a second time.
    EXPECT_EQ(guard_runs, 1);
    // The header comes from global middleware and must reach the client on the refused answer as
    // well as on the accepted one.
    EXPECT_EQ(res.header("X-Global") ? *res.header("X-Global") : "", "1");
    if (signed_in) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "admin 7");
    } else {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "{\"message\":\"unauthenticated\"}");
      EXPECT_EQ(res.header("Content-Type") ? *res.header("Content-Type") : "", "application/json");
    }
  }
}

}  // namespace
}  // namespace cbt::http
