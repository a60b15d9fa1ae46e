#pragma once
// Access to the AI providers: an OpenAI-compatible chat-completions client, built once by each
// service that talks to a provider and shared by all of its requests, and a Gemini
// generate-content client made afresh for every call. Both speak HTTP through libcurl; no curl
// header leaks out of this module.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace cbt::helper::ai {

// A failed provider call: transport, HTTP status outside 2xx, an undecodable answer. The text
// never holds the access key. A call that ran past its deadline throws domain::DeadlineExceeded.
class ProviderError : public std::runtime_error {
 public:
  explicit ProviderError(std::string text, long status = 0) : std::runtime_error(std::move(text)), status_(status) {}
  // The HTTP status of the answer, 0 when none arrived.
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// "gemini" and every name that starts with those six bytes (case counts): the Gemini path.
bool IsGeminiModel(std::string_view model);

// The limits of one call. A call without deadline still ends at `ceiling`: a provider that never
// answers must not hold a worker for ever.
struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds ceiling{10 * 60'000};
  // A stream that delivers nothing for this long is given up.
  std::chrono::seconds stream_stall{120};
  std::size_t max_answer_bytes = 16u << 20;
};

struct Message {
  std::string role;  // "system", "user" or "assistant" (Gemini: "user" or "model")
  std::string text;
};

struct CompletionRequest {
  std::string model;
  std::vector<Message> messages;
  bool json_mode = false;  // "response_format": {"type": "json_object"}
};

// The message content of the first choice; nullopt when the answer holds no choice. A choice
// whose content is absent or null gives "".
using Content = std::optional<std::string>;

// One chunk of a streamed completion, as far as the first choice goes.
struct StreamChunk {
  bool has_choice = false;
  std::optional<std::string> content;  // the content piece; nullopt when absent or null
  std::optional<std::string> refusal;  // the refusal piece; nullopt when absent or null
  bool tool_calls = false;             // the choice carries a tool-call piece
};

// The OpenAI-compatible client: base URL and key are fixed when it is built; it keeps no
// per-request state, so any number of requests use it at once.
class ChatClient {
 public:
  ChatClient(std::string base_url, std::string access_key, Limits limits = {});

  // One completion under ctx's deadline (a context without deadline: the ceiling only).
  Content Complete(const Context& ctx, const CompletionRequest& req) const;
  // The streamed form: on_piece gets each non-empty piece of the first choice's content in
  // order, until "data: [DONE]" or the end of the answer. on_piece must not throw.
  void Stream(const Context& ctx, const CompletionRequest& req,
              const std::function<void(std::string_view)>& on_piece) const;

  // Every chunk in arrival order; true when the stream ended with "data: [DONE]". on_chunk must
  // not throw.
  bool StreamChunks(const Context& ctx, const CompletionRequest& req,
                    const std::function<void(const StreamChunk&)>& on_chunk) const;

  // The request body as sent (for the callers' own logging of what was asked, never the key).
  static std::string RequestBody(const CompletionRequest& req, bool stream);

 private:
  std::string url_;
  std::string auth_header_;
  Limits limits_;
};

// A response-schema node of the Gemini request. Its properties are a struct of its own, defined
// after it, rather than pairs: a pair of a type still being defined is refused by clang.
struct Schema {
  struct Property;
  std::string type;  // "OBJECT", "ARRAY", "STRING", "NUMBER", "BOOLEAN"
  std::vector<Property> properties;
  std::vector<std::string> required;
  std::vector<std::string> ordering;
  std::shared_ptr<Schema> items;  // ARRAY
  std::string format;             // "enum" on an enumerated STRING
  std::vector<std::string> enum_values;

  static Schema Of(std::string type);
  static Schema Array(Schema item);
  static Schema Enum(std::vector<std::string> values);
  // An OBJECT whose properties are all required, in the given order.
  static Schema Object(std::vector<Property> props);
};

struct Schema::Property {
  std::string name;
  Schema schema;
};

inline Schema Schema::Of(std::string type) {
  Schema s;
  s.type = std::move(type);
  return s;
}
inline Schema Schema::Array(Schema item) {
  Schema s = Of("ARRAY");
  s.items = std::make_shared<Schema>(std::move(item));
  return s;
}
inline Schema Schema::Enum(std::vector<std::string> values) {
  Schema s = Of("STRING");
  s.format = "enum";
  s.enum_values = std::move(values);
  return s;
}

struct GenerateRequest {
  std::string model;
  std::vector<Message> contents;  // roles "user" and "model"
  std::optional<std::string> system_instruction;
  bool json = false;  // response MIME type "application/json"
  std::optional<Schema> schema;
};

// The Gemini client of one call.
class GeminiClient {
 public:
  // Reads the key from GEMINI_API_KEY; a missing or empty key fails the call (ProviderError).
  // The endpoint is the provider's base address (configurable, so tests point it at a fake).
  static GeminiClient FromEnvironment(const Context& ctx, std::string endpoint, Limits limits = {});

  // The text parts of the first candidate, joined.
  std::string Generate(const Context& ctx, const GenerateRequest& req) const;

  static std::string RequestBody(const GenerateRequest& req);

 private:
  GeminiClient(std::string endpoint, std::string key, Limits limits);
  std::string endpoint_;
  std::string key_header_;
  Limits limits_;
};

// Splits a server-sent stream into its "data:" payloads: bytes arrive in arbitrary pieces, lines
// end in LF or CRLF, other fields and comments are skipped. Exposed for its tests.
class DataLines {
 public:
  // Feeds bytes; calls on_data with each complete "data:" payload (one leading blank removed).
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data);
  // The last line when the stream ended without a line break.
  void Finish(const std::function<void(std::string_view)>& on_data);

 private:
  void Line(std::string_view line, const std::function<void(std::string_view)>& on_data);
  std::string partial_;
};

}  // namespace cbt::helper::ai
