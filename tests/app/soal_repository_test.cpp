// The question repositories against the test database, with the texts encrypted at rest: the
// orders of the bank reads, the next question, the per-type count, empty pages, and that neither
// the stored form nor a changed record ever reaches a caller.
#include <gtest/gtest.h>

#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;

class SoalRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    Options o;
    o.encrypt = true;
    s = std::make_unique<SoalServer>(o);
    soals = s->repo.SoalRepository;
    rows = s->repo.JawabanSoalRepository;
  }

  domain::Soal question(const std::string& bank, int tipe, std::int64_t at, int sequence) {
    domain::Soal q;
    q.Id = util::NewUUID();
    q.BanksoalId = bank;
    q.TipeSoal = tipe;
    q.Pertanyaan = "<p>soal " + std::to_string(at) + "</p>";
    q.Sequence = sequence;
    q.CreatedAt = NullTime(Time{base + at});
    q.UpdatedAt = q.CreatedAt;
    return q;
  }
  static std::vector<std::string> ids(const std::vector<domain::Soal>& list) {
    std::vector<std::string> out;
    for (const auto& q : list) out.push_back(q.Id);
    return out;
  }

  Context bg = Context::background();
  std::int64_t base = timeutil::now_us();
  std::unique_ptr<SoalServer> s;
  std::shared_ptr<domain::SoalRepository> soals;
  std::shared_ptr<domain::JawabanSoalRepository> rows;
};

TEST_F(SoalRepositories, BankReadsOrderAndCountQuestions) {
  const std::string bank = s->bank(), otherBank = s->bank();
  // written in one statement, out of every order the reads use
  std::vector<domain::Soal> list = {question(bank, 2, 10, 1), question(bank, 1, 30, 3), question(bank, 1, 20, 2),
                                    question(otherBank, 1, 5, 0)};
  const auto sent = list;
  {
    domain::Tx tx = s->repo.DbRepository->Begin(bg);
    soals->SaveAllTx(bg, tx, list);
    tx.Commit();
  }
  EXPECT_EQ(list.front().Pertanyaan, sent.front().Pertanyaan);  // the caller's list stays plain
  EXPECT_TRUE(util::DecryptDB(s->sql("SELECT pertanyaan FROM soals WHERE id = " + sql_text(list[0].Id)), kTextKey).ok());

  const auto& a = sent[0];  // type 2, oldest
  const auto& b = sent[1];  // type 1, newest
  const auto& c = sent[2];  // type 1, middle
  EXPECT_EQ(ids(soals->FindByBanksoalId(bg, bank, 0)), (std::vector<std::string>{c.Id, b.Id, a.Id}));
  EXPECT_EQ(ids(soals->FindByBanksoalId(bg, bank, 1)), (std::vector<std::string>{a.Id, c.Id, b.Id}));
  EXPECT_EQ(soals->FindByBanksoalId(bg, bank, 2).size(), 3u);
  EXPECT_EQ(ids(soals->FindByBanksoalIdOrderByCreatedAt(bg, bank)), (std::vector<std::string>{a.Id, c.Id, b.Id}));
  EXPECT_EQ(ids(soals->FindByBanksoalIds(bg, {bank, otherBank})),
            (std::vector<std::string>{sent[3].Id, c.Id, b.Id, a.Id}));
  auto read = soals->FindByIds(bg, {b.Id, a.Id});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].Pertanyaan, a.Pertanyaan);  // plain to every reader
  EXPECT_EQ(read[0].CreatedAt, a.CreatedAt);

  domain::Soal next;
  soals->FindNextCreatedAt(bg, bank, a.CreatedAt, next);
  EXPECT_EQ(next.Id, c.Id);
  EXPECT_EQ(next.Pertanyaan, c.Pertanyaan);
  // a question created at the very same instant is not "next"
  auto twin = question(bank, 3, 20, 0);
  soals->Save(bg, twin);
  soals->FindNextCreatedAt(bg, bank, c.CreatedAt, next);
  EXPECT_EQ(next.Id, b.Id);
  soals->FindNextCreatedAt(bg, bank, b.CreatedAt, next);
  EXPECT_TRUE(next.Id.empty());

  std::map<int, int> counts;
  for (const auto& row : soals->Inputted(bg, {bank}))
    if (row.TipeSoal.valid && row.Total.valid) counts[row.TipeSoal.value] = row.Total.value;
  EXPECT_EQ(counts, (std::map<int, int>{{1, 2}, {2, 1}, {3, 1}}));

  // the manual sequence is written alone: the stored (sealed) text stays as it was
  const std::string storedText = s->sql("SELECT pertanyaan FROM soals WHERE id = " + sql_text(a.Id));
  EXPECT_TRUE(soals->UpdateSequence(bg, a.Id, 9));
  EXPECT_FALSE(soals->UpdateSequence(bg, "nope", 9));
  domain::Soal one;
  soals->FindById(bg, a.Id, one);
  EXPECT_EQ(one.Sequence, 9);
  EXPECT_EQ(one.Pertanyaan, a.Pertanyaan);
  EXPECT_EQ(s->sql("SELECT pertanyaan FROM soals WHERE id = " + sql_text(a.Id)), storedText);

  // the whole row, written under the row's lock, is sealed again; the caller's record stays plain
  {
    domain::Tx tx = s->repo.DbRepository->Begin(bg);
    soals->FindByIdForUpdateTx(bg, tx, a.Id, one);
    EXPECT_EQ(one.Pertanyaan, a.Pertanyaan);
    one.Pertanyaan = "<p>baru</p>";
    EXPECT_TRUE(soals->UpdateTx(bg, tx, one));
    EXPECT_EQ(one.Pertanyaan, "<p>baru</p>");
    domain::Soal none;
    soals->FindByIdForUpdateTx(bg, tx, "nope", none);
    EXPECT_TRUE(none.Id.empty());
    tx.Commit();
  }
  soals->FindById(bg, a.Id, one);
  EXPECT_EQ(one.Pertanyaan, "<p>baru</p>");
  EXPECT_EQ(one.Sequence, 9);
  EXPECT_TRUE(util::DecryptDB(s->sql("SELECT pertanyaan FROM soals WHERE id = " + sql_text(a.Id)), kTextKey).ok());

  soals->FindById(bg, "nope", one);
  EXPECT_TRUE(one.Id.empty());
}

TEST_F(SoalRepositories, EmptyBankPages) {
  dto::QuerySoal q;
  q.BanksoalId = s->bank();
  q.Paging.Page = 3;
  q.Paging.PerPage = 10;
  auto page = soals->Paginate(bg, q);
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.LastPage, 0);
  EXPECT_EQ(page.From, 21);
  EXPECT_EQ(page.To, 20);
  EXPECT_TRUE(page.Data.empty());
}

TEST_F(SoalRepositories, AnswerKeyRowsAreSealedButNeverHandedOutSealed) {
  const std::string soal = util::NewUUID(), other = util::NewUUID();
  auto row = [&](const std::string& soalId, std::int64_t at, NullString text) {
    domain::JawabanSoal r;
    r.Id = util::NewUUID();
    r.SoalId = soalId;
    r.TextJawaban = std::move(text);
    r.LabelMark = NullString("");
    r.CreatedAt = NullTime(Time{base + at});
    return r;
  };
  std::vector<domain::JawabanSoal> list = {row(soal, 20, NullString("<p>B</p>")), row(soal, 10, NullString("<p>A</p>")),
                                           row(soal, 30, NullString()), row(other, 5, NullString("lain"))};
  const auto sent = list;
  {
    domain::Tx tx = s->repo.DbRepository->Begin(bg);
    rows->SaveAllTx(bg, tx, list);
    tx.Commit();
  }
  EXPECT_EQ(list[0].TextJawaban, sent[0].TextJawaban);
  EXPECT_EQ(s->sql("SELECT text_jawaban IS NULL FROM jawaban_soals WHERE id = " + sql_text(sent[2].Id)), "t");
  EXPECT_TRUE(
      util::DecryptDB(s->sql("SELECT text_jawaban FROM jawaban_soals WHERE id = " + sql_text(sent[0].Id)), kTextKey).ok());

  auto read = rows->FindBySoalIds(bg, {soal});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].TextJawaban, NullString("<p>A</p>"));
  EXPECT_EQ(read[1].TextJawaban, NullString("<p>B</p>"));
  EXPECT_FALSE(read[2].TextJawaban.valid);

  // single-row writes inside a transaction keep the caller's row plain; only listed rows of the
  // question survive DeleteNotInTx, and the other question's row is untouched
  auto changed = read[1];
  changed.TextJawaban = NullString("<p>B2</p>");
  auto added = row(soal, 40, NullString("<p>C</p>"));
  {
    domain::Tx tx = s->repo.DbRepository->Begin(bg);
    EXPECT_TRUE(rows->UpdateTx(bg, tx, changed));
    auto foreign = changed;  // a row id of this question named under another question
    foreign.SoalId = other;
    EXPECT_FALSE(rows->UpdateTx(bg, tx, foreign));
    rows->SaveTx(bg, tx, added);
    rows->DeleteNotInTx(bg, tx, soal, {changed.Id, added.Id});
    EXPECT_EQ(rows->FindBySoalIdsTx(bg, tx, {soal}).size(), 2u);  // the transaction's own writes
    tx.Commit();
  }
  EXPECT_EQ(changed.TextJawaban, NullString("<p>B2</p>"));
  EXPECT_EQ(added.TextJawaban, NullString("<p>C</p>"));
  read = rows->FindBySoalIds(bg, {soal, other});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].TextJawaban, NullString("lain"));
  EXPECT_EQ(read[1].TextJawaban, NullString("<p>B2</p>"));
  EXPECT_EQ(read[2].TextJawaban, NullString("<p>C</p>"));
  domain::JawabanSoal one;
  rows->FindById(bg, added.Id, one);
  EXPECT_EQ(one.TextJawaban, NullString("<p>C</p>"));

  s->sql("DELETE FROM jawaban_soals WHERE soal_id IN (" + sql_text(soal) + ", " + sql_text(other) + ")");
}

}  // namespace
