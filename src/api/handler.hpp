#pragma once
// The handler pattern shared by every route: derive a context with a deadline, bind the body,
// validate it, call one service operation and wrap the outcome in the envelope. A typical route:
//
//   r.post("/api/v1/users", {g.AuthenticateUser, g.AuthorizationCheck("0201C")},
//          api::json<dto::UserReq>({}, [s](Context& ctx, dto::UserReq& req) { return s->Store(ctx, req); }));
#include <chrono>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/errors.hpp"
#include "domain/storage.hpp"
#include "dto/response.hpp"
#include "http/types.hpp"
#include "util/fields.hpp"
#include "util/validate.hpp"

namespace cbt::api {

// How a body that cannot be bound is answered.
enum class BindFail {
  Bare400,      // status 400 alone, "Bad Request"
  Bare422,      // status 422 alone, "Unprocessable Entity"
  Envelope400,  // "01" envelope with status 400
};

struct Spec {
  std::chrono::milliseconds timeout{15000};  // 0: no deadline
  BindFail bind_fail = BindFail::Bare400;
  // Named errors this route answers with status 400 (others: 500).
  std::vector<const domain::DomainError*> known;
};

// The request's context with the route's deadline.
Context request_context(const http::Request& req, std::chrono::milliseconds timeout);

// "01" with the error's text: 400 for a known named error, else 500; a request the parse workers
// could not take (reader::pool::Busy) a bare 503 with Retry-After.
void answer_error(http::Response& res, std::exception_ptr err, const std::vector<const domain::DomainError*>& known);
void answer_validation(http::Response& res, const util::FieldMessage& fm);

// A route's options with what a body past its limit is told, naming the limit: a photo sent as a
// data URL ("take the photo at the phone's usual size"), a zip of photos ("send the zip in parts").
http::RouteOptions PhotoRoute(http::RouteOptions o = {});
http::RouteOptions PhotoZipRoute(http::RouteOptions o = {});

// A guard for the routes that upload a picture: while the pictures' waiting room is full the
// upload is refused on its head, as the room would refuse it, before its body is read or parsed.
http::Middleware PictureRoom();
void answer_bind_failure(http::Response& res, BindFail how);

template <class T>
void answer_ok(http::Response& res, const T& data) {
  res.json(200, dto::success(data));
}

// "Cannot be bound": empty body, malformed JSON, a type mismatch, or a Content-Type that is not
// application/json.
bool is_json_request(const http::Request& req);
template <class Req>
bool bind_body(const http::Request& req, Req& out) {
  if (!is_json_request(req) || req.body.empty()) return false;
  return json::bind(req.body, out);
}

namespace detail {
template <class Fn, class... A>
void call_and_answer(http::Response& res, const Spec& spec, Fn& fn, A&&... args) {
  try {
    using R = std::invoke_result_t<Fn&, A...>;
    if constexpr (std::is_void_v<R>) {
      fn(std::forward<A>(args)...);
      answer_ok(res, json::Raw{"null"});
    } else {
      answer_ok(res, fn(std::forward<A>(args)...));
    }
  } catch (...) {
    answer_error(res, std::current_exception(), spec.known);
  }
}
}  // namespace detail

// A route with a JSON body bound into Req (and validated when Req has rules).
// fn(Context&, Req&) -> result; fn(Context&, Req&, http::Request&) when it needs the request too.
template <class Req, class Fn>
http::Handler json(Spec spec, Fn fn) {
  return [spec = std::move(spec), fn = std::move(fn)](http::Request& req, http::Response& res) mutable {
    Req body{};
    if (!bind_body(req, body)) {
      answer_bind_failure(res, spec.bind_fail);
      return;
    }
    if constexpr (fields::Record<Req>) {
      auto fm = util::ValidateCheck(body);
      if (!fm.empty()) {
        answer_validation(res, fm);
        return;
      }
    }
    Context ctx = request_context(req, spec.timeout);
    if constexpr (std::is_invocable_v<Fn&, Context&, Req&, http::Request&>)
      detail::call_and_answer(res, spec, fn, ctx, body, req);
    else
      detail::call_and_answer(res, spec, fn, ctx, body);
  };
}

// A route with a JSON body that carries a picture as a data URL in its string member `member`
// (Req's field `field`): the data URL is found in the body without parsing it
// (json::cut_string_member) and handed on as sent, its escapes, base64 and pixels read by the
// picture's worker; the rest of the body, that string made "", is bound and validated as json()
// does. fn(Context&, Req&, const domain::DataURLText&[, http::Request&]) -> result, the field
// left "" (or, for a value under kPictureCutBytes or a body the walk could not follow but the
// binder took, holding the value the text then points at).
// A text the worker finds to be no JSON string is answered as a body that cannot be bound.
inline constexpr std::size_t kPictureCutBytes = 4096;
template <class Req, class Fn>
http::Handler json_picture(std::string Req::*field, std::string member, Spec spec, Fn fn) {
  return [field, member = std::move(member), spec = std::move(spec), fn = std::move(fn)](http::Request& req,
                                                                                         http::Response& res) mutable {
    Req body{};
    std::optional<json::CutMember> cut;
    if (is_json_request(req) && !req.body.empty()) cut = json::cut_string_member(req.body, member);
    // A small value ("", "DELETED", an icon) is bound with the rest: only a large one is worth
    // leaving unread here.
    if (cut && cut->value.size() < kPictureCutBytes) cut.reset();
    if (cut ? !json::bind(cut->rest, body) : !bind_body(req, body)) {
      answer_bind_failure(res, spec.bind_fail);
      return;
    }
    if constexpr (fields::Record<Req>) {
      auto fm = util::ValidateCheck(body);
      if (!fm.empty()) {
        answer_validation(res, fm);
        return;
      }
    }
    const domain::DataURLText picture = cut ? domain::DataURLText(cut->value, true) : domain::DataURLText(body.*field);
    Context ctx = request_context(req, spec.timeout);
    try {
      if constexpr (std::is_invocable_v<Fn&, Context&, Req&, const domain::DataURLText&, http::Request&>)
        answer_ok(res, fn(ctx, body, picture, req));
      else
        answer_ok(res, fn(ctx, body, picture));
    } catch (const domain::DomainError& e) {
      if (e.is(domain::ErrDataURLNotJSON)) return answer_bind_failure(res, spec.bind_fail);
      answer_error(res, std::current_exception(), spec.known);
    } catch (...) {
      answer_error(res, std::current_exception(), spec.known);
    }
  };
}

// A route without a body: fn(Context&, http::Request&) -> result.
template <class Fn>
http::Handler plain(Spec spec, Fn fn) {
  return [spec = std::move(spec), fn = std::move(fn)](http::Request& req, http::Response& res) mutable {
    Context ctx = request_context(req, spec.timeout);
    detail::call_and_answer(res, spec, fn, ctx, req);
  };
}

// A route whose path names one record by ":id": a missing id is answered as an unbindable
// request (bare 400); otherwise fn(Context&, const std::string& id) -> result.
template <class Fn>
http::Handler by_id(Spec spec, Fn fn) {
  return [spec = std::move(spec), fn = std::move(fn)](http::Request& req, http::Response& res) mutable {
    const std::string id = req.param_or_empty("id");
    if (id.empty()) {
      answer_bind_failure(res, spec.bind_fail);
      return;
    }
    Context ctx = request_context(req, spec.timeout);
    detail::call_and_answer(res, spec, fn, ctx, id);
  };
}

// A route that takes one uploaded file from the multipart field `field`: without it the answer is
// a bare 400; otherwise fn(Context&, const http::UploadedFile&) -> result, or
// fn(Context&, const http::UploadedFile&, http::Request&) when it needs the request too. The file
// lies in a folder of this request only, removed once the handler returns.
template <class Fn>
http::Handler upload(std::string field, Spec spec, Fn fn) {
  return [field = std::move(field), spec = std::move(spec), fn = std::move(fn)](http::Request& req,
                                                                                http::Response& res) mutable {
    const http::UploadedFile* file = req.file(field);
    if (!file) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, spec.timeout);
    if constexpr (std::is_invocable_v<Fn&, Context&, const http::UploadedFile&, http::Request&>)
      detail::call_and_answer(res, spec, fn, ctx, *file, req);
    else
      detail::call_and_answer(res, spec, fn, ctx, *file);
  };
}

}  // namespace cbt::api
