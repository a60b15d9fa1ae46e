// Question banks: the eighteen bank routes in their fixed order, all behind the administrator
// guard. Writes answer an empty text as data (a create that could not make every copy it was asked
// for lists those, a document import the tables it skipped); every failure of the service is "01"
// with status 500.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/client_file.hpp"
#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "api/restore_route.hpp"
#include "domain/banksoal.hpp"
#include "util/json.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kLongTimeout{300000};  // imports, restore, paste, transfer

// Lock and unlock: the path's bank, the body's secret. The rule counts characters; bcrypt reads
// bytes, so a secret longer than 72 bytes is refused here like a rule that failed.
http::Handler lock_route(std::shared_ptr<domain::BanksoalService> banks, bool lock) {
  return [banks, lock](http::Request& req, http::Response& res) {
    dto::BaksoalLockReq body;
    if (!bind_body(req, body)) {
      answer_bind_failure(res, BindFail::Bare400);
      return;
    }
    auto fm = util::ValidateCheck(body);
    if (fm.empty() && body.Secret.size() > dto::kLockSecretMaxBytes)
      fm["secret"] = {util::ValidateTranslate("max", "Secret", std::to_string(dto::kLockSecretMaxBytes))};
    if (!fm.empty()) {
      answer_validation(res, fm);
      return;
    }
    body.Id = req.param_or_empty("id");
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      if (lock)
        banks->Locked(ctx, body.Id, body.Secret);
      else
        banks->Unlocked(ctx, body.Id, body.Secret);
    } catch (...) {
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  };
}

// The data of a document import: the empty text when every table of the document stored its
// question, else the tables that did not ([{"table", "type", "reason"}]).
json::Raw skipped_tables(const std::vector<dto::SkippedTable>& skipped) {
  return json::Raw{skipped.empty() ? std::string(R"("")") : json::to_json(skipped)};
}

// The data of a copy: the empty text when every text was copied as it stood, else the texts that
// were not ([{"soal_id", "jawaban_soal_id", "text", "stored", "reason"}]).
json::Raw skipped_texts(const std::vector<dto::SkippedText>& skipped) {
  return json::Raw{skipped.empty() ? std::string(R"("")") : json::to_json(skipped)};
}

}  // namespace

void NewBanksoal(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz,
                 const config::Config& cfg) {
  auto banks = s.BanksoalService;
  if (!banks) return;  // not built in this release: no routes rather than routes that cannot answer
  const Spec deadline{};
  const Spec longDeadline{kLongTimeout};

  // 1: an empty selection is answered as null.
  r.get("/api/v1/banksoals-select", {authenticateUser},
        plain(deadline, [banks](Context& ctx, http::Request&) {
          auto list = banks->Select(ctx);
          std::optional<std::vector<dto::BanksoalShort>> out;
          if (!list.empty()) out = std::move(list);
          return out;
        }));

  // 2
  r.get("/api/v1/banksoals", {authenticateUser, authz("0010A")},
        plain(deadline, [banks](Context& ctx, http::Request& req) {
          dto::QueryBanksoal q;
          q.Paging = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.Code = req.query_or("code", "");
          q.AuthorID = req.query_or("authorId", "");
          q.MatpelID = req.query_or("matpelId", "");
          return banks->Index(ctx, q);
        }));

  // 3: the empty text when every bank of "copy_from_id" was copied, else the ones that were not.
  r.post("/api/v1/banksoals", {authenticateUser, authz("0010B")},
         json<dto::BanksoalCreateReq>(deadline, [banks](Context& ctx, dto::BanksoalCreateReq& req) {
           req.Id.clear();
           auto result = banks->Save(ctx, req);
           const bool asSent = result.NotCopied.empty() && result.Texts.empty();
           return json::Raw{asSent ? std::string(R"("")") : json::to_json(result)};
         }));

  // 4: the bank of the path; an "id" in the body is never read.
  r.put("/api/v1/banksoals/:id", {authenticateUser, authz("0010C")},
        json<dto::BanksoalCreateReq>(deadline,
                                     [banks](Context& ctx, dto::BanksoalCreateReq& body, http::Request& req) {
                                       body.Id = req.param_or_empty("id");
                                       banks->Update(ctx, body);
                                       return std::string();
                                     }));

  // 5
  r.del("/api/v1/banksoals/:id", {authenticateUser, authz("0010D")},
        by_id(deadline, [banks](Context& ctx, const std::string& id) {
          banks->Delete(ctx, id);
          return std::string();
        }));

  // 6: the empty text when every text was copied as it stood, else those that were not
  r.post("/api/v1/banksoals/:id/duplicate", {authenticateUser, authz("0010F")},
         by_id(deadline, [banks](Context& ctx, const std::string& id) { return skipped_texts(banks->Duplicate(ctx, id)); }));

  // 7, 8
  r.post("/api/v1/banksoals/:id/locked", {authenticateUser, authz("0010G")}, lock_route(banks, true));
  r.post("/api/v1/banksoals/:id/unlocked", {authenticateUser, authz("0010G")}, lock_route(banks, false));

  // 9
  r.get("/api/v1/banksoals/:id", {authenticateUser},
        plain(deadline, [banks](Context& ctx, http::Request& req) { return banks->Show(ctx, req.param_or_empty("id")); }));

  // 10
  r.get("/api/v1/banksoals/:id/preview", {authenticateUser},
        plain(deadline,
              [banks](Context& ctx, http::Request& req) { return banks->Preview(ctx, req.param_or_empty("id")); }));

  // 11: the document is read where the server streamed it (a folder of this request only), under
  // the client's file name, which chooses the reader. 11 and 12 answer the skipped tables.
  r.post("/api/v1/banksoals/:id/upload", {authenticateUser, authz("0010K")},
         upload("master", longDeadline,
                [banks](Context& ctx, const http::UploadedFile& file, http::Request& req) {
                  return skipped_tables(banks->Upload(ctx, req.param_or_empty("id"), ClientNamedPath(file)));
                }));

  // 12
  r.post("/api/v1/banksoals-insert-google", {authenticateUser, authz("0010K")},
         json<dto::BanksoalGoogleInsertReq>(longDeadline, [banks](Context& ctx, dto::BanksoalGoogleInsertReq& req) {
           return skipped_tables(banks->GoogleInsert(ctx, req.BanksoalId, req.DocId));
         }));

  // 13
  r.post("/api/v1/banksoals/:id/supports", {authenticateUser, authz("0010L")},
         json<dto::BanksoalSupportData>(
             deadline, [banks](Context& ctx, dto::BanksoalSupportData& body, http::Request& req) {
               banks->AddSupport(ctx, req.param_or_empty("id"), body);
               return std::string();
             }));

  // 14
  r.del("/api/v1/banksoals/:id/supports/:code", {authenticateUser, authz("0010M")},
        plain(deadline, [banks](Context& ctx, http::Request& req) {
          banks->DeleteSupport(ctx, req.param_or_empty("id"), req.param_or_empty("code"));
          return std::string();
        }));

  // 15
  r.get("/api/v1/banksoals/:id/backup", {authenticateUser, authz("0010N")},
        by_id(deadline, [banks](Context& ctx, const std::string& id) { return banks->Backup(ctx, id); }));

  // 16
  RestoreRoute(r, "/api/v1/banksoals-restore", {authenticateUser, authz("0010O")}, cfg,
               [banks](Context& ctx, const std::string& path) {
                 return banks->Restore(ctx, path);
               });

  // 17
  r.post("/api/v1/banksoals-paste", {authenticateUser, authz("0010B")},
         json<dto::BanksoalPasteReq>(longDeadline, [banks](Context& ctx, dto::BanksoalPasteReq& req) {
           return skipped_texts(banks->Paste(ctx, req.Id, req.Target, req.Soals));
         }));

  // 18
  r.post("/api/v1/banksoals-transfer", {authenticateUser, authz("0010C")},
         json<dto::BanksoalTransfer>(longDeadline, [banks](Context& ctx, dto::BanksoalTransfer& req) {
           banks->Transfer(ctx, req.Id, req.Target);
           return std::string();
         }));
}

}  // namespace cbt::api
