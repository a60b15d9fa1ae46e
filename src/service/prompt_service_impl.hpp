#pragma once
// The AI service's own type, shared by the files that implement it: the chat
// (prompt_service.cpp) and the question generators with their saves (prompt_generate.cpp).
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/ai_questions.hpp"
#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/banksoal.hpp"
#include "domain/prompt.hpp"
#include "helper/ai/ai_client.hpp"

namespace cbt::service {

// The response schema of the raw-text generators, built fresh for each call.
helper::ai::Schema ConvertRawQuestionGeminiSchema();

class promptService final : public domain::PromptService {
 public:
  promptService(const container::Repository& repo, const config::Config& cfg);

  dto::PromptResponse Send(const Context& ctx, const dto::PromptRequest& req) override;
  void SendStream(const Context& ctx, http::ChunkSink& out, const std::string& sessionId,
                  const std::string& locationId) override;
  void GenerateQuestion(const Context& ctx, const dto::GenerateSoalReq& req) override;
  std::vector<dto::GenerateAiAnswerQuestion> GenerateOption(const Context& ctx,
                                                            const dto::GenerateOptionReq& req) override;
  dto::ConvertRawSoalResp GenerateRawMaterialQuestion(const Context& ctx,
                                                      const dto::GenerateRawMaterialQuestionReq& req) override;
  dto::ConvertRawSoalResp ConvertRawQuestion(const Context& ctx, const dto::ConvertRawSoalReq& req) override;

 private:
  // The replies of the chat.
  void reply_openai(http::ChunkSink& out, const std::string& sessionId, const std::vector<domain::Prompt>& rows);
  void reply_gemini(const Context& ctx, http::ChunkSink& out, const std::string& sessionId,
                    const std::vector<domain::Prompt>& rows);
  void store_reply(const std::string& sessionId, std::string content);
  // Claims the one provider call a pending session may make; false when another stream has it.
  bool claim(const std::string& sessionId);
  void release(const std::string& sessionId);

  // The bank that generated questions go into: it must exist, be the caller's to change (the
  // bank owner rule; a foreign bank reads as not found) and be unlocked.
  domain::Banksoal target_bank(const Context& ctx, const std::string& id, std::string_view readTag) const;
  bool gemini() const;

  void save_question(const Context& ctx, const std::vector<dto::GenerateAiQuestion>& qs,
                     const dto::GenerateSoalReq& req);
  void save_converted_questions(const Context& ctx, const std::string& bankId,
                                const std::vector<dto::GenerateAiQuestion>& qs);
  // Both saves: the question rows, then the key rows, in one transaction; every database
  // failure is logged under its tag and answered ErrAiServiceError.
  struct SaveTags {
    const char* begin;
    const char* soals;
    const char* keys;
    const char* commit;
  };
  void store_rows(const Context& ctx, const collection::ai::Rows& rows, const SaveTags& tags);

  // The provider's JSON root object {"questions": [...]} for the raw-text generators.
  std::vector<dto::GenerateAiQuestion> ask_questions_object(const Context& ctx, const std::string& system,
                                                            const std::string& user, const char* callTag,
                                                            const char* decodeTag, const char* clientTag);

  container::Repository repoIc_;
  config::Config conf_;
  helper::ai::ChatClient client_;
  std::mutex mu_;
  std::unordered_set<std::string> inflight_;
};

}  // namespace cbt::service
