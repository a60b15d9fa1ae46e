#include "service/peserta_service.hpp"

#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "component/db.hpp"
#include "domain/agama.hpp"
#include "domain/cache.hpp"
#include "domain/db.hpp"
#include "domain/group.hpp"
#include "domain/jurusan.hpp"
#include "domain/storage.hpp"
#include "domain/trash.hpp"
#include "helper/storage_helper.hpp"
#include "service/competence_import.hpp"
#include "repository/sessions.hpp"
#include "service/import_rows.hpp"
#include "service/photo_zip.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using domain::Peserta;

constexpr const char* kPhotoFolder = "qorv-photo-student";
constexpr std::size_t kPasswordLength = 5;

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

domain::Failure number_taken(const std::string& noUjian) {
  return domain::Failure("No ujian [" + noUjian + "] sudah digunakan");
}

class pesertaService final : public domain::PesertaService {
 public:
  pesertaService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg)
      : pesertas_(repo.PesertaRepository),
        db_(repo.DbRepository),
        groups_(repo.GroupRepository),
        agamas_(repo.AgamaRepository),
        jurusans_(repo.JurusanRepository),
        trash_(repo.TrashRepository),
        cache_(repo.CacheGeneralRepository),
        storage_(helper.StorageHelper),
        storagePath_(cfg.Storage.Path) {}

  std::vector<dto::PesertaData> Select(const Context& ctx, const dto::QueryPeserta& query) override {
    const auto q = hai::Logged(ctx, "[ID:201123-1-581223]", [&] { return groupFiltering(ctx, query); });
    const auto rows = hai::Logged(ctx, "[ID:201018-1-442123]", [&] { return pesertas_->Find(ctx, q); });
    std::vector<dto::PesertaData> out;
    out.reserve(rows.size());
    for (const auto& p : rows) out.push_back({p.Id, p.Nama, p.NoUjian, "", static_cast<std::int32_t>(p.Status)});
    return out;
  }

  dto::Pagination<dto::PesertaDetailData> Index(const Context& ctx, const dto::QueryPeserta& query) override {
    const auto q = hai::Logged(ctx, "[ID:201123-2-581223]", [&] { return groupFiltering(ctx, query); });
    auto page = hai::Logged(ctx, "[ID:201222-1-057023]", [&] { return pesertas_->Paginate(ctx, q); });

    std::vector<std::string> agamaIds, jurusanIds;
    std::unordered_set<std::string> seenA, seenJ;
    for (const auto& p : page.Data) {
      if (seenA.insert(p.AgamaId).second) agamaIds.push_back(p.AgamaId);
      if (seenJ.insert(p.JurusanId).second) jurusanIds.push_back(p.JurusanId);
    }
    std::unordered_map<std::string, std::string> agamaName, jurusanName;
    if (!agamaIds.empty())
      for (auto& a : hai::Logged(ctx, "[ID:201222-2-057023]", [&] { return agamas_->FindByIds(ctx, agamaIds); }))
        agamaName.emplace(a.Id, std::move(a.Nama));
    if (!jurusanIds.empty())
      for (auto& j : hai::Logged(ctx, "[ID:201222-3-057023]", [&] { return jurusans_->FindByIds(ctx, jurusanIds); }))
        jurusanName.emplace(j.Id, std::move(j.Nama));

    auto out = dto::Pagination<dto::PesertaDetailData>::numbers_of(page);
    for (auto& p : page.Data) {
      dto::PesertaDetailData d;
      d.Id = p.Id;
      d.Sesi = p.Sesi;
      d.NoUjian = p.NoUjian;
      d.AgamaId = p.AgamaId;
      if (auto it = agamaName.find(p.AgamaId); it != agamaName.end()) d.AgamaName = it->second;
      d.JurusanId = p.JurusanId;
      if (auto it = jurusanName.find(p.JurusanId); it != jurusanName.end()) d.JurusanName = it->second;
      d.Nama = std::move(p.Nama);
      d.Password = std::move(p.Password);
      d.Status = p.Status;
      if (p.BlockReason.valid) d.BlockReason = p.BlockReason.value;
      if (p.BlockedAt.valid) d.BlockTime = timeutil::local_datetime(p.BlockedAt.value.us);
      d.AntiBlock = p.AntiBlock;
      if (p.Ava.valid && !p.Ava.value.empty()) d.Ava = storage_->GetAssetURL(p.Ava.value);
      out.Data.push_back(std::move(d));
    }
    return out;
  }

  void Store(const Context& ctx, const dto::CreatePesertaReq& req) override {
    std::string ava;
    helper::UploadedFiles written(storagePath_);
    if (!req.Ava.empty()) written.Add(ava = storePhoto(ctx, {req.Ava, req.AvaJsonEscaped}));
    Peserta p;
    p.Id = util::NewUUID();
    p.Sesi = req.Sesi;
    p.NoUjian = req.NoUjian;
    p.AgamaId = req.AgamaId;
    p.JurusanId = req.JurusanId;
    p.Nama = req.Nama;
    p.Password = req.Password;
    p.Status = req.Status;
    p.BlockReason = NullString(req.BlockReason);
    p.AntiBlock = req.AntiBlock;
    p.Ava = NullString(ava);
    hai::Logged(ctx, "[ID:201222-6-077023]", [&] { saveUnique(ctx, p); });
    written.Keep();
  }

  void Update(const Context& ctx, const dto::CreatePesertaReq& req) override {
    std::string ava;
    helper::UploadedFiles written(storagePath_);
    if (!req.Ava.empty() && req.Ava != "DELETED") written.Add(ava = storePhoto(ctx, {req.Ava, req.AvaJsonEscaped}));
    // The read only tells whether the form brings a new password; the write takes nothing else from
    // it, so a photo import, a new password or a block's time that commits in between stays.
    Peserta p = hai::Logged(ctx, "[ID:201008-1-565123]", [&] { return pesertas_->FindById(ctx, req.Id); });
    if (p.Id.empty()) throw domain::ErrDataNotFound;
    domain::PesertaEdit edit;
    edit.password = p.Password != req.Password;
    edit.block = req.Status == domain::kPesertaBlocked;
    edit.photo = !req.Ava.empty();
    p.Sesi = req.Sesi;
    p.NoUjian = req.NoUjian;
    p.AgamaId = req.AgamaId;
    p.JurusanId = req.JurusanId;
    p.Nama = req.Nama;
    p.Password = req.Password;
    p.Status = req.Status;
    p.AntiBlock = req.AntiBlock;
    p.BlockReason = edit.block ? NullString(req.BlockReason) : NullString{};
    if (edit.block) p.BlockedAt = now();
    p.Ava = NullString(req.Ava == "DELETED" ? std::string() : ava);
    // A block or a new password ends his session with the write (a block tells his socket the
    // reason first).
    const auto held = hai::Logged(ctx, "[ID:201008-1-595123]", [&] {
      try {
        return single(ctx, [&](domain::Tx& tx) { return pesertas_->UpdateDetailsTx(ctx, tx, p, edit); });
      } catch (const component::DbError& e) {
        if (e.unique_violation()) throw number_taken(p.NoUjian);
        throw;
      }
    });
    if (!held) throw domain::ErrDataNotFound;  // deleted since the lookup
    written.Keep();
    // The session stays, but its cached copy holds the old name and photo.
    if (!edit.ends_session()) refreshed(p.Id, *held);
  }

  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    auto found = hai::Logged(ctx, "[ID:201222-1-087023]", [&] { return pesertas_->FindByIds(ctx, ids); });
    if (found.empty()) return;
    std::vector<std::string> foundIds;
    foundIds.reserve(found.size());
    for (const auto& p : found) foundIds.push_back(p.Id);
    // Their sessions end with the delete.
    const auto deleted = hai::Logged(ctx, "[ID:2010500-1-54123]", [&] {
      return single(ctx, [&](domain::Tx& tx) { return pesertas_->DeleteByIdsTx(ctx, tx, foundIds); });
    });
    std::unordered_set<std::string> gone;
    for (const auto& d : deleted) gone.insert(d.Id);
    // The trash log keeps the rows this deletion removed (not those another one removed
    // meanwhile), and never how they signed in.
    std::erase_if(found, [&](const Peserta& p) { return !gone.count(p.Id); });
    if (found.empty()) return;
    for (auto& p : found) {
      p.Password.clear();
      p.ApiToken = NullString{};
    }
    try {
      trash_->Store(ctx, domain::kTrashDeletePeserta, util::NewULID(), found);
    } catch (const std::exception& e) {
      hai::Warn(ctx, std::string("[ID:NCK223NN4]") + e.what());
    }
  }

  void StoreFromExcel(const Context& ctx, const std::string& path) override {
    const auto sheet = reader::xlsx::read_import_sheet(ctx, path, "[ID:201017-1-484123]", "[ID:201017-1-484123]");
    const auto taken = TakeImportRows(sheet, 6, {0, 1, 2, 3, 4, 5});
    if (taken.unfit) throw domain::Failure("Invalid format template");

    std::vector<Peserta> records;
    records.reserve(taken.rows.size());
    std::vector<std::string> numbers, majorCodes, religionCodes;
    std::unordered_set<std::string> seenNumbers, seenMajors, seenReligions;
    numbers.reserve(taken.rows.size());
    for (const auto* row : taken.rows) {
      const auto& c = *row;
      // The exam number is the login name: a workbook naming one twice is refused whole.
      if (!seenNumbers.insert(c[1]).second) throw number_taken(c[1]);
      numbers.push_back(c[1]);
      if (!c[4].empty() && seenMajors.insert(c[4]).second) majorCodes.push_back(c[4]);
      if (!c[5].empty() && seenReligions.insert(c[5]).second) religionCodes.push_back(c[5]);
      Peserta p;
      p.Id = util::NewUUID();
      p.Sesi = ParseWholeNumber(c[0]).value_or(0);
      p.NoUjian = c[1];
      p.Nama = c[2];
      p.Password = c[3];
      p.JurusanId = c[4];
      p.AgamaId = c[5];
      p.Status = domain::kPesertaActive;
      p.CreatedAt = now();
      records.push_back(std::move(p));
    }
    if (records.empty()) return;

    const auto stored =
        hai::Logged(ctx, "[ID:201023-1-474123]", [&] { return pesertas_->FindByNoUjians(ctx, numbers); });
    std::unordered_map<std::string, std::string> majorId, religionId;
    if (!majorCodes.empty())
      for (auto& j : hai::Logged(ctx, "[ID:201023-1-484123]", [&] { return jurusans_->FindByCodes(ctx, majorCodes); }))
        majorId.emplace(j.Kode, j.Id);
    if (!religionCodes.empty())
      for (auto& a :
           hai::Logged(ctx, "[ID:201023-1-494123]", [&] { return agamas_->FindByCodes(ctx, religionCodes); }))
        religionId.emplace(a.Kode, a.Id);

    std::unordered_set<std::string> taken_numbers;
    for (const auto& p : stored) taken_numbers.insert(p.NoUjian);
    for (auto& p : records) {
      if (taken_numbers.count(p.NoUjian)) throw number_taken(p.NoUjian);
      auto a = religionId.find(p.AgamaId);
      if (a == religionId.end()) throw domain::Failure("Agama kode [" + p.AgamaId + "] tidak ditemukan");
      p.AgamaId = a->second;
      auto j = majorId.find(p.JurusanId);
      if (j == majorId.end()) throw domain::Failure("Jurusan kode [" + p.JurusanId + "] tidak ditemukan");
      p.JurusanId = j->second;
    }
    try {
      // In exam-number order: an import of overlapping numbers running at once waits at the first
      // shared one and then meets the unique key.
      pesertas_->SaveAll(ctx, records);
    } catch (const component::DbError& e) {
      hai::Error(ctx, "[ID:201023-1-584123]", e.what());
      // The unique key caught a participant stored with one of the numbers since the check: name
      // it as the check would have.
      if (e.unique_violation())
        for (const auto& p : hai::Logged(ctx, "[ID:201023-1-474123]",
                                         [&] { return pesertas_->FindByNoUjians(ctx, numbers); }))
          throw number_taken(p.NoUjian);
      throw;
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201023-1-584123]", e.what());
      throw;
    }
  }

  dto::PhotoImportResult BulkPhoto(const Context& ctx, const std::string& path) override {
    auto zip = ExtractPhotoZip(ctx, path, storagePath_);
    // When the import fails, the new files that no participant was given go again.
    struct Tidy {
      const std::string& root;
      const std::vector<std::string>& fresh;
      std::unordered_set<std::string> given;
      bool done = false;
      ~Tidy() {
        if (done) return;
        for (const auto& p : fresh)
          if (!given.count(p)) helper::RemoveStoredFile(root, p);
      }
    } stored{storagePath_, zip.fresh, {}};
    std::unordered_map<std::string, std::string> pathOf;  // a later entry of the same key wins
    std::vector<std::string> keys;
    for (const auto& ph : zip.photos)
      if (pathOf.insert_or_assign(ph.key, ph.path).second) keys.push_back(ph.key);
    dto::PhotoImportResult result;
    result.NotRead = std::move(zip.not_read);
    if (keys.empty()) {
      stored.done = true;
      return result;
    }
    const auto found = hai::Logged(ctx, "[ID:201222-5-057023]", [&] { return pesertas_->FindByNoUjians(ctx, keys); });
    std::unordered_map<std::string, std::string> idOf;
    for (const auto& p : found) idOf.emplace(p.NoUjian, p.Id);
    for (const auto& k : keys) {
      auto it = idOf.find(k);
      if (it == idOf.end()) {
        result.Unassigned.push_back(pathOf[k]);
        continue;
      }
      // A participant deleted since the lookup names no participant either.
      const auto held =
          hai::Logged(ctx, "[ID:201222-6-057023]", [&] { return pesertas_->UpdateAva(ctx, it->second, pathOf[k]); });
      if (!held)
        result.Unassigned.push_back(pathOf[k]);
      else {
        stored.given.insert(pathOf[k]);
        refreshed(it->second, *held);  // a signed-in participant sees his new photo at once
      }
    }
    stored.done = true;
    return result;
  }

  dto::Pagination<dto::PesertaData> IndexLogin(const Context& ctx, const dto::QueryPeserta& query) override {
    auto q = hai::Logged(ctx, "[ID:201123-1-591223]", [&] { return groupFiltering(ctx, query); });
    q.FilterLogin = true;
    q.Status = -1;
    auto page = hai::Logged(ctx, "[ID:201217-1-438023]", [&] { return pesertas_->Paginate(ctx, q); });
    auto out = dto::Pagination<dto::PesertaData>::numbers_of(page);
    for (auto& p : page.Data) out.Data.push_back({p.Id, p.Nama, p.NoUjian, "", 0});
    return out;
  }

  // The write ends the sessions whose digests it cleared, read under the rows' locks: a login that
  // lands between a read and this write is ended too, never left cached.
  void ResetLogin(const Context& ctx, const std::vector<std::string>& ids) override {
    hai::Logged(ctx, "[ID:201218-1-038023]", [&] { clear_tokens(ctx, ids); });
  }

  void ResetAllLogin(const Context& ctx) override {
    const auto found = hai::Logged(ctx, "[ID:7YGB]", [&] { return pesertas_->FindByTokenNotNull(ctx); });
    if (found.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (const auto& p : found) ids.push_back(p.Id);
    hai::Logged(ctx, "[ID:4ERD]", [&] { clear_tokens(ctx, ids); });
  }

  void Activate(const Context& ctx, const std::vector<std::string>& ids) override {
    const auto found = hai::Logged(ctx, "[ID:201116-1-522123]", [&] { return pesertas_->FindByIds(ctx, ids); });
    for (const auto& p : found) {
      if (p.Status == domain::kPesertaActive) continue;
      // A participant deleted since the lookup is one the ids no longer name: nothing to change.
      hai::Logged(ctx, "[ID:201116-2-522123]", [&] {
        return single(ctx, [&](domain::Tx& tx) {
          return pesertas_->UpdateBlockTx(ctx, tx, p.Id, domain::kPesertaActive, NullString{}, NullTime{}, false);
        });
      });
    }
  }

  std::vector<Peserta> InActivate(const Context& ctx, const std::vector<std::string>& ids,
                                  const std::string& reason) override {
    auto found = hai::Logged(ctx, "[ID:201116-1-542123]", [&] { return pesertas_->FindByIds(ctx, ids); });
    std::unordered_set<std::string> gone;
    for (const auto& p : found) {
      if (p.Status == domain::kPesertaBlocked) continue;
      // His session ends with the block: his socket hears the reason, then closes.
      const auto held = hai::Logged(ctx, "[ID:201116-1-542123]", [&] {
        return single(ctx, [&](domain::Tx& tx) {
          return pesertas_->UpdateBlockTx(ctx, tx, p.Id, domain::kPesertaBlocked, NullString(reason), now(), true);
        });
      });
      if (!held) gone.insert(p.Id);  // deleted since the lookup: no block to announce
    }
    std::erase_if(found, [&](const Peserta& p) { return gone.count(p.Id) > 0; });
    return found;
  }

  void ReGeneratePassword(const Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return;
    const auto found = hai::Logged(ctx, "[ID:1709390435]", [&] { return pesertas_->FindByIds(ctx, ids); });
    for (const auto& p : found) {
      const std::string password = util::GenerateRandomString(kPasswordLength);
      // The old password's session ends with the write.
      hai::Logged(ctx, "[ID:1709390497]", [&] {
        single(ctx, [&](domain::Tx& tx) { pesertas_->UpdatePasswordTx(ctx, tx, p.Id, password, now()); });
      });
    }
  }

 private:
  // Widens a group filter by the direct sub-groups of its first group.
  dto::QueryPeserta groupFiltering(const Context& ctx, dto::QueryPeserta q) {
    if (q.GroupId.empty()) return q;
    const auto subs =
        hai::Logged(ctx, "[ID:201123-1-451223]", [&] { return groups_->FindByParentId(ctx, q.GroupId.front()); });
    for (const auto& g : subs) q.GroupId.push_back(g.Id);
    return q;
  }

  std::string storePhoto(const Context& ctx, const domain::DataURLText& dataUrl) {
    return hai::Logged(ctx, "[ID:201222-5-077023]", [&] { return storage_->StoreBase64Image(ctx, kPhotoFolder, dataUrl); });
  }

  // Exam numbers are unique: a second participant of one number is refused by name.
  void saveUnique(const Context& ctx, const Peserta& p) {
    try {
      pesertas_->Save(ctx, p);
    } catch (const component::DbError& e) {
      if (e.unique_violation()) throw number_taken(p.NoUjian);
      throw;
    }
  }

  // A write of the repository's that may end sessions, as a one-statement transaction: the
  // endings it registers run once it is stored.
  template <class F>
  auto single(const Context& ctx, F&& body) -> std::invoke_result_t<F&, domain::Tx&> {
    return domain::InSingle(*db_, ctx, std::forward<F>(body));
  }

  void clear_tokens(const Context& ctx, const std::vector<std::string>& ids) {
    single(ctx, [&](domain::Tx& tx) { pesertas_->SetNullApiTokenByIdsTx(ctx, tx, ids); });
  }

  // A write that keeps the session but changes what its cache entry shows.
  void refreshed(const std::string& pesertaId, const NullString& digest) {
    std::vector<std::string> keys;
    if (digest.valid && !digest.value.empty()) keys.push_back(domain::kPesertaSessionPrefix + digest.value);
    sessions::Refresh(cache_.get(), sessions::Kind::Peserta, pesertaId, keys);
  }

  std::shared_ptr<domain::PesertaRepository> pesertas_;
  std::shared_ptr<domain::DbRepository> db_;
  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::AgamaRepository> agamas_;
  std::shared_ptr<domain::JurusanRepository> jurusans_;
  std::shared_ptr<domain::TrashRepository> trash_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string storagePath_;
};

}  // namespace

std::shared_ptr<domain::PesertaService> NewPesertaService(const container::Repository& repo,
                                                          const container::Helper& helper, const config::Config& cfg) {
  return std::make_shared<pesertaService>(repo, helper, cfg);
}

}  // namespace cbt::service
