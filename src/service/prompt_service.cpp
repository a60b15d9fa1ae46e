// The AI chat: messages stored per session, replies streamed as server-sent events.
#include "service/prompt_service.hpp"

#include <iostream>

#include "domain/errors.hpp"
#include "dto/response.hpp"
#include "repository/sessions.hpp"
#include "service/prompt_service_impl.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Prompt;
namespace ai = helper::ai;

// The system message of a new session when no "knowledge_base" tool is provisioned.
constexpr const char* kBuiltInSystemPrompt =
    "Kamu adalah asisten yang sangat membantu di dalam aplikasi Varnholt CBT. Jawablah dengan sopan dan santai, "
    "seperti rekan kerja yang akrab. Jangan menjawab apa pun di luar konteks aplikasi Varnholt CBT. Jika kamu tidak "
    "mengetahui jawabannya, sarankan pengguna untuk menghubungi tim dukungan Varnholt melalui email "
    "support@varnholt.id atau grup chat produk Varnholt agar mendapat respons yang lebih cepat.";

constexpr std::string_view kStart = "event: START\ndata: start sending the message\n\n";
constexpr std::string_view kEnd = "event: END\ndata: \n\n";

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// One MSG event: the piece's bytes in padded base64url. A client gone changes nothing: the reply
// is still read to its end and stored.
void write_piece(http::ChunkSink& out, std::string_view piece) {
  std::string ev = "event: MSG\ndata: ";
  ev += util::Base64URLEncode(piece, true);
  ev += "\n\n";
  out.write(ev);
}

// The stream as an account's session sees it: once the session ends, the client's stream ends at
// its next piece and nothing more is sent (the reply is still read to its end and stored).
class SessionSink final : public http::ChunkSink {
 public:
  SessionSink(http::ChunkSink& out, const sessions::StreamWatch& watch) : out_(out), watch_(watch) {}
  bool write(std::string_view chunk) override {
    if (!watch_.ended()) return out_.write(chunk);
    end();
    return false;
  }
  void end() override {
    if (ended_) return;
    ended_ = true;
    out_.end();
  }

 private:
  http::ChunkSink& out_;
  const sessions::StreamWatch& watch_;
  bool ended_ = false;
};

}  // namespace

promptService::promptService(const container::Repository& repo, const config::Config& cfg)
    : repoIc_(repo), conf_(cfg), client_(cfg.OpenAI.BaseURL, cfg.OpenAI.AccessKey) {}

bool promptService::gemini() const { return ai::IsGeminiModel(conf_.OpenAI.Model); }

dto::PromptResponse promptService::Send(const Context& ctx, const dto::PromptRequest& req) {
  if (!conf_.OpenAI.Active) throw domain::ErrAiNotActive;
  const auto caller = util::GetUserValueInterface(ctx);
  std::vector<Prompt> rows;
  std::string session = req.SessionId;
  if (!session.empty()) {
    for (const auto& p : repoIc_.PromptRepository->FindBySessionId(ctx, session))
      if (!p.UserId.empty() && p.UserId != caller.Id) throw domain::ErrPermission;
  } else {
    std::string system = kBuiltInSystemPrompt;
    try {
      auto tool = repoIc_.ToolRepository->FindByName(ctx, domain::kToolKnowledgeBase);
      if (!tool.Id.empty()) system = tool.Parameters;
    } catch (const std::exception&) {
      // The built-in prompt stands in for an unreadable tools table.
    }
    session = util::NewULID();
    Prompt sys;
    sys.Id = util::NewULID();
    sys.LocationId = req.LocationId;
    sys.SessionId = session;
    sys.UserId = caller.Id;
    sys.Side = domain::kSideSystem;
    sys.Content = std::move(system);
    sys.Hide = true;
    sys.CreatedAt = now();
    rows.push_back(std::move(sys));
  }
  Prompt msg;
  msg.Id = util::NewULID();
  msg.SecondaryId = NullString(req.LocationId2);
  msg.SessionId = session;
  msg.UserId = caller.Id;
  msg.Side = domain::kSideUser;
  msg.Content = req.Message;
  msg.CreatedAt = now();
  rows.push_back(msg);
  hai::Logged(ctx, "[ID:L8608YRHA2]", [&] { repoIc_.PromptRepository->SaveAll(ctx, rows); });
  return {msg.Id, session, msg.Content};
}

bool promptService::claim(const std::string& sessionId) {
  std::lock_guard<std::mutex> l(mu_);
  return inflight_.insert(sessionId).second;
}

void promptService::release(const std::string& sessionId) {
  std::lock_guard<std::mutex> l(mu_);
  inflight_.erase(sessionId);
}

void promptService::SendStream(const Context& ctx, http::ChunkSink& out, const std::string& sessionId,
                               const std::string&) {
  out.write(kStart);
  // The provider is paid per call: only a session whose last message is a user message still
  // unanswered gets one, and only one at a time. The claim comes before the read, so a stream
  // that finished (and stored its reply) before this one claimed is seen as answered.
  if (sessionId.empty() || !claim(sessionId)) {
    out.write(kEnd);
    return;
  }
  struct Release {
    promptService* s;
    const std::string& id;
    ~Release() { s->release(id); }
  } release{this, sessionId};
  std::vector<Prompt> rows;
  try {
    rows = repoIc_.PromptRepository->FindBySessionId(ctx, sessionId);
  } catch (const std::exception&) {
    return;  // the client keeps START only
  }
  if (rows.empty() || rows.back().Side != domain::kSideUser) {
    out.write(kEnd);
    return;
  }
  // The stream belongs to the account that sent the message it answers.
  const sessions::StreamWatch watch(sessions::Kind::User, rows.back().UserId);
  SessionSink gated(out, watch);
  if (gemini())
    reply_gemini(ctx, gated, sessionId, rows);
  else
    reply_openai(gated, sessionId, rows);
  gated.write(kEnd);
}

void promptService::store_reply(const std::string& sessionId, std::string content) {
  Prompt p;
  p.Id = util::NewULID();
  p.SessionId = sessionId;
  p.Side = domain::kSideAssistance;
  p.Content = std::move(content);
  p.CreatedAt = now();
  try {
    repoIc_.PromptRepository->Save(Context::background(), p);
  } catch (const std::exception& e) {
    hai::Error(Context::background(), "[ID:B42NEAW12D]", std::string("reply not stored: ") + e.what());
  }
}

void promptService::reply_openai(http::ChunkSink& out, const std::string& sessionId, const std::vector<Prompt>& rows) {
  ai::CompletionRequest req;
  req.model = conf_.OpenAI.Model;
  for (const auto& p : rows) {
    if (p.Side == domain::kSideSystem)
      req.messages.push_back({"system", p.Content});
    else if (p.Side == domain::kSideUser)
      req.messages.push_back({"user", p.Content});
    else if (p.Side == domain::kSideAssistance)
      req.messages.push_back({"assistant", p.Content});
  }
  std::string reply, refusal;
  bool inContent = false, stored = false, inRefusal = false;
  const Context bg = Context::background();
  try {
    // Its own context: neither the client leaving nor a deadline ends a paid reply (the client's
    // ceiling still does).
    bool done = client_.StreamChunks(bg, req, [&](const ai::StreamChunk& c) {
      if (!c.has_choice) return;
      if (c.content) {
        reply += *c.content;
        inContent = true;
      } else if (inContent && !stored) {
        store_reply(sessionId, reply);
        stored = true;
      }
      if (c.refusal) {
        refusal += *c.refusal;
        inRefusal = true;
      } else if (inRefusal) {
        std::cerr << "Refusal stream finished: " << refusal << std::endl;
        inRefusal = false;
        refusal.clear();
      }
      if (!c.tool_calls) write_piece(out, c.content.value_or(""));
    });
    // A stream that ended properly with its last chunk still carrying content is complete too.
    if (done && inContent && !stored) store_reply(sessionId, reply);
  } catch (const std::exception& e) {
    hai::Error(bg, "[ID:B42NEAW12D]", e.what());
  }
}

void promptService::reply_gemini(const Context& ctx, http::ChunkSink& out, const std::string& sessionId,
                                 const std::vector<Prompt>& rows) {
  const Context bg = Context::background();
  std::optional<ai::GeminiClient> client;
  try {
    client.emplace(ai::GeminiClient::FromEnvironment(ctx, conf_.OpenAI.GeminiBaseURL));
  } catch (const std::exception& e) {
    hai::Error(bg, "[ID:CKDL34]", e.what());
    return;
  }
  ai::GenerateRequest req;
  req.model = conf_.OpenAI.Model;
  for (const auto& p : rows) {
    if (p.Side == domain::kSideSystem)
      req.system_instruction = p.Content;
    else if (p.Side == domain::kSideUser)
      req.contents.push_back({"user", p.Content});
    else if (p.Side == domain::kSideAssistance)
      req.contents.push_back({"model", p.Content});
  }
  std::string text;
  try {
    text = client->Generate(bg, req);
  } catch (const std::exception& e) {
    hai::Error(bg, "[ID:NCK3L4]", e.what());
    return;
  }
  write_piece(out, text);
  store_reply(sessionId, std::move(text));
}

std::shared_ptr<domain::PromptService> NewPromptService(const container::Repository& repo, const config::Config& cfg) {
  return std::make_shared<promptService>(repo, cfg);
}

}  // namespace cbt::service
