// AI assistance routes: the chat (a message, then its reply as server-sent events) and the four
// question generators.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/prompt.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kNoDeadline{0};
constexpr std::chrono::milliseconds kOptionTimeout{15000};
// Long enough for a provider call and the save after it: a paid answer is not thrown away.
constexpr std::chrono::milliseconds kGenerateTimeout{60000};
// The permission that also guards creating questions in a bank.
constexpr const char* kGeneratePermission = "0010H";

}  // namespace

void NewPrompt(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz, const Validator&) {
  auto service = s.PromptService;
  if (!service) return;

  // No guard: the application opens the stream as it is. The service calls the provider only for
  // a message an authenticated send stored and no stream has answered yet.
  r.get("/api/v1/prompt-receive", {}, [service](http::Request& req, http::Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    res.set_header("Transfer-Encoding", "chunked");
    res.status = 200;
    Context ctx = req.ctx;
    std::string session = req.query_or("sessionId", "");
    std::string location = req.query_or("locationId", "");
    res.stream = [service, ctx, session, location](http::ChunkSink& sink) {
      service->SendStream(ctx, sink, session, location);
    };
  });

  r.post("/api/v1/prompt", {authenticateUser},
         json<dto::PromptRequest>({kNoDeadline, BindFail::Envelope400, {}},
                                  [service](Context& ctx, dto::PromptRequest& req) { return service->Send(ctx, req); }));

  r.post("/api/v1/prompt/generate-question", {authenticateUser, authz(kGeneratePermission)},
         json<dto::GenerateSoalReq>({kGenerateTimeout, BindFail::Bare400, {}},
                                    [service](Context& ctx, dto::GenerateSoalReq& req) {
                                      service->GenerateQuestion(ctx, req);
                                      return std::string();
                                    }));

  r.post("/api/v1/prompt/generate-question-from-raw-material", {authenticateUser, authz(kGeneratePermission)},
         json<dto::GenerateRawMaterialQuestionReq>(
             {kGenerateTimeout, BindFail::Bare400, {}},
             [service](Context& ctx, dto::GenerateRawMaterialQuestionReq& req) {
               return service->GenerateRawMaterialQuestion(ctx, req);
             }));

  r.post("/api/v1/prompt/generate-option", {authenticateUser, authz(kGeneratePermission)},
         json<dto::GenerateOptionReq>({kOptionTimeout, BindFail::Bare400, {}},
                                      [service](Context& ctx, dto::GenerateOptionReq& req) {
                                        return service->GenerateOption(ctx, req);
                                      }));

  r.post("/api/v1/prompt/convert-raw-question", {authenticateUser, authz(kGeneratePermission)},
         json<dto::ConvertRawSoalReq>({kGenerateTimeout, BindFail::Bare400, {}},
                                      [service](Context& ctx, dto::ConvertRawSoalReq& req) {
                                        return service->ConvertRawQuestion(ctx, req);
                                      }));
}

}  // namespace cbt::api
