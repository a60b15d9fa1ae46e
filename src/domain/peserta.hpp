#pragma once
// Participants: the people who sit exams, the rows of "pesertas". The exam number is the login
// name; the password stays retrievable for the hand-outs but is stored encrypted (the repository
// encrypts on write and decrypts on read, so no caller works with the stored form; the login only
// hands it back unopened).
//
// A participant's session is the pair the participant login writes: the SHA-256 digest of the
// session token in api_token and the participant in the general cache under
// kPesertaSessionPrefix + digest. Only the repository's Tx calls below write api_token; each ends
// what it cleared or replaced everywhere (the cache entry, the exam socket) once its transaction
// has committed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "dto/peserta_dto.hpp"
#include "dto/response.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

inline constexpr const char* kPesertaSessionPrefix = "x-peserta:";
inline constexpr std::int64_t kPesertaActive = 1;
inline constexpr std::int64_t kPesertaBlocked = 0;

struct Peserta {
  std::string Id;  // random UUID v4
  std::int64_t Sesi = 0;
  std::string NoUjian;
  std::string AgamaId;
  std::string JurusanId;
  std::string Nama;
  std::string Password;  // plain text in memory; encrypted in the table
  NullString ApiToken;   // digest of the session token
  std::int64_t Status = 0;
  NullString BlockReason;
  bool AntiBlock = false;
  NullString Ava;  // storage-relative path of the photo
  NullTime BlockedAt;
  NullTime CreatedAt;
  NullTime UpdatedAt;
  // No column: the password as stored (encrypted), filled by the login's lookup only and handed
  // as it is to the login's token write, which requires it to be still in place.
  std::string StoredPassword;
};
CBT_RECORD(Peserta,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(NoUjian, "no_ujian", ""),
  CBT_FIELD(AgamaId, "agama_id", ""),
  CBT_FIELD(JurusanId, "jurusan_id", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(Password, "password", ""),
  CBT_FIELD(ApiToken, "api_token", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(BlockReason, "block_reason", ""),
  CBT_FIELD(AntiBlock, "antiblock", ""),
  CBT_FIELD(Ava, "ava", ""),
  CBT_FIELD(BlockedAt, "blocked_at", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// A participant row a write touched, with the session digest it held just before (read under the
// row's lock, so a login committed meanwhile is seen): the entry to drop when the write ended it.
struct PesertaToken {
  std::string Id;
  NullString ApiToken;
};

// The columns an administrators' edit writes besides the form's own fields, which every edit writes.
struct PesertaEdit {
  bool block = false;     // blocked_at: a block stamps its time; an unblock keeps the last one
  bool photo = false;     // ava: the form sent a new photo or removed it
  bool password = false;  // a new password was given
  // A block or a new password ends the participant's session (api_token cleared).
  bool ends_session() const { return block || password; }
};

// Lookups of one row give a zero record (empty Id) when there is none; list lookups with an empty
// list match nothing. Failures are thrown as the database reports them; nothing is logged here.
// Writes other than Save/SaveAll touch only the columns they name, so a session token a login
// wrote meanwhile is never written back stale; each tells whether it found its row.
//
// Sessions: the calls taking a Tx are the only ones that delete, clear or replace a session
// token, and each registers on that transaction the ending of the sessions its statement ended
// (a one-statement transaction, DbRepository::BeginSingle, costs no more than the statement).
// Save, SaveAll and SaveAllTx never write a token: a new row holds no session.
class PesertaRepository {
 public:
  virtual ~PesertaRepository() = default;
  // The rows of the ids deleted, with the digests they held; their sessions end.
  virtual std::vector<PesertaToken> DeleteByIdsTx(const Context& ctx, Tx& tx, const std::vector<std::string>& ids) = 0;
  // Every row (a restore); every participant's session ends.
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Distinct participants by exam number ascending (see dto::QueryPeserta).
  virtual std::vector<Peserta> Find(const Context& ctx, const dto::QueryPeserta& q) = 0;
  virtual Peserta FindByApiToken(const Context& ctx, const std::string& digest) = 0;
  virtual Peserta FindById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<Peserta> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Peserta FindByNoUjian(const Context& ctx, const std::string& noUjian) = 0;
  // The participant of that exam number whose password equals `password` (compared in constant
  // time in code, never in SQL), with StoredPassword set; a zero record otherwise.
  virtual Peserta FindByNoUjianAndPassword(const Context& ctx, const std::string& noUjian,
                                           const std::string& password) = 0;
  virtual std::vector<Peserta> FindByNoUjians(const Context& ctx, const std::vector<std::string>& noUjians) = 0;
  virtual std::vector<Peserta> FindByTokenNotNull(const Context& ctx) = 0;
  // One page: distinct rows; total counts the joined rows; to = offset + rows + 1.
  virtual dto::Pagination<Peserta> Paginate(const Context& ctx, const dto::QueryPeserta& q) = 0;
  // The same page numbered by what it shows: total counts each participant once (one in two of
  // the listed groups too); to = offset + rows, the number of the last row shown.
  virtual dto::Pagination<Peserta> PaginateDistinct(const Context& ctx, const dto::QueryPeserta& q) = 0;
  virtual void Save(const Context& ctx, const Peserta& p) = 0;
  // Every row in one transaction, in statements under the parameter limit.
  virtual void SaveAll(const Context& ctx, const std::vector<Peserta>& list) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Peserta>& list) = 0;
  // api_token NULL on the row holding that digest, whose session ends; false when none did.
  virtual bool SetNullApiTokenTx(const Context& ctx, Tx& tx, const std::string& digest) = 0;
  // api_token NULL on the rows of the ids; answers the sessions so ended (rows that held none are
  // left out).
  virtual std::vector<PesertaToken> SetNullApiTokenByIdsTx(const Context& ctx, Tx& tx,
                                                           const std::vector<std::string>& ids) = 0;

  // Column-wise writes of one row by id. Each answers the digest the row held before the write
  // (cleared when the write ends the session), or nullopt when no row has that id.
  // The administrators' edit: sesi, no_ujian, agama_id, jurusan_id, nama, status, block_reason and
  // antiblock, and of the rest only what `edit` names, from the record. Nothing read before the
  // write goes back: a photo import, a new password or a block's time committed meanwhile stays.
  // An edit that ends the session (a block tells his socket the record's block reason) ends it.
  virtual std::optional<NullString> UpdateDetailsTx(const Context& ctx, Tx& tx, const Peserta& p,
                                                    PesertaEdit edit) = 0;
  // ava only; answers the session digest the row held (for its cached copy), nullopt when no row
  // has that id.
  virtual std::optional<NullString> UpdateAva(const Context& ctx, const std::string& id, const std::string& ava) = 0;
  // status, block_reason and blocked_at; when endSession the session ends, his socket told the
  // reason first.
  virtual std::optional<NullString> UpdateBlockTx(const Context& ctx, Tx& tx, const std::string& id,
                                                  std::int64_t status, const NullString& reason,
                                                  const NullTime& blockedAt, bool endSession) = 0;
  // password and updated_at; the session ends.
  virtual std::optional<NullString> UpdatePasswordTx(const Context& ctx, Tx& tx, const std::string& id,
                                                     const std::string& password, const NullTime& updatedAt) = 0;
  // The login's session write, api_token = digest, made only while the participant is active, still
  // holds the password the login verified (`storedPassword`, as FindByNoUjianAndPassword read it)
  // and, when `whenSignedOut`, holds no session: the check and the write are one statement on the
  // locked row, so of two logins at once only one passes it, and a password changed during the
  // login leaves it without a session. nullopt when it was not written. The session it replaced
  // (another device's) ends.
  virtual std::optional<NullString> SetApiTokenTx(const Context& ctx, Tx& tx, const std::string& id,
                                                  const std::string& digest, const std::string& storedPassword,
                                                  bool whenSignedOut) = 0;
};

// Failures are thrown: named domain errors (ErrDataNotFound, ...), formatted domain::Failure texts
// of the imports, database errors. Every session this service ends is cleared in the table and in
// the general cache.
class PesertaService {
 public:
  virtual ~PesertaService() = default;
  virtual std::vector<dto::PesertaData> Select(const Context& ctx, const dto::QueryPeserta& q) = 0;
  virtual dto::Pagination<dto::PesertaDetailData> Index(const Context& ctx, const dto::QueryPeserta& q) = 0;
  virtual void Store(const Context& ctx, const dto::CreatePesertaReq& req) = 0;
  // req.Id names the participant.
  virtual void Update(const Context& ctx, const dto::CreatePesertaReq& req) = 0;
  virtual void Delete(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // All or nothing from the workbook at `path`.
  virtual void StoreFromExcel(const Context& ctx, const std::string& path) = 0;
  // Photos from the zip at `path`, each named by exam number; answers the stored photos that name
  // no participant (their storage paths) and the entries not stored, with the reason.
  virtual dto::PhotoImportResult BulkPhoto(const Context& ctx, const std::string& path) = 0;
  virtual dto::Pagination<dto::PesertaData> IndexLogin(const Context& ctx, const dto::QueryPeserta& q) = 0;
  virtual void ResetLogin(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void ResetAllLogin(const Context& ctx) = 0;
  virtual void Activate(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Every participant found for the ids, as read (the already blocked included).
  virtual std::vector<Peserta> InActivate(const Context& ctx, const std::vector<std::string>& ids,
                                          const std::string& reason) = 0;
  virtual void ReGeneratePassword(const Context& ctx, const std::vector<std::string>& ids) = 0;
};

}  // namespace cbt::domain
