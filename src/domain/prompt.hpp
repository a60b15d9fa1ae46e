#pragma once
// The AI assistant: chat messages ("prompts"), the provisioned assistant texts ("tools") and the
// service that chats and drafts questions into banks.
#include <optional>
#include <string>
#include <vector>

#include "dto/prompt_dto.hpp"
#include "http/types.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// The stored words of Prompt::Side.
inline constexpr const char* kSideSystem = "system";
inline constexpr const char* kSideUser = "user";
inline constexpr const char* kSideAssistance = "assistance";  // the assistant's replies

// One chat message: a row of "prompts".
struct Prompt {
  std::string Id;           // ULID: ids of one process sort in creation order
  std::string LocationId;   // system message: the client's "location_id"; "" elsewhere
  NullString SecondaryId;   // user message: the client's "location_id2" (never NULL); NULL elsewhere
  std::string SessionId;    // ULID of the session
  std::string UserId;       // the administrator (system and user messages); "" on replies
  std::string Side;         // kSideSystem, kSideUser or kSideAssistance
  std::string Content;
  bool Hide = false;        // true on the system message
  NullTime CreatedAt;
};
CBT_RECORD(Prompt,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(LocationId, "location_id", ""),
  CBT_FIELD(SecondaryId, "secondary_id", ""),
  CBT_FIELD(SessionId, "session_id", ""),
  CBT_FIELD(UserId, "user_id", ""),
  CBT_FIELD(Side, "side", ""),
  CBT_FIELD(Content, "content", ""),
  CBT_FIELD(Hide, "hide", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

// A provisioned assistant text: a row of "tools". The four texts after Name are stored with the
// database-text encryption; the repository hands them out decrypted.
struct Tool {
  std::string Id;
  std::string Location;
  std::string Type;
  std::string Name;  // "knowledge_base": the chat's system prompt is its Parameters
  NullString Description;
  std::string Parameters;
  NullString Required;
  NullString Script;
};
CBT_RECORD(Tool,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Location, "location", ""),
  CBT_FIELD(Type, "type", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Description, "description", ""),
  CBT_FIELD(Parameters, "parameters", ""),
  CBT_FIELD(Required, "required", ""),
  CBT_FIELD(Script, "script", ""))

inline constexpr const char* kToolKnowledgeBase = "knowledge_base";

class PromptRepository {
 public:
  virtual ~PromptRepository() = default;
  virtual void Save(const Context& ctx, const Prompt& p) = 0;
  // All rows in one INSERT.
  virtual void SaveAll(const Context& ctx, const std::vector<Prompt>& rows) = 0;
  // The session's rows in id order.
  virtual std::vector<Prompt> FindBySessionId(const Context& ctx, const std::string& sessionId) = 0;
  virtual std::vector<Prompt> FindByUserId(const Context& ctx, const std::string& userId,
                                           const std::string& locationId) = 0;
  virtual std::vector<Prompt> FindByUserIdAndSessionId(const Context& ctx, const std::string& userId,
                                                       const std::string& sessionId) = 0;
};

class ToolRepository {
 public:
  virtual ~ToolRepository() = default;
  // Rows of that location by id, decrypted.
  virtual std::vector<Tool> FindByLocation(const Context& ctx, const std::string& location) = 0;
  // The first row of that name by id, decrypted; a zero record (empty Id) when none.
  virtual Tool FindByName(const Context& ctx, const std::string& name) = 0;
};

class PromptService {
 public:
  virtual ~PromptService() = default;
  // Stores the caller's message (and a new session's hidden system message).
  virtual dto::PromptResponse Send(const Context& ctx, const dto::PromptRequest& req) = 0;
  // Writes the server-sent events of the reply to a pending message of the session.
  virtual void SendStream(const Context& ctx, http::ChunkSink& out, const std::string& sessionId,
                          const std::string& locationId) = 0;
  virtual void GenerateQuestion(const Context& ctx, const dto::GenerateSoalReq& req) = 0;
  virtual std::vector<dto::GenerateAiAnswerQuestion> GenerateOption(const Context& ctx,
                                                                    const dto::GenerateOptionReq& req) = 0;
  virtual dto::ConvertRawSoalResp GenerateRawMaterialQuestion(const Context& ctx,
                                                              const dto::GenerateRawMaterialQuestionReq& req) = 0;
  virtual dto::ConvertRawSoalResp ConvertRawQuestion(const Context& ctx, const dto::ConvertRawSoalReq& req) = 0;
};

}  // namespace cbt::domain
