#include "service/auth_peserta_service.hpp"

#include "domain/cache.hpp"
#include "domain/db.hpp"
#include "domain/device.hpp"
#include "domain/errors.hpp"
#include "domain/peserta.hpp"
#include "domain/setting.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/storage.hpp"
#include "repository/sessions.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Peserta;

constexpr std::size_t kTokenRandomLength = 36;
constexpr const char* kLoginLookupFailed = "Gagal memeriksa akun peserta, silakan coba beberapa saat lagi";
constexpr const char* kSignedIn = "akun sedang login, silakan minta administrator untuk mereset login peserta";

domain::Failure inactive(const Peserta& p) {
  return domain::Failure("akun anda tidak aktif [" + (p.BlockReason.valid ? p.BlockReason.value : "") + "]");
}

// What a session entry holds: only what the guard answers, never the password or the token. The
// keys are the participant record's own declared names, so the entry reads as a (partial)
// participant record too.
struct PesertaSession {
  std::string Id;
  std::string NoUjian;
  std::string Nama;
  NullString Ava;
};
CBT_RECORD(PesertaSession,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(NoUjian, "no_ujian", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(Ava, "ava", ""))

PesertaSession session_of(const Peserta& p) { return {p.Id, p.NoUjian, p.Nama, p.Ava}; }

std::string session_key(std::string_view digest) {
  std::string k(domain::kPesertaSessionPrefix);
  k.append(digest);
  return k;
}

class authPesertaService final : public domain::AuthPesertaService {
 public:
  authPesertaService(const container::Repository& repo, const container::Helper& helper,
                     const container::Service& services)
      : peserta_(repo.PesertaRepository),
        db_(repo.DbRepository),
        devices_(repo.DeviceRepository),
        attempts_(repo.SiswaUjianRepository),
        cache_(repo.CacheGeneralRepository),
        settings_(helper.SettingSingletonHelper),
        storage_(helper.StorageHelper),
        admission_(services.DeviceService) {}

  dto::AuthPesertaRes Authenticate(const Context& ctx, const dto::AuthPesertaReq& req) override {
    Peserta p;
    try {
      p = peserta_->FindByNoUjianAndPassword(ctx, req.NoUjian, req.Password);
    } catch (const std::exception& e) {
      // Only a real mismatch is told to retype the password: a database that cannot be reached is
      // the server's failure, answered without the database's text (it names host and port). A
      // deadline keeps its own text, which names nothing.
      hai::Error(ctx, "[ID:1733586720]", e.what());
      if (dynamic_cast<const domain::DeadlineExceeded*>(&e)) throw;
      throw domain::Failure(kLoginLookupFailed);
    }
    if (p.Id.empty()) throw domain::ErrPesertaAuthPFailed;
    if (p.Status != domain::kPesertaActive) throw inactive(p);
    const bool once = settings_->Get(ctx, "LOGIN_ONCE_ATIME") == "Y";
    if (once && p.ApiToken.valid && !p.ApiToken.value.empty()) throw domain::Failure(kSignedIn);

    // Registered, verified today when asked, bound to him, client type allowed; the refusals are
    // the admission's own errors.
    admission_->Admit(ctx, p.Id, req.DeviceID, req.UserAgent);

    const std::string token = p.Id + "|" + util::NewUUID() + util::GenerateRandomString(kTokenRandomLength) +
                              util::NewULID();
    const std::string digest = util::GetHash(token);
    // The checks above read the row earlier; the write checks again what it depends on (still
    // active, still the password verified above, and signed out when logins are once only) in the
    // same statement, so of two logins at once only one gets a token, a password changed during
    // the admission leaves none, and it answers the digest it replaced. The session it replaced
    // (another device's) ends with the commit: its entry goes and its socket closes. A check of
    // the old token in between either still finds its entry or reads the table, where nobody
    // holds the old digest any more; one that read the table before the write sees the
    // generation moved and gives way.
    const std::uint64_t generation = sessions::Generation(p.Id);
    const auto replaced = hai::Logged(ctx, "[ID:201221-1-476123]", [&] {
      return domain::InSingle(*db_, ctx, [&](domain::Tx& tx) {
        return peserta_->SetApiTokenTx(ctx, tx, p.Id, digest, p.StoredPassword, once);
      });
    });
    if (!replaced) refuse(ctx, p.Id, once);
    const bool endedOther = replaced->valid && !replaced->value.empty();
    p.ApiToken = NullString(digest);
    try {
      // Stored only while no other ending or login of his came between the write and here (the
      // ending of the replaced session is this login's own move).
      sessions::Remember(*cache_, session_key(digest), json::to_record_json(session_of(p)), p.Id,
                         generation + (endedOther ? sessions::kEndingMoves : 0));
    } catch (const std::exception& e) {
      // The table already holds the new digest: the token works through the table and is cached
      // at its first check, so the login stands.
      hai::Error(ctx, "[ID:201221-1-517023]", e.what());
    }
    drop(std::string(domain::kDevicePesertaPrefix) + p.Id);
    drop(std::string(domain::kDeviceIdPrefix) + req.DeviceID);

    dto::AuthPesertaRes res;
    res.Token = token;
    res.Peserta = data_of(p.Id, p.Nama, p.NoUjian, p.Ava);
    return res;
  }

  std::string CounterBlock(const Context& ctx, const std::string& pesertaId) override {
    // The block answers the digest the row held right before it, so no read comes first; an id
    // that names nobody changes nothing and still answers the reason. His socket hears the reason
    // and closes; the proctors hear of the block from the caller.
    hai::Logged(ctx, "[ID:201014-2-454123]", [&] {
      domain::InSingle(*db_, ctx, [&](domain::Tx& tx) {
        peserta_->UpdateBlockTx(ctx, tx, pesertaId, domain::kPesertaBlocked, NullString(domain::kCounterBlockReason),
                                NullTime(Time{timeutil::now_us()}), true);
      });
    });
    hai::Info(ctx, "void-peserta-id :" + pesertaId);
    hai::Logged(ctx, "[ID:201212-1-395123]", [&] { devices_->VoidByPesertaId(ctx, pesertaId); });
    return domain::kCounterBlockReason;
  }

  void RevokeToken(const Context& ctx, const std::string& code) override {
    const std::string id = util::GetStudentValueInterface(ctx).Id;
    domain::SiswaUjian running;
    hai::Logged(ctx, "[ID:ID:201021-1-196223]", [&] { attempts_->FindActiveLatestByPesertaId(ctx, id, running); });
    if (!running.Id.empty() && settings_->Get(ctx, "SECRET_QORV_LOGOUT_ACTIVE") == "00") {
      // Digests of equal length compared in constant time: the timing tells nothing of the code.
      const std::string expected = settings_->Get(ctx, "SECRET_QORV_LOGOUT");
      if (!util::ConstantTimeEquals(util::GetHash(expected), util::GetHash(code))) throw domain::ErrLogoutCodeInvalid;
    }
    Peserta p = hai::Logged(ctx, "[ID:ID:201021-1-236223]", [&] { return peserta_->FindById(ctx, id); });
    try {
      devices_->VoidByPesertaId(ctx, id);
    } catch (const std::exception& e) {
      hai::Warn(ctx, e.what());
    }
    if (!p.ApiToken.valid) return;
    // The session ends with the write. A logout answers success also when a reset cleared the row
    // meanwhile.
    const bool cleared = domain::InSingle(
        *db_, ctx, [&](domain::Tx& tx) { return peserta_->SetNullApiTokenTx(ctx, tx, p.ApiToken.value); });
    // A reset ended it already, or a later login holds the row now: only the old entry goes.
    if (!cleared) sessions::Refresh(cache_.get(), sessions::Kind::Peserta, id, {session_key(p.ApiToken.value)});
  }

  dto::PesertaData ValidateToken(const Context& ctx, const std::string& token) override {
    const std::string digest = util::GetHash(token);
    const std::string key = session_key(digest);
    if (auto cached = cache_->Find(key)) {
      PesertaSession s;
      if (!json::from_record_json(*cached, s)) s = {};
      return data_of(s.Id, s.Nama, s.NoUjian, s.Ava);
    }
    // The token names its participant: his generation, read before the row, tells whether a login
    // or an ending changed the row between this read and the cache write below.
    const std::string_view named = sessions::PesertaIdOf(token);
    const std::uint64_t generation = sessions::Generation(named);
    Peserta p;
    try {
      p = peserta_->FindByApiToken(ctx, digest);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201221-2-517023]", e.what());
      return {};
    }
    // A digest nobody holds is not remembered: random tokens cannot grow the cache.
    if (p.Id.empty()) return {};
    try {
      // A session ended meanwhile is answered this once (its check began before the ending) but
      // never kept.
      if (p.Id == named) sessions::Remember(*cache_, key, json::to_record_json(session_of(p)), named, generation);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201221-3-517023]", e.what());
      return {};
    }
    return data_of(p.Id, p.Nama, p.NoUjian, p.Ava);
  }

 private:
  // Why the login's token write found no row to write, read again on this refusal only: deleted
  // (no such account any more) or given a new password (the one typed no longer opens it), blocked,
  // or signed in by a login that won the race.
  [[noreturn]] void refuse(const Context& ctx, const std::string& id, bool once) {
    const Peserta now = hai::Logged(ctx, "[ID:201221-1-476123]", [&] { return peserta_->FindById(ctx, id); });
    if (now.Id.empty()) throw domain::ErrPesertaAuthPFailed;
    if (now.Status != domain::kPesertaActive) throw inactive(now);
    if (once && now.ApiToken.valid && !now.ApiToken.value.empty()) throw domain::Failure(kSignedIn);
    throw domain::ErrPesertaAuthPFailed;
  }

  dto::PesertaData data_of(std::string id, std::string name, std::string noUjian, const NullString& ava) const {
    dto::PesertaData d;
    d.Id = std::move(id);
    d.Name = std::move(name);
    d.NoUjian = std::move(noUjian);
    if (ava.valid && !ava.value.empty()) d.Ava = storage_->GetAssetURL(ava.value);
    return d;
  }

  // Cache entries that may be absent.
  void drop(const std::string& key) {
    try {
      cache_->Delete(key);
    } catch (const domain::EntryNotFound&) {
    }
  }

  std::shared_ptr<domain::PesertaRepository> peserta_;
  std::shared_ptr<domain::DbRepository> db_;
  std::shared_ptr<domain::DeviceRepository> devices_;
  std::shared_ptr<domain::SiswaUjianRepository> attempts_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::SettingSingletonHelper> settings_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::shared_ptr<domain::DeviceService> admission_;
};

}  // namespace

std::shared_ptr<domain::AuthPesertaService> NewAuthPesertaService(const container::Repository& repo,
                                                                  const container::Helper& helper,
                                                                  const container::Service& services) {
  return std::make_shared<authPesertaService>(repo, helper, services);
}

}  // namespace cbt::service
