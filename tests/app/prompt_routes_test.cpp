// The AI chat and generator routes over the real server layer, services and test database, with
// a scripted provider on 127.0.0.1: stored messages, the streamed reply event by event, a client
// leaving mid-stream, one provider call per pending message, and the generators' bank checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/registrars.hpp"
#include "app/soal_test_fixture.hpp"
#include "fake/fake_http_server.hpp"
#include "repository/prompt_repository.hpp"
#include "service/prompt_service.hpp"
#include "support/http_client.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;
using namespace std::chrono_literals;
using cbt::testing::FakeHttpServer;
using cbt::testing::ScriptedReply;

// The delta goes in as raw JSON, so the caller must pass a complete object. The "data: " prefix
// and the closing blank line make the result one whole server-sent event, ready to stand as one
// piece of a scripted reply.
std::string chunk_json(const std::string& delta) {
  return "data: {\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta + "}]}\n\n";
}

// "Halo" as a provider streams it: an empty first piece, "Ha", "lo", a last chunk without content.
std::vector<std::string> halo_stream() {
  // These five pieces become six events for the client: START, an empty MSG, "Ha", "lo", another
  // empty MSG for the chunk without content, and END. The closing [DONE] gives no MSG of its own.
  return {chunk_json(R"({"role":"assistant","content":""})"), chunk_json(R"({"content":"Ha"})"),
          chunk_json(R"({"content":"lo"})"),
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", "data: [DONE]\n\n"};
}

// Each test calls start() itself, because the model is chosen there, and scripts the fake provider
// before it opens a stream. Sessions listed in sessions_ are deleted at the end, so a test that
// posts a message without send() has to add its session id by hand.
class PromptRoutes : public ::testing::Test {
 protected:
  // Skipping here, not in start(), skips the test body too.
  void SetUp() override { CBT_REQUIRE_DB(); }
  // Both provider addresses lead to the same fake, and the model name decides which is used: the
  // default model arrives at /v1/chat/completions, a gemini model below /v1beta/models/. The
  // settings and the two repositories are filled in before the prompt service is built from them,
  // and the routes are registered last.
  void start(const std::string& model = "gpt-4o-mini") {
    Options o;
    // The hook works on the srv it is handed, since the member s is assigned only after the
    // server's constructor has returned.
    o.before_start = [this, model](SoalServer& srv) {
      srv.cfg.OpenAI.Active = true;
      srv.cfg.OpenAI.Model = model;
      srv.cfg.OpenAI.BaseURL = fake.base_url() + "/v1/";
      srv.cfg.OpenAI.AccessKey = "sk-test";
      srv.cfg.OpenAI.GeminiBaseURL = fake.base_url();
      srv.repo.PromptRepository = repository::NewPromptRepository(srv.db);
      srv.repo.ToolRepository = repository::NewToolRepository(srv.db, kTextKey);
      srv.svc.PromptService = service::NewPromptService(srv.repo, srv.cfg);
      api::NewPrompt(srv.server.router(), srv.svc, srv.guards.AuthenticateUser, srv.guards.AuthorizationCheck,
                     api::Validator{});
    };
    ::setenv("GEMINI_API_KEY", "g-test", 1);
    // GEMINI_API_KEY is already in the environment when the server is built. It belongs to the
    // process, so it stays set for the tests that follow.
    s = std::make_unique<SoalServer>(o);
    // Both teachers hold the same role, so when one is refused the other's session or bank,
    // ownership is the cause and not a missing permission.
    teacher = s->admin(s->role({"0010H"}));
    other = s->admin(s->role({"0010H"}));
  }
  // GoogleTest runs this after a skipped SetUp too, when no server was ever made.
  void TearDown() override {
    if (!s) return;
    for (const auto& id : sessions_) s->sql("DELETE FROM prompts WHERE session_id = " + sql_text(id));
  }

  // Sends a chat message; answers the session id.
  std::string send(const SoalServer::Admin& a, const std::string& message, const std::string& session = "") {
    // Message and session are pasted into the JSON unescaped, so they must hold no quotes or
    // backslashes. An empty session id starts a new session; a known one continues it.
    auto r = s->as(a, "POST", "/api/v1/prompt",
                   R"({"location_id":"loc","message":")" + message + R"(","session_id":")" + session + R"("})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return "";
    auto id = authtest::field_text(data_of(*r), "session_id");
    // A session continued by a second send is listed twice, which only makes the second DELETE
    // match nothing.
    sessions_.push_back(id);
    return id;
  }
  // The events of one stream request, as their chunks.
  std::vector<std::string> stream(const std::string& session) {
    // Returns once the reply has ended, so it cannot tell when a piece arrived. Tests compare the
    // chunks as events, which holds only while the server writes each event as an HTTP chunk of
    // its own.
    auto r = s->call("GET", "/api/v1/prompt-receive?sessionId=" + session, {{"Accept-Encoding", "gzip"}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->chunks : std::vector<std::string>{};
  }
  std::string rows(const std::string& session) {
    // Gives one "side:content" line per message in the order of their ids. The system row is left
    // out, so an answered session reads as a user line followed by an assistance line.
    return s->sql("SELECT side || ':' || content FROM prompts WHERE session_id = " + sql_text(session) +
                  " AND side <> 'system' ORDER BY id");
  }
  // Counts every request the fake has recorded, on any path, since the start or the last
  // clear_requests().
  std::size_t provider_calls() { return fake.requests().size(); }
  // The provider streams "Halo" for every completion, a piece every `gap`.
  void script_halo(std::chrono::milliseconds gap) {
    ScriptedReply rep;
    rep.content_type = "text/event-stream";
    rep.chunks = halo_stream();
    rep.chunk_delay = gap;
    fake.reply("POST", "/v1/chat/completions", rep);
  }

  // Declared before the server, so it is destroyed after it: the provider is still there while the
  // server shuts down.
  FakeHttpServer fake;
  std::unique_ptr<SoalServer> s;
  SoalServer::Admin teacher, other;
  std::vector<std::string> sessions_;
};

const std::string kStart = "event: START\ndata: start sending the message\n\n";
const std::string kEnd = "event: END\ndata: \n\n";
// The text of a piece travels as base64, so a line break in a reply cannot end the data line
// early. "Ha" is sent as SGE=, "lo" as bG8=, and an empty piece as an empty data line.
std::string msg(const std::string& b64) { return "event: MSG\ndata: " + b64 + "\n\n"; }

TEST_F(PromptRoutes, SendStoresSystemThenUserAndRefusesForeignSession) {
  start();
  // The unknown field "extra" must be ignored, not refused.
  auto r = s->as(teacher, "POST", "/api/v1/prompt", R"({"location_id":"L1","message":"halo","extra":1})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  const auto session = authtest::field_text(data_of(*r), "session_id");
  sessions_.push_back(session);
  EXPECT_EQ(session.size(), 26u);
  EXPECT_EQ(authtest::field_text(data_of(*r), "message"), "halo");
  // The user row reads "user|||false": its location is empty and its secondary_id is an empty
  // string, where the system row has NULL. Only the system row is hidden.
  EXPECT_EQ(s->sql("SELECT side || '|' || location_id || '|' || COALESCE(secondary_id, 'NULL') || '|' || hide FROM "
                   "prompts WHERE session_id = " + sql_text(session) + " ORDER BY id"),
            "system|L1|NULL|true\nuser||" "|false");
  // A session's second message adds one row, not two, since the system prompt is stored only when
  // the session begins: 2 + 1 = 3.
  send(teacher, "lagi", session);
  EXPECT_EQ(s->sql("SELECT count(*) FROM prompts WHERE session_id = " + sql_text(session)), "3");

  auto foreign = s->as(other, "POST", "/api/v1/prompt", R"({"message":"x","session_id":")" + session + R"("})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 500);
  EXPECT_EQ(message_of(*foreign), "Anda tidak diperbolehkan untuk melakukan aksi ini");
  auto bad = s->as(teacher, "POST", "/api/v1/prompt", R"({"message":1})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(code_of(*bad), "01");
  EXPECT_EQ(s->call("POST", "/api/v1/prompt", {{"Content-Type", "application/json"}}, "{}")->status, 401);
  // Sending only stores the message; the provider is first called when the reply is requested.
  EXPECT_EQ(provider_calls(), 0u);
}

TEST_F(PromptRoutes, StreamSendsEachPieceAtOnceUncompressedAndStoresTheReply) {
  start();
  script_halo(300ms);
  const auto session = send(teacher, "sapa aku");

  // A client of its own reads chunk by chunk, because stream() hands over the events only after
  // the last one and would lose their times.
  cbt::testing::HttpClient c("127.0.0.1", s->port);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("GET /api/v1/prompt-receive?sessionId=" + session +
                         " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
  // The request offered gzip, yet the stream must stay plain.
  EXPECT_EQ(head->header("Content-Encoding"), nullptr);
  std::vector<std::string> events;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (;;) {
    auto ch = c.read_chunk();
    ASSERT_TRUE(ch);
    // An empty chunk is the end mark of a chunked body, not an event.
    if (ch->empty()) break;
    events.push_back(*ch);
    at.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_EQ(events, (std::vector<std::string>{kStart, msg(""), msg("SGE="), msg("bG8="), msg(""), kEnd}));
  // Each piece reached the client when the provider sent it, not at the end.
  ASSERT_EQ(at.size(), 6u);
  // at[1] is the first empty MSG and at[3] is "lo", two gaps of 300 ms apart, so about 600 ms. The
  // bound of 400 ms leaves room for jitter, while a reply held back to its end would show almost
  // no distance.
  EXPECT_GT(at[3] - at[1], 400ms);
  EXPECT_EQ(rows(session), "user:sapa aku\nassistance:Halo");

  auto body = cbt::json::parse(fake.requests().at(0).body);
  ASSERT_TRUE(body);
  // The stored system prompt and the user's message.
  EXPECT_EQ(body->at("messages").as_array().size(), 2u);
  EXPECT_TRUE(body->at("stream").as_bool());
}

TEST_F(PromptRoutes, ClientLeavingMidStreamStillStoresTheReply) {
  start();
  script_halo(200ms);
  const auto session = send(teacher, "pergi");
  {
    cbt::testing::HttpClient c("127.0.0.1", s->port);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_raw("GET /api/v1/prompt-receive?sessionId=" + session + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_head());
    ASSERT_TRUE(c.read_chunk());  // START, then gone
  }
  // The reply is finished without a client to wait on, so the table is polled for up to 5 s. The
  // scripted reply itself takes about 0.8 s, four gaps of 200 ms.
  for (int i = 0; i < 50 && rows(session).find("assistance") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rows(session), "user:pergi\nassistance:Halo");
}

// A sign-out of the message's owner ends his open stream at its next piece, without the end
// event; the reply is still read to its end and stored.
TEST_F(PromptRoutes, ASignOutEndsTheOwnersOpenStream) {
  start();
  script_halo(1500ms);
  const auto session = send(teacher, "keluar");
  cbt::testing::HttpClient c("127.0.0.1", s->port);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("GET /api/v1/prompt-receive?sessionId=" + session + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read_head());
  ASSERT_EQ(c.read_chunk(), kStart);
  ASSERT_EQ(c.read_chunk(), msg(""));  // the provider's first, empty piece comes at once
  auto out = s->as(teacher, "GET", "/api/v1/token/revoke", "");
  ASSERT_TRUE(out && out->status == 200) << (out ? out->body : "no answer");
  std::vector<std::string> after;
  bool last_chunk = false;  // the body ended as a finished reply does
  // read_chunk() gives nothing once the connection is cut, but an empty chunk when the body is
  // properly finished. Telling the two apart shows that the stream was broken off.
  while (auto chunk = c.read_chunk()) {
    if (chunk->empty()) {
      last_chunk = true;
      break;
    }
    after.push_back(*chunk);
  }
  EXPECT_FALSE(last_chunk) << "the stream ran on to the reply's end";
  // The provider's later pieces come 1.5 s apart: the sign-out lands before the next, which then
  // ends the stream instead of being sent.
  EXPECT_TRUE(after.empty()) << after.size() << " events after the sign-out";
  // Waits up to 10 s here, because the provider needs about 6 s for its pieces, four gaps of 1.5
  // s.
  for (int i = 0; i < 100 && rows(session).find("assistance") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rows(session), "user:keluar\nassistance:Halo");
}

TEST_F(PromptRoutes, OneProviderCallPerPendingMessage) {
  start();
  // The gaps keep the first reply open for about 0.6 s, long enough for the second request to
  // arrive while it is still running.
  script_halo(150ms);
  const auto session = send(teacher, "sekali saja");

  std::vector<std::string> a, b;
  std::thread t1([&] { a = stream(session); });
  std::thread t2([&] { b = stream(session); });
  t1.join();
  t2.join();
  EXPECT_EQ(provider_calls(), 1u);
  // One of the two got the reply, the other START and END only.
  EXPECT_EQ(std::min(a.size(), b.size()), 2u);
  // Six events are START, four MSG and END.
  EXPECT_EQ(std::max(a.size(), b.size()), 6u);
  // Answered now, and an unknown session: no further call.
  EXPECT_EQ(stream(session), (std::vector<std::string>{kStart, kEnd}));
  EXPECT_EQ(stream("01UNKNOWNSESSION0000000000"), (std::vector<std::string>{kStart, kEnd}));
  // An empty session id is answered like an unknown one: status 200 with START and END, not an
  // error.
  EXPECT_EQ(stream(""), (std::vector<std::string>{kStart, kEnd}));
  EXPECT_EQ(provider_calls(), 1u);
  EXPECT_EQ(rows(session), "user:sekali saja\nassistance:Halo");
}

TEST_F(PromptRoutes, ProviderFailureEndsTheStreamAndLeavesTheMessagePending) {
  start();
  ScriptedReply broken;
  broken.content_type = "text/event-stream";
  broken.chunks = {chunk_json(R"({"content":"Ha"})")};
  // The provider breaks off after "Ha", with neither a finishing chunk nor [DONE].
  broken.end_early = true;
  fake.reply("POST", "/v1/chat/completions", broken);
  const auto session = send(teacher, "putus");
  EXPECT_EQ(stream(session), (std::vector<std::string>{kStart, msg("SGE="), kEnd}));
  // The client has already seen "Ha", but the partial reply is not stored. Without an assistance
  // row the message still counts as unanswered.
  EXPECT_EQ(rows(session), "user:putus");
}

TEST_F(PromptRoutes, GeminiReplyIsOneEvent) {
  start("gemini-2.5-flash");
  fake.reply("POST", "/v1beta/models/", ScriptedReply{200, "application/json", cbt::testing::GeminiAnswer("Halo")});
  const auto session = send(teacher, "hai");
  // The whole "Halo" comes in one MSG, without the empty pieces around it that the streamed
  // provider gives.
  EXPECT_EQ(stream(session), (std::vector<std::string>{kStart, msg("SGFsbw=="), kEnd}));
  EXPECT_EQ(rows(session), "user:hai\nassistance:Halo");
  auto body = cbt::json::parse(fake.requests().at(0).body);
  ASSERT_TRUE(body);
  // Either spelling of the key is accepted; what matters is that the system prompt travels in its
  // own field.
  EXPECT_TRUE(body->as_object().contains("systemInstruction") || body->as_object().contains("system_instruction"))
      << fake.requests().at(0).body;
}

// The generators.

TEST_F(PromptRoutes, TopicQuestionsStoredEscapedIntoOwnBankOnly) {
  start();
  fake.reply("POST", "/v1/chat/completions",
             ScriptedReply{200, "application/json",
                           cbt::testing::OpenAiCompletion(
                               R"([{"question":"<script>x</script>","answers":[{"text":"A","is_true":false},{"text":"B","is_true":true}]}])")});
  const auto mine = s->bank();
  // The bank must belong to the teacher before he may generate into it.
  s->sql("UPDATE banksoals SET author = " + sql_text(teacher.id) + " WHERE id = " + sql_text(mine) + " RETURNING id");
  const auto body = [](const std::string& bank) {
    return R"({"question_type":"Pilihan ganda","topic":"Cahaya","level":"mudah","total":"5 soal 5 opsi","banksoal_id":")" +
           bank + R"("})";
  };
  auto r = s->as(teacher, "POST", "/api/v1/prompt/generate-question", body(mine));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_EQ(r->body.find("\"data\":\"\"") != std::string::npos, true) << r->body;
  // "Pilihan ganda" is stored as type 1, and the markup in the provider's question is escaped
  // before it reaches the table.
  EXPECT_EQ(s->sql("SELECT tipe_soal || '|' || pertanyaan FROM soals WHERE banksoal_id = " + sql_text(mine)),
            "1|&lt;script&gt;x&lt;/script&gt;");
  // Each answer reads as label, text and correctness run together: "AAfalse" is label A, text "A",
  // false. The provider sends no labels, so A and B come from the order of the answers.
  EXPECT_EQ(s->sql("SELECT string_agg(label_mark || text_jawaban || correct, ',' ORDER BY label_mark) FROM "
                   "jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = " + sql_text(mine) + ")"),
            "AAfalse,BBtrue");
  // Element 1 is the user's message, after the system prompt. It must carry the requested total in
  // the teacher's own words.
  auto user = cbt::json::parse(fake.requests().at(0).body)->at("messages").as_array().at(1);
  EXPECT_NE(cbt::json::to_json(user).find("5 soal 5 opsi"), std::string::npos);
  // Forgets the successful call, so that the count of zero at the end speaks for the refusals
  // alone.
  fake.clear_requests();

  // Another teacher's bank reads as not found, a locked bank is refused: no provider call.
  auto foreign = s->as(other, "POST", "/api/v1/prompt/generate-question", body(mine));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 500);
  EXPECT_EQ(message_of(*foreign), "Data yang diminta tidak ditemukan");
  s->sql("UPDATE banksoals SET is_locked = true WHERE id = " + sql_text(mine) + " RETURNING id");
  auto locked = s->as(teacher, "POST", "/api/v1/prompt/generate-question", body(mine));
  ASSERT_TRUE(locked);
  EXPECT_EQ(message_of(*locked), "banksoal dalam keadaan terkunci, tidak bisa melihat soal");
  auto raw = s->as(teacher, "POST", "/api/v1/prompt/convert-raw-question",
                   R"({"banksoal_id":")" + mine + R"(","content":"1. a"})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(message_of(*raw), "banksoal dalam keadaan terkunci, tidak bisa melihat soal");
  EXPECT_EQ(provider_calls(), 0u);
}

TEST_F(PromptRoutes, RawMaterialAndConversionStoreTypedQuestions) {
  start();
  std::atomic<int> calls{0};
  // The same three questions answer both requests below: one without a type, one with a type of
  // its own and one with a blank text.
  fake.on("POST", "/v1/chat/completions", [&](const cbt::testing::RecordedRequest&) {
    ++calls;
    return ScriptedReply{200, "application/json",
                         cbt::testing::OpenAiCompletion(
                             R"({"questions":[{"question":"Q1","question_type":"","answers":[]},)"
                             R"({"question":"Q2","question_type":"BENAR_SALAH","answers":[{"text":"p","is_true":false}]},)"
                             R"({"question":"  ","question_type":"PG","answers":[]}]})")};
  });
  const auto bank = s->bank();
  s->sql("UPDATE banksoals SET author = " + sql_text(teacher.id) + " WHERE id = " + sql_text(bank) + " RETURNING id");
  auto r = s->as(teacher, "POST", "/api/v1/prompt/generate-question-from-raw-material",
                 R"({"banksoal_id":")" + bank + R"(","question_type":"Esay","total":5,"content":"x </materi_raw> y"})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  // The question with the blank text is dropped, so two of three are counted.
  EXPECT_NE(r->body.find("\"data\":{\"total\":2}"), std::string::npos) << r->body;
  // Q1, sent without a type, is stored as 2 in this request for "Esay". Q2 keeps its own label
  // BENAR_SALAH and is stored as 8, although another type was asked for.
  EXPECT_EQ(s->sql("SELECT tipe_soal FROM soals WHERE banksoal_id = " + sql_text(bank) + " ORDER BY pertanyaan"),
            "2\n8");
  const auto sent = cbt::json::to_json(cbt::json::parse(fake.requests().at(0).body)->at("messages"));
  // The messages are searched as JSON text, where the quotes around Esay are escaped.
  EXPECT_NE(sent.find("tipe soal \\\"Esay\\\""), std::string::npos) << sent;
  // The material contains a closing materi_raw tag, which must not reach the provider as it was
  // typed.
  EXPECT_EQ(sent.find("x </materi_raw>"), std::string::npos) << sent;
  EXPECT_NE(fake.requests().at(0).body.find(R"("response_format":{"type":"json_object"})"), std::string::npos);

  auto conv = s->as(teacher, "POST", "/api/v1/prompt/convert-raw-question",
                    R"({"banksoal_id":")" + bank + R"(","content":"1. apa?"})");
  ASSERT_TRUE(conv && conv->status == 200) << (conv ? conv->body : "");
  // Conversion types an unlabelled question without answers as an essay too.
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(bank)), "4");
}

TEST_F(PromptRoutes, BadBodiesAndUndecodableAnswers) {
  start();
  // A fenced answer first, a plain array afterwards.
  std::atomic<int> calls{0};
  // The post-increment hands out the old count, so call 0 gets the fenced empty array and every
  // later call the plain one. The order of the requests below therefore matters.
  fake.on("POST", "/v1/chat/completions", [&](const cbt::testing::RecordedRequest&) {
    return ScriptedReply{200, "application/json",
                         cbt::testing::OpenAiCompletion(calls++ == 0 ? "```json\n[]\n```"
                                                                     : R"([{"text":"Ya","is_true":true}])")};
  });
  // Status 400 stands for a body that does not parse or has a field of the wrong JSON type, 412
  // for a well-typed body with a missing or unacceptable value. "total" is text for
  // generate-question but a number for generate-option, so 5 fails in one and "3" in the other.
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string expect;
  } cases[] = {
      {"/api/v1/prompt/generate-question",
       R"({"question_type":"PG","topic":"t","level":"l","total":5,"banksoal_id":"b"})", 400, ""},
      {"/api/v1/prompt/generate-question", R"({"question_type":"PG","topic":"t","total":"5","banksoal_id":"b"})",
       412, "level"},
      {"/api/v1/prompt/generate-option", R"({"question":"q","total":0})", 412, "total"},
      {"/api/v1/prompt/generate-option", R"({"question":"q","total":"3"})", 400, ""},
      {"/api/v1/prompt/generate-option", R"({"question":"q","total":3})", 500, "oops terjadi kesalahan [AI:]"},
      {"/api/v1/prompt/convert-raw-question", "{", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = s->as(teacher, "POST", c.path, c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << " " << r->body;
    if (c.status == 400) {
      EXPECT_EQ(r->body, "Bad Request");
    }
    if (c.status == 412) {
      EXPECT_EQ(code_of(*r), "12");
      EXPECT_NE(r->body.find(c.expect), std::string::npos) << r->body;
    }
    if (c.status == 500) {
      EXPECT_EQ(message_of(*r), c.expect);
    }
  }
  auto none = s->call("POST", "/api/v1/prompt/generate-option", {{"Content-Type", "application/json"}},
                      R"({"question":"q","total":3})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // Of all the requests so far only the one answered with 500 reached the provider; the refused
  // bodies and the unsigned request cost no call.
  EXPECT_EQ(calls.load(), 1);
  // The same body that ended in 500 now succeeds, as the provider's second answer can be decoded.
  auto ok = s->as(teacher, "POST", "/api/v1/prompt/generate-option", R"({"question":"q","total":3})");
  ASSERT_TRUE(ok && ok->status == 200);
  EXPECT_NE(ok->body.find(R"("data":[{"text":"Ya","is_true":true}])"), std::string::npos) << ok->body;
}

}  // namespace

namespace {

using namespace cbt;
using namespace cbt::soaltest;

TEST(ToolRepository, FirstByIdDecryptedNullsKept) {
  CBT_REQUIRE_DB();
  component::Db db(component::Pool::open(dbtest::pool_opts(1, 2)));
  auto repo = repository::NewToolRepository(db, kTextKey);
  const std::string name = dbtest::uniq("tool");
  // b sorts after a but is inserted first, so finding a shows that the id decides and not the
  // order of insertion.
  const std::string a = dbtest::uniq("A"), b = "Z" + a;
  auto sealed = [](const std::string& t) { return sql_text(util::EncryptDB(t, kTextKey)); };
  auto run = [&](const std::string& q) { db.on(Context::background()).exec(component::sql(q)); };
  // Row b has plain parameters and a NULL description; row a has both encrypted and a plain
  // script. Together they show that encrypted values are opened, plain ones come back unchanged
  // and NULL stays NULL.
  run("INSERT INTO tools (id, location, type, name, description, parameters, required, script) VALUES (" +
      sql_text(b) + ", 'loc', 'function', " + sql_text(name) + ", NULL, 'plain later', NULL, NULL), (" + sql_text(a) +
      ", 'loc', 'function', " + sql_text(name) + ", " + sealed("desc") + ", " + sealed("Kamu asisten sekolah") +
      ", NULL, 'plain script')");
  auto t = repo->FindByName(Context::background(), name);
  EXPECT_EQ(t.Id, a);
  EXPECT_EQ(t.Parameters, "Kamu asisten sekolah");
  EXPECT_EQ(t.Description, NullString("desc"));
  EXPECT_FALSE(t.Required.valid);
  EXPECT_EQ(t.Script, NullString("plain script"));
  // An unknown name gives a tool with an empty id, not an exception.
  EXPECT_TRUE(repo->FindByName(Context::background(), name + "-none").Id.empty());
  auto all = repo->FindByLocation(Context::background(), "loc");
  std::vector<std::string> ids;
  // Other rows may share the location "loc", so only those with this test's unique name are
  // compared.
  for (const auto& x : all)
    if (x.Name == name) ids.push_back(x.Id + ":" + x.Parameters);
  EXPECT_EQ(ids, (std::vector<std::string>{a + ":Kamu asisten sekolah", b + ":plain later"}));
  run("DELETE FROM tools WHERE name = " + sql_text(name));
}

}  // namespace
