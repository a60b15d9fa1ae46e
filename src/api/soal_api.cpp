// Questions: list, create, edit, delete, read back into the editor form, next, sequence and
// competence item. These routes validate no rules; their bodies only have to bind.
#include <charconv>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/soal.hpp"
#include "domain/soal_service.hpp"

namespace cbt::api {
namespace {

// These texts go to the client as they stand, always with status 400.
constexpr const char* kBanksoalRequired = "banksoal_id required";
constexpr const char* kSoalIdRequired = "soal id required";
constexpr const char* kNoCorrectOption = "soal pilihan ganda wajib memiliki 1 opsi yang benar";
constexpr const char* kNoCorrectOptions = "soal pilihan ganda kompleks wajib memiliki 1 atau lebih opsi yang benar";

// A decimal integer; anything else (or nothing) reads as `fallback` when absent and 0 when not a number.
int query_int(const http::Request& req, std::string_view key, int fallback) {
  const std::string* v = req.query_value(key);
  // Only a missing parameter gives the fallback. One that is present but empty reaches from_chars,
  // fails there and reads as 0.
  if (!v) return fallback;
  std::string_view s(*v);
  // std::from_chars takes a minus sign but no plus sign, so "+12" would read as 0 if the plus were
  // left in place.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed. The error code catches text without digits and values that do not fit
  // an int; the pointer catches trailing characters, as in "12a", where from_chars succeeds after
  // "12".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return out;
}

// Works on an optional or pointer-like list; a body that left the list out counts as having no
// correct option, just like an empty list.
template <class Options>
bool any_correct(const Options& options) {
  if (!options) return false;
  for (const auto& o : *options)
    if (o.IsCorrect) return true;
  return false;
}

void answer_message(http::Response& res, int status, std::string_view message) {
  // Sends the message in the error envelope, for refusals decided in this layer before a service
  // is called.
  res.json(status, dto::NewErrResponse(message));
}

// Binds the body (an "01" answer with status 400 when it cannot be bound), then runs fn and
// answers its outcome: "" on success, 400 for the named errors in `known`, else 500.
template <class Req, class Fn>
void with_body(http::Request& req, http::Response& res, const std::vector<const domain::DomainError*>& known,
               Fn&& fn) {
  // Value-initialised, so plain members that the body leaves out start from zero and not from
  // garbage.
  Req body{};
  if (!bind_body(req, body)) {
    answer_bind_failure(res, BindFail::Envelope400);
    return;
  }
  Context ctx = request_context(req, Spec{}.timeout);
  try {
    fn(ctx, body);
  } catch (...) {
    // The caught exception is passed on as current_exception, which holds it only inside this
    // handler. The return keeps the success answer below from being written over the error.
    answer_error(res, std::current_exception(), known);
    return;
  }
  answer_ok(res, std::string());
}

}  // namespace

void NewSoal(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto soals = s.SoalService;
  if (!soals) return;  // not built in this release: no routes rather than routes that cannot answer

  r.get("/api/v1/soals", {authenticateUser, authz("0010E")}, [soals](http::Request& req, http::Response& res) {
    const std::string bank = req.query_or("banksoal_id", "");
    // The bank comes from the query, not from the path, so its absence has to be refused here
    // before paging or the service come into play.
    if (bank.empty()) {
      answer_message(res, 400, kBanksoalRequired);
      return;
    }
    dto::QuerySoal q;
    q.Paging = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
    q.BanksoalId = bank;
    // Without a type filter, or with one that is not a number, the service receives 0.
    q.TipeSoal = query_int(req, "tipeSoal", 0);
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      answer_ok(res, soals->Index(ctx, q));
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  });

  r.post("/api/v1/soals", {authenticateUser, authz("0010H")}, [soals](http::Request& req, http::Response& res) {
    const std::string bank = req.query_or("banksoal_id", "");
    // Checked before the body is bound, so a request without a bank gets this message whatever its
    // body holds.
    if (bank.empty()) {
      answer_message(res, 400, kBanksoalRequired);
      return;
    }
    dto::CreateSoalReq form;
    if (!bind_body(req, form)) {
      answer_bind_failure(res, BindFail::Envelope400);
      return;
    }
    // The correct-option check depends on the type: the single choice form keeps its options in
    // TipeSoal1, the complex one in Tipesoal4. Other types pass to the service without a check
    // here.
    if (form.TipeSoal == domain::tipe_soal::PilihanGanda && !any_correct(form.TipeSoal1.Options)) {
      answer_message(res, 400, kNoCorrectOption);
      return;
    }
    if (form.TipeSoal == domain::tipe_soal::PilihanGandaKomplek && !any_correct(form.Tipesoal4.Options)) {
      answer_message(res, 400, kNoCorrectOptions);
      return;
    }
    // Whatever id and bank the body named are replaced: a new question has no id yet, and the bank
    // is the one from the query that was checked above.
    form.Id.clear();
    form.BanksoalID = bank;
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      soals->Create(ctx, form);
    } catch (...) {
      // ErrValidation: a form with more options than there are option letters.
      answer_error(res, std::current_exception(), {&domain::ErrBanksoalNotFound, &domain::ErrValidation});
      return;
    }
    answer_ok(res, std::string());
  });

  r.put("/api/v1/soals/:id", {authenticateUser, authz("0010I")}, [soals](http::Request& req, http::Response& res) {
    const std::string id = req.param_or_empty("id");
    if (id.empty()) {
      answer_message(res, 400, kSoalIdRequired);
      return;
    }
    // The path decides which question changes, so an id in the body is overwritten and its bank is
    // cleared before Update sees the form. ErrValidation is answered with 400, other errors with
    // 500.
    with_body<dto::CreateSoalReq>(req, res, {&domain::ErrValidation}, [&](Context& ctx, dto::CreateSoalReq& form) {
      form.Id = id;
      form.BanksoalID.clear();
      soals->Update(ctx, form);
    });
  });

  r.post("/api/v1/soals/delete", {authenticateUser, authz("0010J")}, [soals](http::Request& req, http::Response& res) {
    dto::SoalDeleteReq body;
    if (!bind_body(req, body)) {
      answer_bind_failure(res, BindFail::Bare400);
      return;
    }
    // A body can bind and still name no question; that case gets its own message, while an
    // unbindable body gets a bare 400. Destroy is therefore not called with an empty Id.
    if (body.Id.empty()) {
      answer_message(res, 400, kSoalIdRequired);
      return;
    }
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      soals->Destroy(ctx, body.Id);
    } catch (...) {
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  });

  r.get("/api/v1/soals/:id/reverse", {authenticateUser, authz("0010E")},
        plain({}, [soals](Context& ctx, http::Request& req) { return soals->Reverse(ctx, req.param_or_empty("id")); }));

  r.get("/api/v1/soals/:id/next", {authenticateUser, authz("0010E")},
        plain({}, [soals](Context& ctx, http::Request& req) { return soals->Next(ctx, req.param_or_empty("id")); }));

  r.put("/api/v1/soals/update/sequence", {authenticateUser, authz("0010I")},
        [soals](http::Request& req, http::Response& res) {
          // With no known errors listed, a failure in UpdateSequence is answered with 500.
          with_body<dto::SoalSequenceReq>(req, res, {}, [&](Context& ctx, dto::SoalSequenceReq& body) {
            soals->UpdateSequence(ctx, body);
          });
        });

  r.put("/api/v1/soals/update/competence-item", {authenticateUser, authz("0010I")},
        [soals](http::Request& req, http::Response& res) {
          // Unlike the sequence route, two failures count as the client's: a rejected value and
          // data that is not found both answer 400.
          with_body<dto::SoalCompetenceItemReq>(req, res, {&domain::ErrValidation, &domain::ErrDataNotFound},
                                                [&](Context& ctx, dto::SoalCompetenceItemReq& body) {
                                                  soals->UpdateCompetenceItem(ctx, body);
                                                });
        });
}

}  // namespace cbt::api
