// The AI provider clients against a scripted provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "domain/errors.hpp"
#include "fake/fake_http_server.hpp"
#include "helper/ai/ai_client.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using cbt::Context;
using cbt::helper::ai::ChatClient;
using cbt::helper::ai::CompletionRequest;
using cbt::helper::ai::DataLines;
using cbt::helper::ai::GeminiClient;
using cbt::helper::ai::GenerateRequest;
using cbt::helper::ai::Limits;
using cbt::helper::ai::ProviderError;
using cbt::helper::ai::Schema;
using cbt::testing::FakeHttpServer;
using cbt::testing::ScriptedReply;

// The user's text ends up as the second message, after the system one, so the tests read it back
// at index 1 of "messages". json_mode is off unless asked for, which lets the plain request prove
// that "response_format" is left out.
CompletionRequest Ask(std::string text, bool json_mode = false) {
  return CompletionRequest{"gpt-4o-mini", {{"system", "be brief"}, {"user", std::move(text)}}, json_mode};
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A body that doesn't
// parse is recorded as a failure and comes back as JSON null, so a later lookup by key fails
// instead of reading old data.
boost::json::value Body(const cbt::testing::RecordedRequest& r) {
  auto v = cbt::json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : boost::json::value();
}

// The match is case-sensitive and anchored at the start: "gemini" alone counts, "gemin" is one
// letter short, and "x-gemini-pro" holds the word in the wrong place.
TEST(AiProviderChoice, GeminiByExactPrefix) {
  struct Case {
    const char* model;
    bool gemini;
  } cases[] = {{"gemini", true},        {"gemini-2.5-flash", true}, {"gemin", false},
               {"Gemini-2.5-pro", false}, {"x-gemini-pro", false},    {"", false},
               {"gpt-4o-mini", false}};
  for (const auto& c : cases) EXPECT_EQ(cbt::helper::ai::IsGeminiModel(c.model), c.gemini) << c.model;
}

TEST(AiStreamLines, PiecesSplitAnywhereAndCrlf) {
  // Mixes what the line reader must tell apart: a comment and an event line that yield nothing,
  // CRLF next to bare LF, and "data:" with and without a following space. "[DONE]" is passed on
  // like other payloads, so its meaning is left to the caller.
  const std::string stream = ": comment\r\nevent: x\ndata: {\"a\":1}\r\n\r\ndata:[DONE]\n";
  // Every split point of the same bytes gives the same payloads.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh reader for each cut, since an unfinished line is carried from one Feed to the next.
    // At cut 0 and at the full size one of the two pieces is empty, which must change nothing.
    DataLines lines;
    std::vector<std::string> got;
    auto on = [&](std::string_view d) { got.emplace_back(d); };
    lines.Feed(std::string_view(stream).substr(0, cut), on);
    lines.Feed(std::string_view(stream).substr(cut), on);
    lines.Finish(on);
    ASSERT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[DONE]"})) << "cut at " << cut;
  }
  // A last line without a newline is held back, because more of it could still arrive. Finish is
  // what releases it, so a caller that skips Finish loses "tail".
  DataLines last;
  std::vector<std::string> got;
  last.Feed("data: tail", [&](std::string_view d) { got.emplace_back(d); });
  EXPECT_TRUE(got.empty());
  last.Finish([&](std::string_view d) { got.emplace_back(d); });
  EXPECT_EQ(got, std::vector<std::string>{"tail"});
}

TEST(AiChatClient, CompletionRequestAndReply) {
  FakeHttpServer fake;
  fake.reply("POST", "/v1/chat/completions", ScriptedReply{200, "application/json", cbt::testing::OpenAiCompletion("halo <b>")});
  // The base address ends in a slash on purpose: the target checked below must come out as
  // "/v1/chat/completions", with no doubled slash.
  ChatClient client(fake.base_url() + "/v1/", "sk-secret");

  auto content = client.Complete(Context::background(), Ask("apa kabar?"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "halo <b>");
  // The reply is ignored here; this call is made for its recorded request, which is read as
  // reqs[1] below.
  client.Complete(Context::background(), Ask("json please", true));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  ASSERT_TRUE(reqs[0].header("authorization"));
  EXPECT_EQ(*reqs[0].header("authorization"), "Bearer sk-secret");
  // Copied into a local object because Body returns a temporary. msgs and parts refer into this
  // copy and stay valid as long as it does.
  auto body = Body(reqs[0]).as_object();
  EXPECT_EQ(body.at("model").as_string(), "gpt-4o-mini");
  EXPECT_EQ(body.at("seed").as_int64(), 0);
  // Options that are off must be absent, not sent as false or null.
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_FALSE(body.contains("stream"));
  const auto& msgs = body.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("role").as_string(), "system");
  const auto& parts = msgs[1].at("content").as_array();  // always a list of text parts
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].at("type").as_string(), "text");
  EXPECT_EQ(parts[0].at("text").as_string(), "apa kabar?");
  EXPECT_EQ(Body(reqs[1]).at("response_format").at("type").as_string(), "json_object");
  // Only the request fields the providers are promised.
  for (const auto& kv : body) {
    // Works as an allow list, so a new field in the plain request fails here until it is added on
    // purpose.
    const std::string k(kv.key());
    EXPECT_TRUE(k == "model" || k == "messages" || k == "seed") << k;
  }
}

TEST(AiChatClient, ChoicesAbsentNullOrEmpty) {
  FakeHttpServer fake;
  std::atomic<int> n{0};
  // The bodies are served in call order: n is 0, 1, 2 for Ask "a", "b", "c". A repeated request
  // inside the client would shift the order and break the expectations below.
  fake.on("POST", "/", [&](const auto&) {
    const char* bodies[] = {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})", R"({"id":"x"})"};
    return ScriptedReply{200, "application/json", bodies[n++ % 3]};
  });
  ChatClient client(fake.base_url(), "k");
  EXPECT_FALSE(client.Complete(Context::background(), Ask("a")).has_value());
  // A choice with null content is a reply that happens to be empty, so the result holds "". An
  // empty or absent "choices" list means there is no reply, and the result holds nothing.
  EXPECT_EQ(client.Complete(Context::background(), Ask("b")), std::optional<std::string>(""));
  EXPECT_FALSE(client.Complete(Context::background(), Ask("c")).has_value());
}

// Four different ways to fail end in the same exception type: an error status, a redirect that
// isn't accepted as an answer, a dropped connection, and a 200 whose body isn't JSON. Another
// exception type would escape the catch and fail the test.
TEST(AiChatClient, FailuresAreErrorsWithoutTheKey) {
  FakeHttpServer fake;
  fake.reply("POST", "/refused", ScriptedReply{429, "application/json", R"({"error":{"message":"rate limit"}})"});
  fake.reply("POST", "/moved", ScriptedReply{302, "text/plain", ""});
  fake.reply("POST", "/reset", ScriptedReply{.reset = true});
  fake.reply("POST", "/garbage", ScriptedReply{200, "application/json", "not json"});
  for (const char* path : {"/refused", "/moved", "/reset", "/garbage"}) {
    ChatClient client(fake.base_url() + path, "sk-very-secret");
    try {
      client.Complete(Context::background(), Ask("x"));
      ADD_FAILURE() << path << " succeeded";
    } catch (const ProviderError& e) {
      // Checked for each path, because the message may be built in different places, and it must
      // not carry the key in any of them.
      EXPECT_EQ(std::string(e.what()).find("sk-very-secret"), std::string::npos) << e.what();
      // Only this path has a status and a provider message to pass on, so only here are both
      // compared.
      if (std::string(path) == "/refused") {
        EXPECT_EQ(e.status(), 429);
        EXPECT_NE(std::string(e.what()).find("rate limit"), std::string::npos);
      }
    }
  }
  // An empty base address is accepted by the constructor; the error comes with the first call.
  ChatClient nowhere("", "k");
  EXPECT_THROW(nowhere.Complete(Context::background(), Ask("x")), ProviderError);
}

TEST(AiChatClient, DeadlineAndCeiling) {
  FakeHttpServer fake;
  // The reply is held for 1500ms, longer than both the 200ms deadline and the 400ms ceiling, so
  // either limit ends the call before an answer exists.
  fake.reply("POST", "/", ScriptedReply{200, "application/json", cbt::testing::OpenAiCompletion("late"), {}, 1500ms});
  ChatClient client(fake.base_url(), "k", Limits{.ceiling = 400ms});
  auto start = std::chrono::steady_clock::now();
  // The caller's 200ms runs out before the 400ms ceiling, and the exception type tells the two
  // apart: DeadlineExceeded for the caller's own limit, ProviderError for the ceiling.
  EXPECT_THROW(client.Complete(Context::background().with_timeout(200ms), Ask("x")), cbt::domain::DeadlineExceeded);
  // One second lies between the deadline and the 1500ms reply, so passing shows that the call was
  // abandoned and didn't wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Without deadline the ceiling still ends the call, as a provider failure.
  EXPECT_THROW(client.Complete(Context::background(), Ask("x")), ProviderError);
  // With default limits the same slow reply gets through, so the failures above come from the
  // limits and not from the server.
  ChatClient patient(fake.base_url(), "k");
  EXPECT_EQ(patient.Complete(Context::background(), Ask("x")), std::optional<std::string>("late"));
}

TEST(AiChatClient, StreamPiecesInOrder) {
  FakeHttpServer fake;
  // Four pieces go in and three are expected out: the empty one must not reach the callback.
  auto chunks = cbt::testing::OpenAiStream({"Ha", "", "lo", " dunia"});
  // A usage chunk without choices, a refusal-only delta and a tool call carry no content.
  chunks.insert(chunks.begin() + 1, "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\r\n\r\n");
  // Each insert goes one place further, so the three extra events keep their written order behind
  // the first chunk. Here "content" is present but null, which must be skipped just like a missing
  // one.
  chunks.insert(chunks.begin() + 2, "data: {\"choices\":[{\"delta\":{\"refusal\":\"no\",\"content\":null}}]}\n\n");
  chunks.insert(chunks.begin() + 3,
                "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\"}}]}}]}\n\n");
  // One event split across two writes.
  std::string split = chunks.back();
  // The last chunk is the end marker. Its first three characters go out alone, so the client has
  // to join the writes before it can recognise the end.
  chunks.back() = split.substr(0, 3);
  chunks.push_back(split.substr(3));
  // Sent after the end marker, so it must not show up in the collected pieces.
  chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n");
  fake.reply("POST", "/", ScriptedReply{200, "text/event-stream", "", chunks, {}, 5ms});
  ChatClient client(fake.base_url(), "k");
  std::vector<std::string> got;
  client.Stream(Context::background(), Ask("x"), [&](std::string_view p) { got.emplace_back(p); });
  EXPECT_EQ(got, (std::vector<std::string>{"Ha", "lo", " dunia"}));
  EXPECT_EQ(Body(fake.requests().at(0)).at("stream").as_bool(), true);
  EXPECT_EQ(*fake.requests().at(0).header("accept"), "text/event-stream");
}

// A stream can fail after content has already been delivered, so callers must be ready for pieces
// followed by a ProviderError.
TEST(AiChatClient, StreamFailures) {
  FakeHttpServer fake;
  auto partial = cbt::testing::OpenAiStream({"a", "b"});
  partial.pop_back();  // no [DONE], and the connection ends inside the body
  fake.reply("POST", "/early", ScriptedReply{200, "text/event-stream", "", partial, {}, {}, false, true});
  fake.reply("POST", "/status", ScriptedReply{500, "application/json", R"({"error":{"message":"boom"}})"});
  // The status is 200 and the failure sits inside an event, so the client has to look into the
  // payload and can't rely on the status alone.
  fake.reply("POST", "/inband", ScriptedReply{200, "text/event-stream", "",
                                              {"data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}});
  std::vector<std::string> got;
  auto on = [&](std::string_view p) { got.emplace_back(p); };
  EXPECT_THROW(ChatClient(fake.base_url() + "/early", "k").Stream(Context::background(), Ask("x"), on), ProviderError);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));  // what came before the end is delivered
  // The same vector serves all three calls. Without this, the pieces "a" and "b" from the first
  // would make the emptiness check below fail.
  got.clear();
  try {
    ChatClient(fake.base_url() + "/status", "k").Stream(Context::background(), Ask("x"), on);
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_TRUE(got.empty());  // an error body is never taken for content
  EXPECT_THROW(ChatClient(fake.base_url() + "/inband", "k").Stream(Context::background(), Ask("x"), on), ProviderError);
}

TEST(AiChatClient, OneClientManyRequestsAtOnce) {
  FakeHttpServer fake;
  // Echoes the user's text back, so each reply belongs to one request and a mix-up between threads
  // becomes visible. The 20ms delay makes the calls overlap.
  fake.on("POST", "/", [](const cbt::testing::RecordedRequest& r) {
    auto v = cbt::json::parse(r.body);
    std::string text(v->at("messages").as_array().at(1).at("content").as_array().at(0).at("text").as_string());
    return ScriptedReply{200, "application/json", cbt::testing::OpenAiCompletion("re:" + text), {}, 20ms};
  });
  // One const client is shared by all the threads, so Complete must keep no state of a single call
  // in it.
  const ChatClient client(fake.base_url(), "k");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // An absent reply compares unequal to the text and isn't counted. Failures are counted here
      // and checked after the join, which also makes the final read of ok complete.
      if (client.Complete(Context::background(), Ask(std::to_string(i))) == "re:" + std::to_string(i)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(AiGeminiClient, RequestAndReply) {
  FakeHttpServer fake;
  // The model name is part of the path. The reply text comes in two parts, "{\"a\":" and "1}",
  // which Generate must join without a separator to give {"a":1}.
  fake.reply("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
             ScriptedReply{200, "application/json",
                           R"({"candidates":[{"content":{"role":"model","parts":[{"text":"{\"a\":"},{"text":"1}"}]}}]})"});
  ::setenv("GEMINI_API_KEY", "g-key", 1);
  // The key is read from the environment here, so the variable has to be set first.
  auto client = GeminiClient::FromEnvironment(Context::background(), fake.base_url());
  GenerateRequest req;
  req.model = "gemini-2.5-flash";
  req.contents = {{"user", "hai"}, {"model", "halo"}, {"user", "soal?"}};
  req.system_instruction = "kamu guru";
  req.json = true;
  // Used as the item type of "opsi" below, so the nested schema must be written out in full inside
  // the array.
  Schema opt = Schema::Object({{"text", Schema::Of("STRING")}, {"benar", Schema::Of("BOOLEAN")}});
  req.schema = Schema::Object({{"tipe", Schema::Enum({"1", "2"})}, {"opsi", Schema::Array(opt)}});
  EXPECT_EQ(client.Generate(Context::background(), req), "{\"a\":1}");

  auto r = fake.requests().at(0);
  EXPECT_EQ(*r.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(r.target.find("key="), std::string::npos);  // the key never travels in the address
  auto body = Body(r);
  EXPECT_EQ(body.at("contents").as_array().at(1).at("role").as_string(), "model");
  EXPECT_EQ(body.at("systemInstruction").at("parts").as_array().at(0).at("text").as_string(), "kamu guru");
  const auto& cfg = body.at("generationConfig");
  EXPECT_EQ(cfg.at("responseMimeType").as_string(), "application/json");
  const auto& schema = cfg.at("responseSchema");
  EXPECT_EQ(schema.at("type").as_string(), "OBJECT");
  // The order follows the declaration in Schema::Object, so swapping "tipe" and "opsi" there
  // changes what is sent.
  EXPECT_EQ(schema.at("propertyOrdering"), *cbt::json::parse(R"(["tipe","opsi"])"));
  EXPECT_EQ(schema.at("properties").at("tipe").at("enum"), *cbt::json::parse(R"(["1","2"])"));
  // Each property declared in the object is listed as required, without being marked one by one.
  EXPECT_EQ(schema.at("properties").at("opsi").at("items").at("required"), *cbt::json::parse(R"(["text","benar"])"));

  // No candidate: an empty reply. No key: the client cannot be made.
  fake.reply("POST", "/v1beta/models/gemini:generateContent", ScriptedReply{200, "application/json", R"({"candidates":[]})"});
  req.model = "gemini";
  // Differs from ChatClient, where an empty "choices" list gives no value: here a missing
  // candidate gives an empty string, so callers must test for emptiness.
  EXPECT_EQ(client.Generate(Context::background(), req), "");
  ::unsetenv("GEMINI_API_KEY");
  EXPECT_THROW(GeminiClient::FromEnvironment(Context::background(), fake.base_url()), ProviderError);
}

}  // namespace
