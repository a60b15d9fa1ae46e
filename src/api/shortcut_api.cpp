// Dashboard shortcut routes; every call acts for the calling administrator only.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/shortcut.hpp"

namespace cbt::api {
namespace {

// Handed to the three shortcut routes through their Spec, in place of the default timeout.
constexpr std::chrono::milliseconds kShortcutTimeout{15000};
// Icons arrive as data URLs (the default of SERVER_MAX_BODY_SIZE).
constexpr std::size_t kIconBodyLimit = 64ull * 1024 * 1024;

}  // namespace

void NewShortcut(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  // The handlers run long after this function has returned, so they capture this copy by value and
  // not the reference s.
  auto service = s.ShortcutService;

  r.get("/api/v1/shortcuts", {authenticateUser, authz("0025A")},
        plain({kShortcutTimeout, BindFail::Bare400, {}},
              [service](Context& ctx, http::Request&) { return service->Index(ctx); }));

  http::RouteOptions opts;
  // Only the create route gets these options, since it is the one whose body carries an icon; the
  // list and delete routes keep the router's default limit.
  opts.body_limit = kIconBodyLimit;
  r.post("/api/v1/shortcuts", {authenticateUser, authz("0025B")},
         json<dto::ShortcutRequest>({kShortcutTimeout, BindFail::Bare422, {}},
                                    [service](Context& ctx, dto::ShortcutRequest& req) {
                                      // Nothing from Create reaches the client; the answer's data
                                      // is an empty text, as for the delete below.
                                      service->Create(ctx, req);
                                      return std::string();
                                    }),
         opts);

  r.del("/api/v1/shortcuts/:id", {authenticateUser, authz("0025C")},
        plain({kShortcutTimeout, BindFail::Bare400, {}}, [service](Context& ctx, http::Request& req) {
          service->Delete(ctx, req.param_or_empty("id"));
          return std::string();
        }));
}

}  // namespace cbt::api
