/*
 * Runs a question through both directions of the codec. A case's JSON form is bound to a request,
 * the writer turns that into a stored question with its answer rows, and the reader turns those
 * into a request again. Each case holds the expected stored values, and where the form read back
 * is not the form sent, an edit that turns the sent form into the expected one. The same base URL
 * goes to the storage helper, the writer and the reader, since stored texts swap it for a
 * placeholder.
 */
#pragma once
// One editor form per question type (every type but 15) with the stored question and rows it
// must give, shared by the write and read codec tests. Forms carry every id, so the stored texts
// are known exactly; "<UUID>" in an expected text stands for a newly made UUID.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "collection/alpha/alpha.hpp"
#include "collection/alpha_reverse/alpha_reverse.hpp"
#include "config/config.hpp"
#include "dto/soal_request.hpp"
#include "helper/storage_helper.hpp"
#include "util/json.hpp"

namespace cbt::testing::codec {

// The forms below spell this address out inside their raw strings, so both must change together.
// Otherwise the writer would no longer find the prefix that it replaces with the placeholder.
inline const std::string kBaseUrl = "https://cbt.example.sch.id";
// Begins with a space so that it can follow the tag name directly. The JSON helper below repeats
// these classes with escaped quotes and must be kept the same.
inline const std::string kCell = R"( class="px-1 border border-gray-400")";

// One expected answer row. Types 1, 3 and 4 give a row per option, types 5 and 10 one per pair,
// type 16 one per pointer, and the remaining types with rows a single one holding the whole key.
struct StoredRow {
  // Taken from the form: the option, pair or pointer id, or answer_id for single-row types. Type
  // 10 takes it from answer_pair_ids and then answer_wd_ids, so the extra item R3 lands in row r3.
  std::string id;
  std::string text;
  // Copies is_correct for options. Rows of the other types are the key itself and are true, even
  // the type 10 row for an item without a partner.
  bool correct;
  // A letter by position for options, "A" first; empty for the other types.
  std::string label;
};

// The cases fill this by position, so field order matters: swapping two of the three adjacent
// flags would still compile and quietly change what is expected. The last field may be nullptr,
// meaning no difference, and must be tested before a call because an empty std::function throws.
struct TypeCase {
  std::string name;
  std::string form;  // request body
  // Type 16 stores a JSON object with text and image here, the others the question's HTML. Table
  // cells in it get no classes, as the type 11 case shows.
  std::string pertanyaan;
  // Set for types 2 and 3 only. The reference of type 2 keeps its full address, while the audio of
  // type 3 is cut to the path after "/wormhole/", giving "bank/a.mp3".
  std::optional<std::string> supports;
  // True unless the type has its own rule: in type 6 the part's false wins over the outer true.
  bool caseSensitive;
  // Not a plain copy of the form. Types 1 and 3 send false and expect true, types 2 and 9 send
  // true and expect false, and a form without the flag expects false.
  bool absoluteEval;
  bool paperAnswer;
  // In form order; empty for type 2, which has no key to store.
  std::vector<StoredRow> rows;
  // How the form read back differs from the form sent (besides "case_sensitive" and
  // "absolute_eval", which read back as stored).
  std::function<void(dto::CreateSoalReq&)> readBack;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TypeCase.
// Without it a failing case would be printed as raw bytes.
inline void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

// The inner text goes in as given, so a caller passes it already escaped.
inline std::string td(const std::string& inner) { return "<td" + kCell + ">" + inner + "</td>"; }
// The same inside a JSON text.
inline std::string tdJson(const std::string& inner) {
  // The raw literal keeps the backslashes, so the result holds the escape sequences themselves,
  // ready to sit between JSON quotes.
  return R"(\u003ctd class=\"px-1 border border-gray-400\"\u003e)" + inner + R"(\u003c/td\u003e)";
}

// Cell styling differs by type, which is why some cases edit the form read back. Types 1, 5 and 7
// style their cells; type 8 does not; type 10 styles the extra items but leaves the pairs alone.
// In types 11 and 12 a cell's key is row then column with the header as row 0, so the header's
// second cell is "0_1" and the first matrix cell "1_0".
inline std::vector<TypeCase> typeCases() {
  return {
      {"type1_options_lettered_in_order",
       R"({"tipe_soal":1,"absolute_eval":false,"competence_item_id":"ci-1","layout":1,"tipe_soal_1":{
           "question":"<p>Ibu kota? <img src=\"https://cbt.example.sch.id/wormhole/a/b.png\"></p>",
           "options":[{"id":"o1","is_correct":true,"literal":"Jakarta"},
                      {"id":"o2","is_correct":false,"literal":"<td>x</td>"},
                      {"id":"o3","is_correct":false,"literal":"A & B"}]}})",
       R"(<p>Ibu kota? <img src="{{.BaseURL}}/wormhole/a/b.png"></p>)", std::nullopt, true, true, false,
       {{"o1", "Jakarta", true, "A"}, {"o2", td("x"), false, "B"}, {"o3", "A &amp; B", false, "C"}},
       [](dto::CreateSoalReq& f) {
         (*f.TipeSoal1.Options)[1].Literal = td("x");
         (*f.TipeSoal1.Options)[2].Literal = "A &amp; B";
       }},
      {"type2_reference_in_supports",
       R"({"tipe_soal":2,"absolute_eval":true,"tipe_soal_2":{"question":"Jelaskan",
           "reference":"<b>ref</b> https://cbt.example.sch.id/x","paper_answer":true}})",
       "Jelaskan",
       R"({"REF_ESAY":"\u003cb\u003eref\u003c/b\u003e https://cbt.example.sch.id/x"})", true, false, true, {},
       nullptr},
      {"type3_audio_path_and_direction",
       R"({"tipe_soal":3,"absolute_eval":false,"tipe_soal_3":{"question":"Dengar","direction":"Listen <i>once</i>",
           "audio":"https://cbt.example.sch.id/wormhole/bank/a.mp3",
           "options":[{"id":"o1","is_correct":false,"literal":"x"},{"id":"o2","is_correct":true,"literal":"y"}]}})",
       "Dengar", R"({"DIRECTION_AUDIO":"Listen \u003ci\u003eonce\u003c/i\u003e","LISTENING_AUDIO":"bank/a.mp3"})",
       true, true, false, {{"o1", "x", false, "A"}, {"o2", "y", true, "B"}}, nullptr},
      {"type4_several_correct",
       R"({"tipe_soal":4,"absolute_eval":true,"tipe_soal_4":{"question":"Pilih",
           "options":[{"id":"o1","is_correct":true,"literal":"a"},{"id":"o2","is_correct":true,"literal":"b"}]}})",
       "Pilih", std::nullopt, true, true, false, {{"o1", "a", true, "A"}, {"o2", "b", true, "B"}}, nullptr},
      {"type5_pair_rows",
       R"({"tipe_soal":5,"tipe_soal_5":{"question":"Jodohkan","pairs":[
           {"id":"p1","left_id":"L1","left":"Jakarta","right_id":"R1","right":"<td>Indonesia</td>"},
           {"id":"p2","left_id":"L2","left":"Tokyo","right_id":"R2","right":"Jepang"}]}})",
       "Jodohkan", std::nullopt, true, false, false,
       {{"p1", R"([["L1","Jakarta"],["R1",")" + tdJson("Indonesia") + R"("]])", true, ""},
        {"p2", R"([["L2","Tokyo"],["R2","Jepang"]])", true, ""}},
       [](dto::CreateSoalReq& f) { (*f.Tipesoal5.Pairs)[0].Right = td("Indonesia"); }},
      {"type6_case_rule_from_part",
       R"({"tipe_soal":6,"case_sensitive":true,"absolute_eval":true,"tipe_soal_6":{"answer_id":"k6",
           "question":"Tujuh?","case_sensitive":false,"answers":["7","seven"]}})",
       "Tujuh?", std::nullopt, false, true, false, {{"k6", R"(["7","seven"])", true, ""}}, nullptr},
      {"type7_positions_as_keys",
       R"({"tipe_soal":7,"tipe_soal_7":{"answer_id":"k7","question":"Urutkan","items":[
           {"id":"I1","text":"one"},{"id":"I2","text":"two"},{"id":"I3","text":"<td>three</td>"}]}})",
       "Urutkan", std::nullopt, true, false, false,
       {{"k7",
         R"({"0":{"id":"I1","text":"one"},"1":{"id":"I2","text":"two"},"2":{"id":"I3","text":")" +
             tdJson("three") + R"("}})",
         true, ""}},
       [](dto::CreateSoalReq& f) { (*f.TipeSoal7.Items)[2].Text = td("three"); }},
      {"type8_statements_with_placeholder_only",
       R"({"tipe_soal":8,"absolute_eval":true,"tipe_soal_8":{"answer_id":"k8","question":"Benar atau salah","items":[
           {"id":"I1","right":"Y","text":"the sun is a star"},
           {"id":"I2","right":"N","text":"<td>x</td> https://cbt.example.sch.id/p.png"}]}})",
       "Benar atau salah", std::nullopt, true, true, false,
       {{"k8",
         R"([{"id":"I1","text":"the sun is a star","right":"Y"},)"
         R"({"id":"I2","text":"\u003ctd\u003ex\u003c/td\u003e {{.BaseURL}}/p.png","right":"N"}])",
         true, ""}},
       nullptr},
      {"type9_never_absolute",
       R"({"tipe_soal":9,"absolute_eval":true,"tipe_soal_9":{"answer_id":"k9","question":"Setuju?",
           "items":[{"id":"I1","text":"<b>a</b>"},{"id":"I2","text":"b"}]}})",
       "Setuju?", std::nullopt, true, false, false,
       {{"k9", R"([{"id":"I1","text":"\u003cb\u003ea\u003c/b\u003e"},{"id":"I2","text":"b"}])", true, ""}}, nullptr},
      {"type10_pairs_then_extra_items",
       R"({"tipe_soal":10,"tipe_soal_10":{"question":"Jodohkan","answer_pair_ids":["r1","r2"],"answer_wd_ids":["r3"],
           "pairs":[{"id":"r1","left_id":"L1","left":"cat","right_id":"R1","right":"<td>mammal</td>"},
                    {"id":"r2","left_id":"L2","left":"salmon","right_id":"R2","right":"fish"}],
           "codomainsNoDomains":[{"id":"R3","text":"<td>bird</td>"}]}})",
       "Jodohkan", std::nullopt, true, false, false,
       {{"r1", R"([["L1","cat"],["R1","\u003ctd\u003emammal\u003c/td\u003e"]])", true, ""},
        {"r2", R"([["L2","salmon"],["R2","fish"]])", true, ""},
        {"r3", R"([["R3",")" + tdJson("bird") + R"("]])", true, ""}},
       [](dto::CreateSoalReq& f) { (*f.TipeSoal10.WithoutDomain)[0].Text = td("bird"); }},
      {"type11_table_cells",
       R"({"tipe_soal":11,"tipe_soal_11":{"answer_id":"k11","question":"<td>q</td>",
           "header":[{"id":"C1","text":""},{"id":"C2","text":"done"}],
           "matrix":[[{"id":"C3","text":"homework"},{"id":"C4","text":"yes"}]]}})",
       "<td>q</td>", std::nullopt, true, false, false,
       {{"k11",
         R"({"x_size":2,"y_size":2,"data":{"0_0":{"id":"C1","text":"","fillable":false},)"
         R"("0_1":{"id":"C2","text":"done","fillable":false},"1_0":{"id":"C3","text":"homework","fillable":false},)"
         R"("1_1":{"id":"C4","text":"yes","fillable":true}}})",
         true, ""}},
       nullptr},
      {"type12_reads_its_own_part",
       R"({"tipe_soal":12,"absolute_eval":true,
           "tipe_soal_11":{"answer_id":"wrong","question":"wrong part","header":[{"id":"X","text":"x"}]},
           "tipe_soal_12":{"answer_id":"k12","question":"Centang",
           "header":[{"id":"C1","text":""},{"id":"C2","text":"done"}],
           "matrix":[[{"id":"C3","text":"homework"},{"id":"C4","text":"Y"}]]}})",
       "Centang", std::nullopt, true, true, false,
       {{"k12",
         R"({"x_size":2,"y_size":2,"data":{"0_0":{"id":"C1","text":"","fillable":false},)"
         R"("0_1":{"id":"C2","text":"done","fillable":false},"1_0":{"id":"C3","text":"homework","fillable":false},)"
         R"("1_1":{"id":"C4","text":"Y","fillable":true}}})",
         true, ""}},
       [](dto::CreateSoalReq& f) { f.TipeSoal11 = {}; }},
      {"type13_groups_by_position",
       R"({"tipe_soal":13,"tipe_soal_13":{"answer_id":"k13","question":"Kelompokkan",
           "header":[{"id":"h1","text":"fruit"},{"id":"h2","text":"vegetable"}],
           "matrix":[[{"id":"I1","text":"apple"},{"id":"I2","text":"mango"}],[{"id":"I3","text":"carrot"}]]}})",
       "Kelompokkan", std::nullopt, true, false, false,
       {{"k13", R"({"header":{"0":"fruit","1":"vegetable"},"groups":{"0":{"I1":"apple","I2":"mango"},"1":{"I3":"carrot"}}})",
         true, ""}},
       [](dto::CreateSoalReq& f) {
         // The stored key maps position to text only, "0" to "fruit", so h1 and h2 cannot come
         // back. Item ids survive because they are the keys inside each group.
         for (auto& h : *f.TipeSoal13.Header) h.Id.clear();  // header ids are not stored
       }},
      {"type14_places_get_new_ids",
       R"({"tipe_soal":14,"tipe_soal_14":{"answer_id":"k14","question":"Isi",
           "places":[{"id":"old1","text":"The capital is","fillable":false},{"id":"old2","text":"Jakarta","fillable":true}]}})",
       "Isi", std::nullopt, true, false, false,
       {{"k14",
         R"({"0":{"id":"<UUID>","text":"The capital is","fillable":false},"1":{"id":"<UUID>","text":"Jakarta","fillable":true}})",
         true, ""}},
       [](dto::CreateSoalReq& f) {
         // The stored places carry fresh ids instead of old1 and old2, so no fixed id can be
         // expected here.
         for (auto& p : *f.TipeSoal14.Places) p.Id.clear();  // made new on every write
       }},
      {"type16_points",
       R"({"tipe_soal":16,"absolute_eval":true,"tipe_soal_16":{"image":"https://cbt.example.sch.id/wormhole/b/img.png",
           "question":"Label <b>it</b>","pointers":[{"x":120,"y":45.5,"pair_id":"P1","id":"I1","content":"heart"},
           {"x":3,"y":4,"pair_id":"P2","id":"I2","content":"lung"}]}})",
       R"({"text":"Label \u003cb\u003eit\u003c/b\u003e","image":"{{.BaseURL}}/wormhole/b/img.png"})", std::nullopt, true,
       true, false,
       {{"I1", R"({"x":120,"y":45.5,"pair_id":"P1","id":"I1","content":"heart"})", true, ""},
        {"I2", R"({"x":3,"y":4,"pair_id":"P2","id":"I2","content":"lung"})", true, ""}},
       nullptr},
  };
}

inline std::shared_ptr<domain::StorageHelper> storageHelper() {
  // Static, so it is filled once, on the first call, and outlives every helper made from it.
  static config::Config cfg = [] {
    config::Config c;
    c.Server.ServerAssetURL = kBaseUrl;
    return c;
  }();
  return helper::NewStorageHelper(cfg);
}

// The form as the create route binds it, with the ids the service sets.
inline dto::CreateSoalReq bindForm(const std::string& body, const std::string& id = "q-1") {
  dto::CreateSoalReq req;
  // A failed bind is reported with the body but does not stop the function: gtest's fatal
  // assertions need a void return type.
  EXPECT_TRUE(json::bind(body, req)) << body;
  // Set after binding, so these ids replace any that the body brought along.
  req.Id = id;
  req.BanksoalID = "bank-1";
  return req;
}

inline collection::alpha::AlphaResult write(const dto::CreateSoalReq& req) {
  return collection::alpha::New(req, storageHelper(), kBaseUrl)->Get();
}

// Unlike the TypeCase field of the same name, which edits an expected form, this decodes the
// stored question and rows.
inline dto::CreateSoalReq readBack(const collection::alpha::AlphaResult& stored) {
  return collection::alpha_reverse::New(stored.soal, stored.jawabans, kBaseUrl)->Get();
}

// Makes texts with random ids comparable with a fixed one, as the type 14 row needs.
inline std::string maskUUIDs(const std::string& s) {
  // Matches lowercase version 4 UUIDs only: the third group starts with 4 and the fourth with 8,
  // 9, a or b. Short ids such as "k14" pass through unchanged.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(s, uuid, "<UUID>");
}

}  // namespace cbt::testing::codec
