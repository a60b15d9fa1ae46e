#include <gtest/gtest.h>

#include "dto/response.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "util/validate.hpp"

namespace {

struct Sample {
  std::string Name;
  std::int32_t Count = 0;
  double Score = 0;
  cbt::NullString Note;
  std::optional<std::vector<std::string>> Tags;
};
CBT_RECORD(Sample, CBT_FIELD(Name, "name", "required"), CBT_FIELD(Count, "count", "min=2"),
           CBT_FIELD(Score, "score", ""), CBT_FIELD(Note, "note", ""), CBT_FIELD(Tags, "tags", "required,min=1"))

TEST(JsonWriter, EscapesAndNumbers) {
  using cbt::json::quote;
  EXPECT_EQ(quote("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(quote("\x01\n\"\\"), R"("\u0001\n\"\\")");
  EXPECT_EQ(quote("\xE2\x80\xA8x\xFF"), R"("\u2028x\ufffd")");
  struct Case {
    double v;
    const char* text;
  };
  for (auto c : {Case{45.5, "45.5"}, Case{120, "120"}, Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"},
                 Case{1e-7, "1e-7"}, Case{0.1 + 0.2, "0.30000000000000004"}, Case{0, "0"}}) {
    std::string out;
    cbt::json::append_double(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(FieldTable, ApiAndWholeRecordForms) {
  Sample s{"x", 3, 8.5, cbt::NullString("n"), std::nullopt};
  EXPECT_EQ(cbt::json::to_json(s),
            R"({"name":"x","count":3,"score":8.5,"note":{"String":"n","Valid":true},"tags":null})");
  EXPECT_EQ(cbt::json::to_record_json(s),
            R"({"Name":"x","Count":3,"Score":8.5,"Note":{"String":"n","Valid":true},"Tags":null})");
  Sample back;
  ASSERT_TRUE(cbt::json::from_record_json(cbt::json::to_record_json(s), back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.Note.value, "n");
}

TEST(FieldTable, BindTypeRules) {
  Sample s;
  EXPECT_TRUE(cbt::json::bind(R"({"Name":"a","name":"b","count":5,"score":1,"unknown":[1]})", s));
  EXPECT_EQ(s.Name, "b");
  EXPECT_EQ(s.Count, 5);
  for (const char* bad : {R"({"count":5.0})", R"({"count":"5"})", R"({"name":1})", R"({"count":1e2})",
                          R"({"count":99999999999})", "", "{", R"({"a":1,})", R"({} x)"}) {
    Sample t;
    EXPECT_FALSE(cbt::json::bind(bad, t)) << bad;
  }
  Sample n;
  EXPECT_TRUE(cbt::json::bind(R"({"name":null,"tags":null})", n));
  EXPECT_FALSE(n.Tags.has_value());
}

TEST(Validation, MessagesAndKeys) {
  Sample s;
  s.Count = 1;
  s.Tags = std::vector<std::string>{};
  auto m = cbt::util::ValidateCheck(s);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["name"][0], "Field Name wajib diisi");
  EXPECT_EQ(m["count"][0], "Field Count diisi minimal 2");
  EXPECT_EQ(m["tags"][0], "Field Tags diisi minimal 1");
  EXPECT_EQ(cbt::json::to_json(m),
            R"({"count":["Field Count diisi minimal 2"],"name":["Field Name wajib diisi"],"tags":["Field Tags diisi minimal 1"]})");
}

TEST(Validation, SnakeCase) {
  using cbt::util::ToSnakeCase;
  EXPECT_EQ(ToSnakeCase("KodeBanksoal"), "kode_banksoal");
  EXPECT_EQ(ToSnakeCase("NoUjian"), "no_ujian");
  EXPECT_EQ(ToSnakeCase("Id"), "id");
  EXPECT_EQ(ToSnakeCase("HTMLText"), "html_text");
  EXPECT_EQ(ToSnakeCase("TipeSoal1"), "tipe_soal1");
  EXPECT_EQ(ToSnakeCase("userID"), "user_id");
  EXPECT_EQ(ToSnakeCase("BanksoalId"), "banksoal_id");
}

TEST(Validation, Formats) {
  using namespace cbt::util;
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("123E4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid4("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid4("123e4567-e89b-42d3-c456-426614174000"));
  EXPECT_TRUE(is_email("guru@sekolah.sch.id"));
  EXPECT_FALSE(is_email("guru.sekolah"));
  EXPECT_FALSE(is_email("a@"));
}

TEST(Pagination, Arithmetic) {
  using cbt::dto::Pagination;
  using cbt::dto::PaginationReq;
  std::vector<int> rows(35);
  auto p1 = Pagination<int>::make(PaginationReq{1, 35}, 40, rows);
  EXPECT_EQ(p1.From, 1);
  EXPECT_EQ(p1.To, 35);
  EXPECT_EQ(p1.LastPage, 2);
  auto p2 = Pagination<int>::make(PaginationReq{2, 35}, 40, std::vector<int>(5));
  EXPECT_EQ(p2.From, 36);
  EXPECT_EQ(p2.To, 40);
  auto p3 = Pagination<int>::make(PaginationReq{3, 35}, 40, {});
  EXPECT_EQ(p3.From, 71);
  EXPECT_EQ(p3.To, 70);
  auto e = Pagination<int>::make(PaginationReq{1, 35}, 0, {});
  EXPECT_EQ(e.LastPage, 0);
  EXPECT_EQ(e.To, 0);
  std::string zero = "0", word = "abc", neg = "-3";
  auto q = cbt::dto::pagination_from_query(&word, &zero);
  EXPECT_EQ(q.Page, 1);
  EXPECT_EQ(q.PerPage, 35);
  q = cbt::dto::pagination_from_query(&neg, nullptr);
  EXPECT_EQ(q.Page, 1);
}

// The member taken out of a body without its tree: the last string of that name at the top level,
// as sent between its quotes, and the rest with each such string made "" for the binder; a body the
// walk cannot follow is left to the binder.
TEST(CutStringMember, TakesTheLastTopLevelStringAsSent) {
  struct Case {
    std::string body;
    bool walked;
    std::string value, rest;
  } cases[] = {
      {R"({"id":"r","base64":"data:a\/b"})", true, R"(data:a\/b)", R"({"id":"r","base64":""})"},
      {R"( { "base64" : "x\"y" , "BASE64":"z\\" } )", true, R"(z\\)", R"( { "base64" : "" , "BASE64":"" } )"},
      {R"({"x":{"base64":"in"},"l":[1,"]",{"a":"}"}],"base64":"out","n":-1.5e3,"t":true})", true, "out",
       R"({"x":{"base64":"in"},"l":[1,"]",{"a":"}"}],"base64":"","n":-1.5e3,"t":true})"},
      {R"({"base\u0036\u0034":"esc","base64":null})", true, "esc", R"({"base\u0036\u0034":"","base64":null})"},
      {R"({"base64":12})", true, "", R"({"base64":12})"},
      {R"({})", true, "", "{}"},
      {R"({"base64":"open)", false, "", ""},
      {R"(["base64","x"])", false, "", ""},
      {R"({"a" "b"})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto cut = cbt::json::cut_string_member(c.body, "base64");
    ASSERT_EQ(cut.has_value(), c.walked) << c.body;
    if (!cut) continue;
    EXPECT_EQ(cut->found, !c.value.empty()) << c.body;
    EXPECT_EQ(std::string(cut->value), c.value) << c.body;
    EXPECT_EQ(cut->rest, c.rest) << c.body;
  }
}

}  // namespace
