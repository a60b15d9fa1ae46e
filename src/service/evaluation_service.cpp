// Hand correction: the queue, a page of answers, hand points, the AI's opinion and scanned papers.
#include "service/evaluation_service.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "collection/collection.hpp"
#include "collection/correction/correction.hpp"
#include "collection/jawaban_soal.hpp"
#include "domain/banksoal.hpp"
#include "domain/cache.hpp"
#include "domain/check_answer.hpp"
#include "domain/competence.hpp"
#include "domain/errors.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/matpel.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "domain/user.hpp"
#include "dto/delta_dto.hpp"
#include "helper/ai/ai_client.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

namespace ai = helper::ai;
namespace ts = domain::tipe_soal;
using domain::JawabanPeserta;

// How long a crop cached by StorePaper stays open to StorePaperCode: 86400 seconds, one day.
constexpr std::chrono::seconds kCropLifetime{86400};
// Thrown by StorePaperCode both when the cache lookup fails and when the cached entry has no ';'
// in it, so the caller uploads the paper again in either case.
constexpr const char* kErrCropExpired =
    "batas waktu pengecekan telah berakhir, lakukan upload ulang untuk code yang belum dicek";
constexpr const char* kErrCodeNotFound =
    "kode yang anda kirimkan tidak ditemukan, pastikan paper merupakan ujian yang sedang dikoreksi";
constexpr const char* kErrCodeAmbiguous =
    "kode yang anda kirimkan dimiliki lebih dari satu jawaban, hubungi administrator";
constexpr const char* kErrNotEssay = "kode yang anda kirimkan bukan milik jawaban esai yang dapat dilampiri scan";

// The scale asked for is the one Store works in, where a point from 0 to 1 is multiplied by the
// question's weight. The field names penjelasan and nilai_akhir are the ones decode_opinion reads,
// so prompt, schema and decoder have to change together.
constexpr const char* kAiCheckSystem =
    "Kamu adalah seorang korektor jawaban yang terpercaya. Tugasmu adalah menentukan nilai jawaban siswa dalam skala "
    "0 sampai 1, boleh berupa pecahan, beserta penjelasannya. Balas hanya dalam format JSON dengan field penjelasan "
    "(string) dan nilai_akhir (number), kirim JSON-nya saja tanpa code format.";
constexpr const char* kAiCheckGeminiAsk =
    "Berikan penilaian dalam skala 0 sampai 1, boleh berupa pecahan, beserta penjelasannya, untuk jawaban siswa "
    "berikut.";

std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }
NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// Both AI paths build the student part of the prompt here, so the two kinds of model see question
// and answer in the same layout.
std::string question_and_answer(const std::string& question, const std::string& answer) {
  return "Soal: " + question + " \n Jawaban siswa: " + answer;
}

// The supports of a question as texts; NULL or undecodable: none.
std::map<std::string, std::string> supports_of(const domain::Soal& s) {
  // Values that are not strings are dropped one by one; the rest of the object is still used. Kept
  // text passes through sanitize_utf8, as it ends up in the JSON reply.
  std::map<std::string, std::string> out;
  if (!s.Supports.valid) return out;
  auto v = json::parse(s.Supports.value);
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->as_object())
    if (m.value().is_string()) out.emplace(std::string(m.key()), json::sanitize_utf8(m.value().as_string()));
  return out;
}

// The essay answer as stored; nullopt when the text is not an essay answer.
std::optional<dto::FillEsayStudent> essay_of(const NullString& jawab) {
  // The text has to parse as a JSON object before it is bound, so plain text, an array or a number
  // is turned away first.
  if (!jawab.valid) return std::nullopt;
  auto v = json::parse(jawab.value);
  if (!v || !v->is_object()) return std::nullopt;
  dto::FillEsayStudent e;
  if (!json::bind(jawab.value, e)) return std::nullopt;
  // An answer stored without an image list gets an empty one here. Answers and StorePaperCode
  // dereference Images without testing it, so an essay returned from this function must hold a
  // list.
  if (!e.Images) e.Images.emplace();
  return e;
}

// A type-9 question's statements as one object, statement id -> text.
std::string statements_of(const domain::JawabanSoal& key) {
  // When an id occurs twice the later text wins: statements 1 "a", 2 "b", 1 "c" become 1 "c", 2
  // "b". A list that cannot be bound gives an empty object, not an error.
  std::map<std::string, std::string> out;
  std::vector<dto::IdTextData> list;
  if (json::bind(text_of(key.TextJawaban), list))
    for (auto& st : list) out.insert_or_assign(st.Id, st.Text);
  return json::to_json(out);
}

// Index lists the banks with answers waiting, Answers pages through them and Store books a point.
// AiCheck only adds an opinion beside the answer. StorePaper and StorePaperCode work as a pair:
// the first leaves each crop in the cache under a new id, the second trades that id and a paper
// code for a picture attached to an essay answer. Apart from the cached crops, the object keeps no
// state between calls. Index filters by may_correct row by row; the other methods go through
// require_corrector before they hand out or change anything.
class evaluationService final : public domain::EvaluationService {
 public:
  evaluationService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg,
                    reader::pictures::PaperScanLimits limits)
      : repoIc_(repo),
        storage_(helper.StorageHelper),
        cnf_(cfg),
        limits_(limits),
        aiClient_(cfg.OpenAI.BaseURL, cfg.OpenAI.AccessKey) {}

  // Joins three reads in memory: the waiting totals per bank, the banks themselves and their
  // subjects. The order of the result is that of the totals query.
  std::vector<dto::BanksoalCorrection> Index(const Context& ctx, std::int64_t tipeSoal) override {
    const auto user = util::GetUserValueInterface(ctx);
    if (user.Id.empty()) throw domain::ErrSesiInvalid;
    const auto rows = hai::Logged(ctx, "[ID:201221-2-557023]", [&] {
      return repoIc_.JawabanPesertaRepository->SelectBanksoalIdNotChecked(ctx, {tipeSoal});
    });
    // Leaves before the bank lookup, which would otherwise be asked for an empty list of ids.
    std::vector<dto::BanksoalCorrection> out;
    if (rows.empty()) return out;
    const auto bankIds = collection::Collection(rows).GetUniqueString([](const auto& r) { return r.BanksoalId; });
    const auto banks = collection::Collection(hai::Logged(ctx, "[ID:201221-3-557023]", [&] {
                         return repoIc_.BanksoalRepository->FindByIds(ctx, bankIds);
                       })).WithKeyString([](const auto& b) { return b.Id; });
    std::vector<std::string> matpelIds;
    for (const auto& [id, b] : banks)
      if (b.MatpelId.valid && !b.MatpelId.value.empty()) matpelIds.push_back(b.MatpelId.value);
    std::unordered_map<std::string, domain::Matpel> matpels;
    // No bank names a subject: nothing to look up (an empty id list would be refused).
    if (!matpelIds.empty())
      matpels = collection::Collection(hai::Logged(ctx, "[ID:201113-1-191123]", [&] {
                  return repoIc_.MatpelRepository->FindByIds(ctx, matpelIds);
                })).WithKeyString([](const auto& m) { return m.Id; });
    // A row is dropped without an error when its bank or subject is not found, or when the caller
    // may not correct that subject. One stale row therefore does not spoil the list for the
    // others.
    for (const auto& row : rows) {
      auto b = banks.find(row.BanksoalId);
      if (b == banks.end()) continue;
      auto m = matpels.find(text_of(b->second.MatpelId));
      if (m == matpels.end()) continue;
      if (!may_correct(user, m->second)) continue;
      out.push_back({row.BanksoalId, b->second.KodeBanksoal, row.Total});
    }
    return out;
  }

  // Questions and keys for the whole page are fetched in one query each and joined in memory, so
  // the number of queries does not grow with the page size.
  dto::Pagination<dto::EvaluationAnswer> Answers(const Context& ctx, const dto::QueryAnswer& q) override {
    require_corrector(ctx, load_bank(ctx, q.BkId, "[ID:201221-4-557023]"));
    const auto page = hai::Logged(ctx, "[ID:201221-4-557023]",
                                  [&] { return repoIc_.JawabanPesertaRepository->SelectNotChecked(ctx, q); });
    // The page numbers are carried over before the empty test, so a page without rows still
    // reports them.
    auto out = dto::Pagination<dto::EvaluationAnswer>::numbers_of(page);
    if (page.Data.empty()) return out;
    const auto ids = collection::Collection(page.Data).GetUniqueString([](const auto& r) { return r.SoalId; });
    const auto soals = collection::Collection(hai::Logged(ctx, "[ID:201221-5-557023]", [&] {
                         return repoIc_.SoalRepository->FindByIds(ctx, ids);
                       })).WithKeyString([](const auto& s) { return s.Id; });
    const auto keys = collection::Collection(hai::Logged(ctx, "[ID:201221-6-557023]", [&] {
                        return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, ids);
                      })).GroupKeyString(collection::jawaban_soal::GetSoalId);
    // Used when a row's question is not found, so the row is still listed, with an empty question
    // text. It is static because the loop binds a reference to it.
    static const domain::Soal kNoSoal;
    for (const auto& row : page.Data) {
      auto s = soals.find(row.SoalId);
      const domain::Soal& soal = s == soals.end() ? kNoSoal : s->second;
      const auto supports = supports_of(soal);
      auto ref = supports.find(std::string(domain::kSupportRefEsay));
      // Markup is stripped for the comparison only; the corrector receives the reference as
      // stored.
      const std::string plainRef = ref == supports.end() ? "" : collection::correction::StripMarkup(ref->second);

      dto::EvaluationAnswer a;
      a.Id = row.Id;
      a.Pertanyaan = soal.Pertanyaan;
      a.Reference = ref == supports.end() ? "" : ref->second;
      a.PaperAnswer = soal.PaperAnswer;
      a.PaperCode = text_of(row.PaperCode);
      a.AiOpinion = text_of(row.AiOpinion);
      if (soal.TipeSoal == ts::Esay) {
        // An answer that does not read as an essay is shown as an empty one. The fallback also
        // carries an image list, which the loop below dereferences.
        auto essay = essay_of(row.Jawab).value_or(dto::FillEsayStudent{"", std::vector<dto::IdTextData>{}});
        if (!plainRef.empty()) {
          const auto typed = util::TrimSpace(essay.Text);
          // Similar is set only when both a reference and typed text exist. An answer made of
          // pictures alone keeps the default, because there is no text to compare.
          if (!typed.empty()) a.Similar = collection::correction::Similarity(plainRef, typed) * 100;
        }
        // Stored paths become URLs in this local copy only; the answer in the database keeps its
        // paths.
        for (auto& img : *essay.Images) img.Text = storage_->GetAssetURL(img.Text);
        a.Jawab = json::to_json(essay);
      } else {
        a.Jawab = text_of(row.Jawab);
      }
      if (soal.TipeSoal == ts::SetujuTidak) {
        // For this type the reference comes from the answer key, replacing any essay support set
        // above. Only the first key row is used, and without one the earlier value stays.
        if (auto k = keys.find(soal.Id); k != keys.end() && !k->second.empty()) a.Reference = statements_of(k->second.front());
      }
      out.Data.push_back(std::move(a));
    }
    return out;
  }

  // Works in two stages. Everything that can refuse the request or settle the weight is read
  // first, without locks; then a short transaction reads answer and result again under locks, adds
  // the point and writes the result, the answer and a log entry. The point is a share of the
  // weight: 0.5 on a question of weight 4 books 2.
  void Store(const Context& ctx, const dto::EvaluationReq& req) override {
    JawabanPeserta row;
    hai::Logged(ctx, "[ID:201221-1-567023]", [&] { repoIc_.JawabanPesertaRepository->FindById(ctx, req.Id, row); });
    domain::Banksoal bank;
    // For an unknown id both row and bank stay empty, and the checks below refuse the request, at
    // the latest the one on bank.Id.
    if (!row.Id.empty()) {
      bank = load_bank(ctx, row.BanksoalId, "[ID:201221-1-577023]");
      require_corrector(ctx, bank);
    }
    // An early way out that saves the remaining reads. It does not settle the matter, since
    // another corrector may finish in between; the test on the locked row does.
    if (row.Checked) refuse(ctx, "[ID:201221-2-567023]", domain::ErrAnswerAlreadyCorrect);

    domain::SiswaUjian su;
    hai::Logged(ctx, "[ID:201221-3-567023]", [&] {
      repoIc_.SiswaUjianRepository->FindByPesertaIdAndBanksoalIdAndJadwalId(ctx, row.PesertaId, row.BanksoalId,
                                                                            row.JadwalId, su);
    });
    if (su.Id.empty()) refuse(ctx, "[ID:201221-4-567023]", domain::ErrUjianInvalid);
    domain::HasilUjian found;
    hai::Logged(ctx, "[ID:201221-5-567023]", [&] { repoIc_.HasilUjianRepository->FindByUjianId(ctx, su.Id, found); });
    if (found.Id.empty()) refuse(ctx, "[ID:201221-6-567023]", domain::ErrUjianNotFound);
    if (bank.Id.empty()) refuse(ctx, "[ID:201221-2-577023]", domain::ErrBanksoalNotFound);
    domain::Soal soal;
    hai::Logged(ctx, "[ID:201221-3-577023]", [&] { repoIc_.SoalRepository->FindById(ctx, row.SoalId, soal); });
    if (soal.Id.empty()) refuse(ctx, "[ID:201221-4-577023]", domain::ErrSoalNotFound);

    domain::CompetenceItem item;
    // The item is looked up only when the weight depends on it. Otherwise an empty item goes to
    // HandWeight, so UsesCompetence and HandWeight have to agree on when the item counts.
    if (collection::correction::UsesCompetence(bank, soal)) {
      item = hai::Logged(ctx, "[ID:201221-5-577023]", [&] {
        return repoIc_.CompetenceRepository->FindItemById(ctx, soal.CompetenceItemId.value);
      });
      if (item.Id.empty()) refuse(ctx, "[ID:201221-6-577023]", domain::ErrValidation);
    }
    const double weight = collection::correction::HandWeight(bank, soal, &item);
    // Full marks rest on an exact comparison, which works because a point of 1 times the weight is
    // the weight itself. With weight 4, point 1 gives 4 and counts as full, while 0.75 gives 3 and
    // does not.
    const double awarded = req.Point * weight;
    // A weight of 0 earns nothing, so it is never a full point.
    const bool full = weight > 0 && awarded == weight;

    // The three writes below share this transaction and take effect together at Commit. A refusal
    // in between throws before Commit is reached.
    auto tx = hai::Logged(ctx, "[ID:201221-1-587023]", [&] { return repoIc_.DbRepository->Begin(ctx); });
    // Read again under locks: the row first, then the result, so two points for one answer can
    // never both pass the checked test, and points for answers of one attempt add up.
    JawabanPeserta locked;
    hai::Logged(ctx, "[ID:201221-3-587023]",
                [&] { repoIc_.JawabanPesertaRepository->FindByIdForUpdateTx(ctx, tx, row.Id, locked); });
    if (locked.Id.empty()) refuse(ctx, "[ID:201221-4-567023]", domain::ErrUjianInvalid);
    if (locked.Checked) refuse(ctx, "[ID:201221-2-567023]", domain::ErrAnswerAlreadyCorrect);
    // The totals must grow from this locked copy and not from `found`, which was read before the
    // lock and may lack points booked since.
    domain::HasilUjian h;
    hai::Logged(ctx, "[ID:201221-2-587023]",
                [&] { repoIc_.HasilUjianRepository->FindByUjianIdForUpdateTx(ctx, tx, su.Id, h); });
    if (h.Id.empty()) refuse(ctx, "[ID:201221-6-567023]", domain::ErrUjianNotFound);

    const auto at = now();
    // The manual total grows for every question type; the counters per type below exist for essay
    // and agree-or-not answers only.
    h.CheckPointManual += awarded;
    if (soal.TipeSoal == ts::Esay || soal.TipeSoal == ts::SetujuTidak) {
      // The entry holds pointers to members, so the same lines update the point and correct fields
      // that belong to the question's type. It is dereferenced untested, so both types named in
      // the condition need an entry in that table.
      const auto* c = domain::HasilUjianCountersOf(soal.TipeSoal);
      h.*(c->Point) += awarded;
      if (full) h.*(c->Correct) += 1;
      if (full) locked.Iscorrect = true;
    }
    // Computed after the manual total has grown, from automatic and manual points together; any
    // earlier and the score would miss this point.
    h.CheckPoint = domain::HasilUjianScore(h.CheckPointAuto + h.CheckPointManual, h.CheckPointMax);
    h.UpdatedAt = at;
    hai::Logged(ctx, "[ID:201221-2-587023]", [&] { repoIc_.HasilUjianRepository->UpdateTx(ctx, tx, h); });

    // Changes go into the locked copy, not the row read at the start, so an AI opinion saved in
    // the meantime is not overwritten by an older value.
    locked.Checked = true;
    locked.Point = awarded;
    locked.UpdatedAt = at;
    hai::Logged(ctx, "[ID:201221-3-587023]", [&] { repoIc_.JawabanPesertaRepository->UpdateTx(ctx, tx, locked); });

    domain::CheckAnswer log;
    log.Id = util::NewUUID();
    log.BanksoalId = locked.BanksoalId;
    log.PesertaId = locked.PesertaId;
    log.JadwalId = locked.JadwalId;
    log.JawabId = locked.Id;
    log.CorrectedBy = util::GetUserValueInterface(ctx).Id;
    log.Point = awarded;
    // Taken from the locked row, so the log keeps the opinion that stood when the point was given.
    log.AiOpinion = locked.AiOpinion;
    log.CreatedAt = at;
    log.UpdatedAt = at;
    hai::Logged(ctx, "[ID:201221-4-587023]", [&] { repoIc_.CheckAnswerRepository->SaveTx(ctx, tx, log); });
    tx.Commit();
  }

  dto::EvaluationAiRes AiCheck(const Context& ctx, const std::string& id) override {
    // With the AI switched off the caller gets an empty result, not an error, and nothing is read.
    if (!cnf_.OpenAI.Active) return {};
    JawabanPeserta row;
    hai::Logged(ctx, "[ID:1725384373]", [&] { repoIc_.JawabanPesertaRepository->FindById(ctx, id, row); });
    if (row.Id.empty()) refuse(ctx, "[ID:1725384699]", domain::ErrDataNotFound);
    require_corrector(ctx, load_bank(ctx, row.BanksoalId, "[ID:1725384373]"));
    if (row.Checked) refuse(ctx, "[ID:1725384379]", domain::ErrAnswerAlreadyCorrect);
    domain::Soal soal;
    hai::Logged(ctx, "[ID:1725384511]", [&] { repoIc_.SoalRepository->FindById(ctx, row.SoalId, soal); });
    if (soal.Id.empty()) refuse(ctx, "[ID:1725384692]", domain::ErrDataNotFound);

    dto::EvaluationAiPrompt opinion;
    const std::string answer = text_of(row.Jawab);
    // The model name alone picks the client. On either path a failed call is refused as data not
    // found, whereas a reply that cannot be read still counts as success, with an empty opinion
    // and point 0.
    if (ai::IsGeminiModel(cnf_.OpenAI.Model)) {
      if (!ai_check_gemini(ctx, soal.Pertanyaan, answer, opinion)) refuse(ctx, "[ID:NKDL234]", domain::ErrDataNotFound);
    } else if (!ai_check_openai(ctx, soal.Pertanyaan, answer, opinion)) {
      refuse(ctx, "[ID:NCKL23K23]", domain::ErrDataNotFound);
    }
    // An empty opinion is not written, so an unreadable reply cannot wipe out one saved earlier.
    if (!opinion.Penjelasan.empty()) {
      // Only the opinion is written: a point stored meanwhile stays as it is. A failure (a reply
      // that came after the route's deadline, say) leaves the answer as it was.
      try {
        repoIc_.JawabanPesertaRepository->UpdateAiOpinion(ctx, row.Id, opinion.Penjelasan, Time{timeutil::now_us()});
      } catch (const std::exception& e) {
        hai::Warn(ctx, std::string("[ID:1725384800] ai opinion not kept: ") + e.what());
      }
    }
    return {row.Id, opinion.Penjelasan, opinion.NilaiAkhir};
  }

  // Returns an id and picture URL per crop. The scan's own path is not returned; it waits in the
  // cache until StorePaperCode is called with that id.
  std::vector<dto::EvaluationPaperCrop> StorePaper(const Context& ctx, const std::string& banksoalId,
                                                   const std::string& zipPath) override {
    require_corrector(ctx, load_bank(ctx, banksoalId, "[ID:492Z1XKLBY]"));
    const auto scans = reader::pictures::StorePaperScans(ctx, zipPath, cnf_.Storage.Path, limits_);
    std::vector<dto::EvaluationPaperCrop> out;
    for (const auto& s : scans) {
      if (s.crop_path.empty()) continue;
      dto::EvaluationPaperCrop c{util::NewUUID(), storage_->GetAssetURL(s.crop_path)};
      // The entry is the bank id, a ';' and the scan path, for example "b1;scans/p1.png".
      // StorePaperCode cuts at the first ';', so a path may contain one but a bank id must not.
      repoIc_.CacheGeneralRepository->Set(c.Id, banksoalId + ";" + s.scan_path, kCropLifetime);
      out.push_back(std::move(c));
    }
    return out;
  }

  // Finds the one answer in the crop's bank that carries the code and appends the scan to its
  // pictures. The answer is not marked as checked; giving the point remains a separate step
  // through Store.
  void StorePaperCode(const Context& ctx, const std::string& cropId, const std::string& code) override {
    std::string value;
    try {
      value = repoIc_.CacheGeneralRepository->Get(cropId);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:GJHUY]", e.what());
      throw domain::Failure(kErrCropExpired);
    }
    const auto cut = value.find(';');
    if (cut == std::string::npos) {
      hai::Error(ctx, "[ID:GJHUY]", "crop entry without a scan");
      throw domain::Failure(kErrCropExpired);
    }
    const std::string bankId = value.substr(0, cut);
    const std::string scanPath = value.substr(cut + 1);
    // The right to correct is tested again, against the bank named in the cache entry, since
    // knowing a crop id does not show that this caller uploaded it.
    require_corrector(ctx, load_bank(ctx, bankId, "[ID:DPUQ9]"));

    auto tx = hai::Logged(ctx, "[ID:WXV8A]", [&] { return repoIc_.DbRepository->Begin(ctx); });
    std::vector<JawabanPeserta> rows;
    try {
      // The lock is held until the commit because the stored answer is read, extended and written
      // back whole. Without it, two scans attached at once could each start from the same list and
      // one picture would be lost.
      rows = repoIc_.JawabanPesertaRepository->FindByBanksoalAndPaperCodeForUpdateTx(ctx, tx, bankId, code);
    } catch (const domain::DeadlineExceeded&) {
      // This handler has to stand before the general one, which would report a passed deadline as
      // an unknown code.
      throw;
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:DPUQ9]", e.what());  // a failed lookup counts as no row
    }
    if (rows.empty()) {
      hai::Warn(ctx, "[ID:DPUQ9] tidak ditemukan code: " + code);
      throw domain::Failure(kErrCodeNotFound);
    }
    // Codes are unique among a bank's uncorrected rows; rows that share one cannot be told apart
    // by a scan.
    if (rows.size() > 1) {
      hai::Warn(ctx, "[ID:DPUQ9] code held by several answers: " + code);
      throw domain::Failure(kErrCodeAmbiguous);
    }
    JawabanPeserta& row = rows.front();
    domain::Soal soal;
    hai::Logged(ctx, "[ID:WXV8A]", [&] { repoIc_.SoalRepository->FindById(ctx, row.SoalId, soal); });
    auto essay = essay_of(row.Jawab);
    // Only an essay answer takes a scan, and only one whose stored form reads: anything else would
    // be overwritten by an essay answer holding nothing but the picture.
    if (soal.TipeSoal != ts::Esay || !essay) {
      hai::Warn(ctx, "[ID:DPUQ9] code of an answer that takes no scan: " + code);
      throw domain::Failure(kErrNotEssay);
    }
    // What is stored is the path, not a URL; Answers turns it into a URL each time the answer is
    // shown.
    essay->Images->push_back({util::NewULID(), scanPath});
    row.Jawab = NullString(json::to_json(*essay));
    row.UpdatedAt = now();
    hai::Logged(ctx, "[ID:WXV8A]", [&] { repoIc_.JawabanPesertaRepository->UpdateTx(ctx, tx, row); });
    hai::Logged(ctx, "[ID:WXV8A]", [&] { tx.Commit(); });
  }

 private:
  // Being noreturn, it lets callers treat the tested condition as settled on the next line. The
  // error is thrown by its declared type, so a class derived from DomainError would lose its own
  // part here.
  [[noreturn]] static void refuse(const Context& ctx, std::string_view tag, const domain::DomainError& err) {
    hai::Error(ctx, tag, "");
    throw err;
  }

  domain::Banksoal load_bank(const Context& ctx, const std::string& id, std::string_view tag) {
    return hai::Logged(ctx, tag, [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  }

  // Head masters pass for any subject; everyone else must be named in the subject's list of
  // correctors. The test for an empty id comes first, so a request without a user never reaches
  // the list.
  static bool may_correct(const dto::UserData& user, const domain::Matpel& m) {
    if (user.Id.empty()) return false;
    if (user.Role == domain::kRoleHeadMaster) return true;
    const auto ids = domain::ParseIdList(m.Correctors);
    return std::find(ids.begin(), ids.end(), user.Id) != ids.end();
  }

  // The caller corrects the bank's subject or is a head master; a bank without a subject is left
  // to head masters.
  void require_corrector(const Context& ctx, const domain::Banksoal& bank) {
    // Head masters return before the bank is looked at, even when it was not found. Passing this
    // check therefore does not prove that the bank exists, which is why Store tests bank.Id
    // itself.
    const auto user = util::GetUserValueInterface(ctx);
    if (!user.Id.empty() && user.Role == domain::kRoleHeadMaster) return;
    domain::Matpel m;
    if (!bank.Id.empty() && bank.MatpelId.valid && !bank.MatpelId.value.empty())
      m = hai::Logged(ctx, "[ID:201113-1-191123]",
                      [&] { return repoIc_.MatpelRepository->FindById(ctx, bank.MatpelId.value); });
    if (m.Id.empty() || !may_correct(user, m)) {
      hai::Error(ctx, "[ID:201221-1-597023]", "caller is not a corrector of the bank");
      throw domain::ErrPermission;
    }
  }

  // False means the request itself failed. A reply without content returns true and leaves `out`
  // as it was.
  bool ai_check_openai(const Context& ctx, const std::string& question, const std::string& answer,
                       dto::EvaluationAiPrompt& out) {
    ai::CompletionRequest cr;
    cr.model = cnf_.OpenAI.Model;
    cr.messages.push_back({"system", kAiCheckSystem});
    cr.messages.push_back({"user", question_and_answer(question, answer)});
    ai::Content content;
    try {
      // Not bound by the route's deadline nor by the caller leaving; the client's ceiling ends it.
      content = aiClient_.Complete(Context::background(), cr);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:1725384622]", e.what());
      return false;
    }
    if (content) decode_opinion(*content, out);
    return true;
  }

  bool ai_check_gemini(const Context& ctx, const std::string& question, const std::string& answer,
                       dto::EvaluationAiPrompt& out) {
    // Optional, so that the client can be built inside the try block and still be used after it. A
    // failure to build it is logged under its own tag, apart from a failed request.
    std::optional<ai::GeminiClient> client;
    try {
      client.emplace(ai::GeminiClient::FromEnvironment(ctx, cnf_.OpenAI.GeminiBaseURL));
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:NCK2L23IKD]", e.what());
      return false;
    }
    ai::GenerateRequest gr;
    gr.model = cnf_.OpenAI.Model;
    gr.contents.push_back({"user", std::string(kAiCheckGeminiAsk) + "\n" + question_and_answer(question, answer)});
    gr.json = true;
    ai::Schema schema = ai::Schema::Of("OBJECT");
    // The schema asks for the same two fields that decode_opinion reads, and the ordering puts the
    // explanation before the number.
    schema.properties = {{"penjelasan", ai::Schema::Of("STRING")}, {"nilai_akhir", ai::Schema::Of("NUMBER")}};
    schema.ordering = {"penjelasan", "nilai_akhir"};
    gr.schema = std::move(schema);
    std::string text;
    try {
      // Runs under the request's own context, unlike the call in ai_check_openai, so a passed
      // deadline or a cancelled request can end it.
      text = client->Generate(ctx, gr);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:NCKL2342]", e.what());
      return false;
    }
    decode_opinion(text, out);
    return true;
  }

  // A reply that is not a JSON object gives an empty opinion and point 0; in an object, a field
  // of the wrong kind stays empty while the other is still read.
  static void decode_opinion(const std::string& text, dto::EvaluationAiPrompt& out) {
    // Bound into a fresh object, so a bind that fails halfway leaves nothing behind in `out`
    // before the field-by-field reading starts.
    dto::EvaluationAiPrompt parsed;
    if (json::bind(text, parsed)) {
      out = std::move(parsed);
      return;
    }
    auto v = json::parse(text);
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    if (const auto* p = o.if_contains("penjelasan"); p && p->is_string()) out.Penjelasan = json::sanitize_utf8(p->as_string());
    if (const auto* n = o.if_contains("nilai_akhir"); n && n->is_number()) out.NilaiAkhir = n->to_number<double>();
  }

  container::Repository repoIc_;
  std::shared_ptr<domain::StorageHelper> storage_;
  config::Config cnf_;
  reader::pictures::PaperScanLimits limits_;
  ai::ChatClient aiClient_;
};

}  // namespace

std::shared_ptr<domain::EvaluationService> NewEvaluationService(const container::Repository& repo,
                                                                const container::Helper& helper,
                                                                const config::Config& cfg,
                                                                reader::pictures::PaperScanLimits scanLimits) {
  return std::make_shared<evaluationService>(repo, helper, cfg, scanLimits);
}

}  // namespace cbt::service
