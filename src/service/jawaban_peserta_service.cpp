#include "service/jawaban_peserta_service.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <unordered_map>
#include <functional>
#include <mutex>

#include <sys/stat.h>

#include "collection/collection.hpp"
#include "collection/delta/delta.hpp"
#include "collection/gama/gama.hpp"
#include "component/db.hpp"
#include "domain/banksoal.hpp"
#include "domain/cache.hpp"
#include "domain/competence.hpp"
#include "domain/evaluate.hpp"
#include "domain/jadwal.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "dto/banksoal_dto.hpp"
#include "helper/storage_helper.hpp"
#include "service/hub_service.hpp"
#include "util/crypto.hpp"
#include "util/fields.hpp"
#include "util/hai/hai.hpp"
#include "util/key_guard.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::JawabanPeserta;
using domain::SiswaUjian;
namespace ts = domain::tipe_soal;

constexpr std::int64_t kUsPerSecond = 1'000'000;
// Draws of a new paper's essay codes while they collide with those of papers stored meanwhile;
// one more try then stores the paper with its essays left without code.
constexpr int kPaperRedraws = 3;

std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }

// The progress text the sheet sends with a save: "answered/total", two decimal counts. Anything
// else comes from some other client and reaches neither the cache nor any proctor.
bool progress_text(std::string_view p) {
  constexpr std::size_t kMaxDigits = 9;
  auto count = [](std::string_view d) {
    return !d.empty() && d.size() <= kMaxDigits &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto slash = p.find('/');
  return slash != std::string_view::npos && count(p.substr(0, slash)) && count(p.substr(slash + 1));
}

inline const domain::DomainError ErrAnswerTooManyImages{"ErrAnswerTooManyImages",
                                                         "invalid image, the answer holds as many images as it may"};
inline const domain::DomainError ErrAttemptImagesTooLarge{
    "ErrAttemptImagesTooLarge", "invalid image, the exam's answers hold as many image bytes as they may"};

// The image bytes each attempt has stored, counted as they are written: uploads of one attempt at
// once share its bound instead of each seeing the whole of what is left. An attempt's count starts
// from the files its answers name; a participant who drops images from his answer's text does not
// get their bytes back, as their files stay. Forgotten all at once when it holds too many attempts
// (then each starts again from its answers).
class AttemptImages {
 public:
  class Reservation {
   public:
    Reservation(AttemptImages& owner, std::string attempt, std::uint64_t most,
                const std::function<std::uint64_t()>& stored)
        : owner_(owner), attempt_(std::move(attempt)), most_(most) {
      if (!owner_.known(attempt_)) owner_.start(attempt_, stored());
      add(0);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      if (!kept_ && added_ > 0) owner_.release(attempt_, added_);
    }
    void Add(std::uint64_t n) { add(n); }
    void Keep() { kept_ = true; }

   private:
    void add(std::uint64_t n) {
      if (!owner_.take(attempt_, n, most_)) {
        const std::string text = std::string(ErrAttemptImagesTooLarge.what()) + " (at most " +
                                 std::to_string(most_ >> 20) + " MiB, EXAM_ATTEMPT_IMAGES_MAX_MB)";
        throw domain::DomainError(ErrAttemptImagesTooLarge.name(), text);
      }
      added_ += n;
    }
    AttemptImages& owner_;
    std::string attempt_;
    std::uint64_t most_;
    std::uint64_t added_ = 0;
    bool kept_ = false;
  };

 private:
  static constexpr std::size_t kMostAttempts = 200'000;

  bool known(const std::string& attempt) {
    std::lock_guard lock(mu_);
    return used_.count(attempt) != 0;
  }
  void start(const std::string& attempt, std::uint64_t stored) {
    std::lock_guard lock(mu_);
    if (used_.size() >= kMostAttempts) used_.clear();
    used_.try_emplace(attempt, stored);
  }
  // Adds n unless the attempt would pass `most` (a full attempt refuses even n = 0).
  bool take(const std::string& attempt, std::uint64_t n, std::uint64_t most) {
    std::lock_guard lock(mu_);
    auto& used = used_[attempt];
    if (used >= most || n > most - used) return false;
    used += n;
    return true;
  }
  void release(const std::string& attempt, std::uint64_t n) {
    std::lock_guard lock(mu_);
    auto it = used_.find(attempt);
    if (it != used_.end()) it->second -= std::min(it->second, n);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> used_;
};

class jawabanPesertaService final : public domain::JawabanPesertaService {
 public:
  jawabanPesertaService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg,
                        std::shared_ptr<HubService> hub, std::size_t maxImageBytes)
      : repo_(repo), storage_(helper.StorageHelper), closing_(helper.EvaluationHelper), cfg_(cfg),
        hub_(std::move(hub)), maxImageBytes_(maxImageBytes) {}

  dto::DeltaRes Index(const Context& ctx) override {
    const std::string pid = util::GetStudentValueInterface(ctx).Id;
    auto hold = syncMap_.try_take("delta:" + pid);
    if (!hold) {
      hai::Error(ctx, "[ID:1733415990]", "concurrent prevention in delta");
      throw domain::ErrRaceConditionError;
    }
    SiswaUjian su = running(ctx, pid, "[ID:201222-7-017023]", "[ID:201222-8-017023]");

    auto rows = part_rows(ctx, pid, su, "[ID:201222-9-017023]");
    const domain::Jadwal jadwal = schedule(ctx, su.JadwalId);
    const auto setting = domain::JadwalSettingOf(jadwal);
    const auto bank = hai::Logged(ctx, "[ID:201222-5-027023]",
                                  [&] { return repo_.BanksoalRepository->FindById(ctx, su.BanksoalId); });
    std::int64_t totalPart = 1;
    if (!text_of(bank.CompetenceId).empty())
      totalPart = hai::Logged(ctx, "[ID:1709732980]", [&] {
                    return repo_.CompetenceRepository->FindById(ctx, bank.CompetenceId.value);
                  }).TotalPart;

    if (rows.empty()) {
      const auto whole = hai::Logged(ctx, "[ID:201222-9-017023]", [&] {
        return repo_.JawabanPesertaRepository->FindByPesertaIdAndJadwalId(ctx, pid, su.JadwalId);
      });
      // A paper is built once per attempt, at its first load; rows in other parts mean this part
      // is simply empty.
      if (whole.empty()) {
        build_paper(ctx, pid, su, bank, setting);
        rows = part_rows(ctx, pid, su, "[ID:201222-8-027023]");
      }
    }

    std::vector<domain::Soal> soals;
    std::vector<domain::JawabanSoal> keys;
    if (!rows.empty()) {
      const auto ids = collection::Collection(rows).GetString([](const auto& r) { return r.SoalId; });
      soals = hai::Logged(ctx, "[ID:201222-9-027023]", [&] { return repo_.SoalRepository->FindByIds(ctx, ids); });
      keys = hai::Logged(ctx, "[ID:201222-10-027023]",
                         [&] { return repo_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
    }

    dto::DeltaRes res;
    res.Finished = keep_time(ctx, su, jadwal);
    res.Supports = supports(bank);
    auto answers =
        collection::delta::New(std::move(rows), std::move(soals), std::move(keys), setting.AcakOpsi, storage_,
                               cfg_.Server.ServerAssetURL)
            ->Get();
    res.Detail.SisaWaktu = su.SisaWaktu;
    res.Detail.AllowVoid = setting.AllowVoid;
    res.Detail.LastPart = su.LastPart;
    res.Detail.TotalPart = totalPart;
    res.Detail.Transition = su.TransitionState;
    if (su.TransitionState)
      res.Detail.TransitionWait = ((su.TransitionStart + jadwal.TransitionTime) * kUsPerSecond - timeutil::now_us()) /
                                  kUsPerSecond;
    if (progress_on()) {
      std::size_t answered = 0;
      for (const auto& a : answers) answered += a.Answered ? 1 : 0;
      hub_->ProgressExamChange(pid, std::to_string(answered) + "/" + std::to_string(answers.size()));
    }
    if (!answers.empty()) res.Answers = std::move(answers);
    return res;
  }

  void Store(const Context& ctx, const std::string& id, const std::string& jawab,
             const std::string& progress) override {
    const std::string pid = util::GetStudentValueInterface(ctx).Id;
    SiswaUjian su = running(ctx, pid, "[ID:201222-2-037023]", "[ID:201222-3-037023]");
    if (su.StatusUjian != domain::kUjianStarted) {
      hai::Error(ctx, "[ID:201222-6-037023]", domain::ErrUjianInvalid.what());
      throw domain::ErrUjianInvalid;
    }
    const auto row = own_row(ctx, su, id, pid, "[ID:201222-4-037023]", "[ID:201222-5-037023]");
    domain::Soal soal;
    hai::Logged(ctx, "[ID:201222-7-037023]", [&] { repo_.SoalRepository->FindById(ctx, row.SoalId, soal); });
    if (soal.Id.empty()) {
      hai::Error(ctx, "[ID:201222-8-037023]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    // The database cannot hold U+0000 in a text: such an answer could only be cut, never saved.
    if (!util::ValidateStudentAnswer(jawab, soal.TipeSoal) || jawab.find('\0') != std::string::npos) {
      hai::Error(ctx, "[ID:201222-1-047023]", domain::ErrAnswerInvalid.what());
      throw domain::ErrAnswerInvalid;
    }
    const bool answered = !(soal.TipeSoal == ts::PilihanGanda && jawab == "0");
    // The answer is saved whatever its progress text: a text not of the sheet's form is dropped.
    if (progress_on() && progress_text(progress)) hub_->ProgressExamChange(pid, progress);
    // Acknowledged only once committed, and only while the attempt still runs: a close in
    // progress is waited for, and then the answer is refused rather than lost after the scoring.
    const auto w = repo_.JawabanPesertaRepository->StoreAnswer(ctx, su.Id, row.Id, pid, jawab, answered,
                                                               Time{timeutil::now_us()});
    if (w != domain::ExamWrite::Written) throw domain::ErrUjianNotFound;
  }

  void Doubt(const Context& ctx, const std::string& id, bool ragu) override {
    const std::string pid = util::GetStudentValueInterface(ctx).Id;
    SiswaUjian su = running(ctx, pid, "[ID:201121-1-272123]", "[ID:201121-2-272123]");
    const auto row = own_row(ctx, su, id, pid, "[ID:201121-3-272123]", "[ID:201121-4-272123]");
    const auto w = hai::Logged(ctx, "[ID:201121-1-282123]", [&] {
      return repo_.JawabanPesertaRepository->UpdateDoubt(ctx, su.Id, row.Id, pid, ragu);
    });
    if (w != domain::ExamWrite::Written) throw domain::ErrUjianNotFound;
  }

  UploadResult Upload(const Context& ctx, const std::string& id, const domain::DataURLText& picture) override {
    const std::string pid = util::GetStudentValueInterface(ctx).Id;
    SiswaUjian su = running(ctx, pid, "[ID:1710048706]", "[ID:1710048706]");
    // The row is checked before anything is stored, so a refused row leaves no file behind.
    const auto row = own_row(ctx, su, id, pid, "[ID:1710048934]", "[ID:1710048942]");
    if (picture.text.size() > maxImageBytes_) {
      hai::Error(ctx, "[ID:1710048706]", "invalid image, image too large");
      throw domain::Failure("invalid image, image too large");
    }
    // The bounds of what one participant stores, checked before the picture is decoded and
    // again where they may have moved meanwhile (the row under its lock, the attempt's bytes as
    // the picture is written).
    const std::size_t mostImages = static_cast<std::size_t>(std::max<std::int64_t>(1, cfg_.Picture.AnswerImagesMax));
    if (images_of(row.Jawab) >= mostImages) refuse_images(ctx, mostImages);
    AttemptImages::Reservation bytes(attemptImages_, su.Id, attemptBytesMost(),
                                     [&] { return stored_image_bytes(ctx, pid, su); });
    helper::UploadedFiles written(cfg_.Storage.Path);
    const auto path = hai::Logged(ctx, "[ID:1710048706]", [&] {
      return storage_->StoreBase64Image(ctx, "student-answers", picture, [&](std::uint64_t n) { bytes.Add(n); });
    });
    written.Add(path);
    const auto ulid = util::NewULID();
    const auto w = hai::Logged(ctx, "[ID:1710049163]", [&] {
      return repo_.JawabanPesertaRepository->ChangeJawab(ctx, su.Id, row.Id, pid, [&](const NullString& current) {
        dto::FillEsayStudent essay;
        dto::FillEsayStudent parsed;
        if (json::bind(text_of(current), parsed)) essay = std::move(parsed);
        if (!essay.Images) essay.Images.emplace();
        if (essay.Images->size() >= mostImages) refuse_images(ctx, mostImages);
        essay.Images->push_back({ulid, path});
        return json::to_json(essay);
      });
    });
    if (w != domain::ExamWrite::Written) {
      hai::Error(ctx, "[ID:1710048942]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    written.Keep();
    bytes.Keep();
    return {storage_->GetAssetURL(path), ulid, path};
  }

 private:
  // Images named by an answer's stored text (0 for a text that is no essay answer).
  static std::size_t images_of(const NullString& jawab) {
    dto::FillEsayStudent essay;
    if (!jawab.valid || !json::bind(jawab.value, essay) || !essay.Images) return 0;
    return essay.Images->size();
  }

  [[noreturn]] static void refuse_images(const Context& ctx, std::size_t most) {
    const std::string text = std::string(ErrAnswerTooManyImages.what()) + " (at most " + std::to_string(most) +
                             ", EXAM_ANSWER_IMAGES_MAX)";
    hai::Error(ctx, "[ID:1710048706]", text);
    throw domain::DomainError(ErrAnswerTooManyImages.name(), text);
  }

  std::uint64_t attemptBytesMost() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, cfg_.Picture.AttemptImagesMB)) << 20;
  }

  // Bytes of the image files the attempt's answers name: where the attempt's count starts when
  // this process has not seen it yet (after a restart, say).
  std::uint64_t stored_image_bytes(const Context& ctx, const std::string& pid, const SiswaUjian& su) {
    const auto rows = hai::Logged(ctx, "[ID:1710048934]", [&] {
      return repo_.JawabanPesertaRepository->FindByPesertaIdAndJadwalIdAndBanksoalId(ctx, pid, su.JadwalId,
                                                                                     su.BanksoalId);
    });
    std::uint64_t total = 0;
    for (const auto& r : rows) {
      dto::FillEsayStudent essay;
      if (!r.Jawab.valid || !json::bind(r.Jawab.value, essay) || !essay.Images) continue;
      for (const auto& img : *essay.Images) {
        auto rel = util::SafeRelativePath(img.Text);
        struct stat st {};
        if (rel && ::stat((cfg_.Storage.Path + "/" + *rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
          total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    return total;
  }

  bool progress_on() const { return hub_ && cfg_.Feature.RealtimeExamProgress && cfg_.Server.WebSocketActive; }

  SiswaUjian running(const Context& ctx, const std::string& pid, std::string_view readTag, std::string_view noneTag) {
    SiswaUjian su;
    hai::Logged(ctx, readTag, [&] { repo_.SiswaUjianRepository->FindActiveLatestByPesertaId(ctx, pid, su); });
    if (su.Id.empty()) {
      hai::Error(ctx, noneTag, domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    return su;
  }

  // The participant's row, and only when it belongs to the paper of the running attempt.
  JawabanPeserta own_row(const Context& ctx, const SiswaUjian& su, const std::string& id, const std::string& pid,
                         std::string_view readTag, std::string_view noneTag) {
    JawabanPeserta row;
    hai::Logged(ctx, readTag, [&] { repo_.JawabanPesertaRepository->FindByIdAndPesertaId(ctx, id, pid, row); });
    if (row.Id.empty() || row.JadwalId != su.JadwalId || row.BanksoalId != su.BanksoalId) {
      hai::Error(ctx, noneTag, domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    return row;
  }

  std::vector<JawabanPeserta> part_rows(const Context& ctx, const std::string& pid, const SiswaUjian& su,
                                        std::string_view tag) {
    return hai::Logged(ctx, tag, [&] {
      return repo_.JawabanPesertaRepository->FindByPesertaIdAndJadwalIdAndPart(ctx, pid, su.JadwalId, su.LastPart);
    });
  }

  bool cache_on() const { return cfg_.Server.ServerCacheInExam && repo_.CacheExamRepository; }

  // A cached record list or record; nullopt on a miss or an entry that does not decode.
  template <class T>
  std::optional<T> cached(const std::string& key) {
    if (!cache_on()) return std::nullopt;
    auto v = repo_.CacheExamRepository->Find(key);
    if (!v) return std::nullopt;
    T out{};
    if (!json::from_record_json(*v, out)) return std::nullopt;
    return out;
  }
  template <class T>
  void remember(const std::string& key, const T& value) {
    if (cache_on()) repo_.CacheExamRepository->Set(key, json::to_record_json(value), std::chrono::seconds(15));
  }

  domain::Jadwal schedule(const Context& ctx, const std::string& id) {
    const std::string key = "exam_cache_active_schedule_id:" + id;
    if (auto j = cached<domain::Jadwal>(key); j && !j->Id.empty()) {
      hai::Info(ctx, "[ID:1710924999] schedule by id from cache");
      return *j;
    }
    domain::Jadwal j;
    hai::Logged(ctx, "[ID:201222-1-027023]", [&] { repo_.JadwalRepository->FindById(ctx, id, j); });
    remember(key, j);
    return j;
  }

  void build_paper(const Context& ctx, const std::string& pid, const SiswaUjian& su, const domain::Banksoal& bank,
                   const dto::JadwalSetting& setting) {
    const std::string soalKey = "exam_cache_key_question_by_bank_id:" + bank.Id;
    std::vector<domain::Soal> soals;
    if (auto c = cached<std::vector<domain::Soal>>(soalKey); c && !c->empty()) {
      hai::Info(ctx, "[ID:1710925625] questions from cache");
      soals = std::move(*c);
    } else {
      soals = hai::Logged(ctx, "[ID:201222-2-027023]",
                          [&] { return repo_.SoalRepository->FindByBanksoalId(ctx, bank.Id, bank.SequenceType); });
      remember(soalKey, soals);
    }
    if (soals.empty()) {
      hai::Error(ctx, "[ID:201222-3-027023]", domain::ErrSoalNotFound.what());
      throw domain::ErrSoalNotFound;
    }
    const auto ids = collection::Collection(soals).GetString([](const auto& s) { return s.Id; });
    const std::string keyKey = "exam_cache_key_question_answer_by_question_ids" + util::Join(ids);
    std::vector<domain::JawabanSoal> keys;
    if (auto c = cached<std::vector<domain::JawabanSoal>>(keyKey); c && !c->empty()) {
      hai::Info(ctx, "[ID:1710926138] question's answer from cache");
      keys = std::move(*c);
    } else {
      keys = hai::Logged(ctx, "[ID:201222-4-027023]",
                         [&] { return repo_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
      remember(keyKey, keys);
    }
    std::vector<domain::CompetenceItem> items;
    if (!text_of(bank.CompetenceId).empty())
      items = hai::Logged(ctx, "[ID:201222-6-027023]", [&] {
        return repo_.CompetenceRepository->FindItemByCompetence(ctx, {bank.CompetenceId.value});
      });
    hai::Info(ctx, "INN: " + std::to_string(soals.size()));

    // Essay codes are drawn from those the bank's waiting rows leave free, read once per draw. A
    // paper stored meanwhile may take one of them (the unique index refuses the insert): the codes
    // are read and drawn again, and the last try stores the essays without code rather than fail
    // the sheet.
    std::unordered_set<std::string> paperEssays;  // the questions whose essay rows take a code
    for (const auto& s : soals)
      if (s.TipeSoal == ts::Esay && s.PaperAnswer) paperEssays.insert(s.Id);
    for (int attempt = 1;; ++attempt) {
      const bool lastTry = attempt > kPaperRedraws;
      collection::gama::Input in;
      in.Soals = soals;
      in.Keys = keys;
      in.Banksoal = bank;
      in.Items = items;
      in.JadwalId = su.JadwalId;
      in.PesertaId = pid;
      in.AcakSoal = setting.AcakSoal;
      if (!paperEssays.empty() && !lastTry) {
        auto taken = hai::Logged(ctx, "[ID:201222-7-027023]", [&] {
          return repo_.JawabanPesertaRepository->FindUncheckedPaperCodesByBanksoalId(ctx, bank.Id);
        });
        in.TakenPaperCodes.insert(taken.begin(), taken.end());
      }
      const std::size_t inUse = in.TakenPaperCodes.size();
      auto rows = collection::gama::New(std::move(in))->GetAll();
      if (rows.empty()) {
        hai::Error(ctx, "[ID:1726464144]", domain::ErrSoalNotFound.what());
        throw domain::ErrSoalNotFound;
      }
      std::size_t withoutCode = 0;
      for (auto& r : rows) {
        if (!paperEssays.count(r.SoalId)) continue;
        if (lastTry) r.PaperCode = {};
        if (!r.PaperCode.valid) ++withoutCode;
      }
      bool stored = false;
      try {
        // False: another load of this attempt stored its paper first, which is then the paper.
        stored = repo_.JawabanPesertaRepository->SaveAllIfNoPaper(ctx, su.Id, rows);
      } catch (const component::DbError& e) {
        // Another paper of the bank took one of the drawn essay codes meanwhile (the unique key
        // refused it, or PostgreSQL ended this store as a deadlock with that paper's): draw again.
        if ((e.unique_violation() || e.conflict()) && !lastTry) continue;
        hai::Error(ctx, "[ID:201222-7-027023]", e.what());
        throw;
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201222-7-027023]", e.what());
        throw;
      }
      if (stored && withoutCode > 0)
        hai::Warn(ctx, "[PAPER CODE] bank " + bank.Id + ": " + std::to_string(withoutCode) +
                           " essay answer(s) of a new paper stored without paper code, " +
                           (lastTry ? std::string("the codes drawn kept colliding with papers stored meanwhile")
                                    : std::to_string(inUse) + " of " +
                                          std::to_string(collection::gama::kPaperCodeCombinations) +
                                          " codes held by answers not yet corrected"));
      return;
    }
  }

  // The time of the attempt: closes it once used up (true), else stores the time left.
  bool keep_time(const Context& ctx, SiswaUjian& su, const domain::Jadwal& jadwal) {
    const std::int64_t now = timeutil::now_us();
    const auto start = su.MulaiUjianShadow.valid ? timeutil::parse_local_datetime(su.MulaiUjianShadow.value)
                                                 : std::nullopt;
    const std::int64_t elapsedUs = start ? now - *start : now - Time::kZero;
    if (static_cast<double>(elapsedUs) / 1e6 > static_cast<double>(jadwal.Lama)) {
      hai::Logged(ctx, "[ID:201222-11-027023]", [&] { closing_->FinishExam(ctx, su.Id); });
      return true;
    }
    const std::int64_t sisa = jadwal.Lama - elapsedUs / kUsPerSecond;
    // Written only while the attempt runs: a close that came in between stays closed, and the
    // sheet then answers as the closed attempt it is (its saves would all be refused).
    if (!hai::Logged(ctx, "[ID:201222-1-037023]", [&] {
          return repo_.SiswaUjianRepository->UpdateRemainingTime(ctx, su.Id, sisa, Time{now});
        }))
      return true;
    su.SisaWaktu = sisa;
    return false;
  }

  std::vector<dto::BanksoalSupportData> supports(const domain::Banksoal& bank) const {
    auto list = domain::SupportsOf(bank);
    for (auto& s : list)
      if (s.Type == dto::kSupportReference || s.Type == dto::kSupportListeningDirect)
        s.Value = storage_->GetAssetURL(s.Value);
    return list;
  }

  container::Repository repo_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::shared_ptr<domain::EvaluateHelper> closing_;
  config::Config cfg_;
  std::shared_ptr<HubService> hub_;
  std::size_t maxImageBytes_;
  AttemptImages attemptImages_;
  util::KeyGuard syncMap_;
};

}  // namespace

std::shared_ptr<domain::JawabanPesertaService> NewJawabanPesertaService(const container::Repository& repo,
                                                                        const container::Helper& helper,
                                                                        const config::Config& cfg,
                                                                        std::shared_ptr<HubService> hub,
                                                                        std::size_t maxImageBytes) {
  return std::make_shared<jawabanPesertaService>(repo, helper, cfg, std::move(hub), maxImageBytes);
}

}  // namespace cbt::service
