/*
 * Gives a request its deadline and turns a route's outcome into an HTTP answer. The route
 * templates of handler.hpp call these functions in order: is_json_request before binding,
 * answer_bind_failure or answer_validation for a refused body, request_context ahead of the
 * service call, and answer_error for what that call throws. PictureRoom goes through answer_error
 * too, so a refusal before the body is read looks like one from the workers.
 */
#include "api/handler.hpp"

#include "reader/pool/parse.hpp"
#include "util/strings.hpp"

namespace cbt::api {

Context request_context(const http::Request& req, std::chrono::milliseconds timeout) {
  // The route's own deadline replaces the server's one of the guards; both count from arrival.
  Context ctx = req.ctx.without_deadline();
  if (timeout.count() <= 0) return ctx;
  // Time already spent since arrival is taken off: a 15000 ms route reached after 400 ms gets
  // 14600 ms. After 16 s the rest is negative, which is why the test for "no deadline" comes
  // before this subtraction.
  if (req.arrived != std::chrono::steady_clock::time_point{})
    timeout -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - req.arrived);
  return ctx.with_timeout(timeout);
}

void answer_error(http::Response& res, std::exception_ptr err, const std::vector<const domain::DomainError*>& known) {
  try {
    std::rethrow_exception(err);
  } catch (const reader::pool::Busy& e) {
    // Shed as a full request queue is: nothing of the request ran, the client may try again. A
    // picture upload or an account import is told why (its own room is full), the others get the
    // bare answer.
    if (e.with_message())
      res.json(503, dto::NewErrResponse(e.what()));
    else
      res.bare(503);
    res.set_header("Retry-After", std::to_string(reader::pool::Busy::kRetryAfterSeconds));
  } catch (const domain::DomainError& e) {
    int status = 500;
    for (const auto* k : known)
      if (e.is(*k)) status = 400;
    res.json(status, dto::NewErrResponse(e.what()));
  } catch (const std::exception& e) {
    res.json(500, dto::NewErrResponse(e.what()));
  }
}

http::RouteOptions PhotoRoute(http::RouteOptions o) {
  o.too_large = [](std::uint64_t limit) {
    return "the photo is larger than " + http::SizeText(limit) +
           ", the most this upload takes: take the photo at the phone's usual size (not its largest or RAW "
           "setting) and send it again";
  };
  return o;
}

http::RouteOptions PhotoZipRoute(http::RouteOptions o) {
  o.too_large = [](std::uint64_t limit) {
    return "the zip is larger than " + http::SizeText(limit) +
           ", the most this upload takes: send the zip in parts, each of fewer photos";
  };
  return o;
}

http::Middleware PictureRoom() {
  return [](http::Request&, http::Response& res, const http::Next& next) {
    // While the room is full next is not called, so nothing behind this guard runs.
    if (!reader::pool::PicturesWaitingRoomFull()) return next();
    answer_error(res, std::make_exception_ptr(reader::pool::Busy(reader::pool::kPicturesBusy, true)), {});
  };
}

void answer_validation(http::Response& res, const util::FieldMessage& fm) {
  res.json(412, dto::envelope("12", domain::ErrValidation.what(), fm));
}

void answer_bind_failure(http::Response& res, BindFail how) {
  switch (how) {
    case BindFail::Bare400: res.bare(400); return;
    case BindFail::Bare422: res.bare(422); return;
    case BindFail::Envelope400: res.json(400, dto::NewErrResponse("Bad Request")); return;
  }
}

bool is_json_request(const http::Request& req) {
  const std::string* ct = req.header("Content-Type");
  if (!ct) return false;
  std::string_view v(*ct);
  auto semi = v.find(';');
  // Parameters are cut off: "application/json; charset=utf-8" compares as "application/json".
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return util::IEqualsAscii(v, "application/json");
}

}  // namespace cbt::api
