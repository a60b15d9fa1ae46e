/*
 * Lists, creates, changes, locks and previews question banks for the user found in the request
 * context. Reads collect the ids a set of banks refers to, fetch each related table with one query
 * and join the rows in memory through maps keyed by id. Changes to an existing bank first load it
 * and apply the owner rule, then write through a repository call made for that one change.
 * Updating or deleting a bank also hands the record as it was before to a background task, which
 * may store it in the trash log. Locking, unlocking and editing the supports list guard against
 * concurrent changes, the first two by a conditional write and the last by a row lock.
 */
#include "service/banksoal_service.hpp"

#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "collection/soal_view.hpp"
#include "domain/competence.hpp"
#include "domain/errors.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/matpel.hpp"
#include "domain/media.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "domain/trash.hpp"
#include "domain/user.hpp"
#include "service/banksoal_service_impl.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Banksoal;
using hai::Logged;

constexpr const char* kWeightsNot100 = "persentase harus 100, mohon untuk memastikan itu. terimakasih";
constexpr const char* kWrongSecret = "password salah, banksoal gagal dibuka";
constexpr const char* kNoQuestions = "banksoal tidak memiliki soal, silakan input soal terlebih dahulu";
// The bcrypt cost is an exponent: 10 means 2^10 = 1024 key setup rounds, and each step up doubles
// the time of a lock and of an unlock.
constexpr int kLockCost = 10;

// NULL and the empty string become the same text here. That suits the map lookups below, because
// IdSet never collects an empty id and so "" is not asked for.
std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }
// The reverse for optional references: an empty id from the request is stored as NULL, not as an
// empty string.
NullString null_if_empty(const std::string& s) { return s.empty() ? NullString() : NullString(s); }
NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// The sixteen weights add up to exactly 100. Checked arithmetic: a sum that overflows is not 100.
bool weights_total_100(const dto::TipeSoalCounter& w) {
  // Weights of 60 and 40 with all others at zero give 100 and pass; 60 and 30 give 90 and fail.
  std::int64_t sum = 0;
  bool overflow = false;
  fields::for_each<dto::TipeSoalCounter>([&](const auto& f) {
    // On overflow the builtin still stores the wrapped sum, so the flag has to stay set: later
    // weights could otherwise bring a wrapped sum back to 100.
    if (__builtin_add_overflow(sum, w.*(f.ptr), &sum)) overflow = true;
  });
  return !overflow && sum == 100;
}

// Distinct non-empty values in the order first seen.
class IdSet {
 public:
  // The set decides whether an id is new and the vector keeps the order, so "a", "b", "", "a" ends
  // as "a", "b".
  void add(const std::string& id) {
    if (!id.empty() && seen_.insert(id).second) list_.push_back(id);
  }
  void add(const NullString& id) {
    if (id.valid) add(id.value);
  }
  const std::vector<std::string>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

// Turns fetched rows into a lookup map and takes over their contents. When two rows share a key,
// emplace keeps the first and drops the second.
template <class T, class Key>
std::unordered_map<std::string, T> by_key(std::vector<T> rows, Key key) {
  std::unordered_map<std::string, T> out;
  for (auto& r : rows) {
    // The key is taken before the row is moved on the next line; read afterwards, it would come
    // from a moved-from row.
    std::string k = key(r);
    out.emplace(std::move(k), std::move(r));
  }
  return out;
}

}  // namespace

bool IsBanksoalAuthor(const dto::UserData& caller, const Banksoal& bank) {
  // A bank without an author reads as "", so without the first test a caller with no id would
  // count as its author.
  return !caller.Id.empty() && text_of(bank.Author) == caller.Id;
}

bool SeesEveryBanksoal(const dto::UserData& caller) {
  return caller.Role == kRoleHeadMaster || caller.Role == kRoleOperator;
}

bool MayActOnBanksoal(const dto::UserData& caller, const Banksoal& bank) {
  return SeesEveryBanksoal(caller) || IsBanksoalAuthor(caller, bank);
}

banksoalService::banksoalService(const container::Repository& repo, const container::Helper& helper,
                                 const config::Config& cfg, TaskRunner runner)
    : repoIc_(repo), helperIc_(helper), conf_(cfg), runner_(std::move(runner)) {
  // Tests the member, since the parameter has already been moved from.
  if (!runner_) runner_ = DetachedTaskRunner();
}

Banksoal banksoalService::owned_bank(const Context& ctx, const dto::UserData& caller, const std::string& id,
                                     std::string_view readTag) const {
  auto bank = Logged(ctx, readTag, [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  // A missing bank arrives as a record with an empty Id. Both cases give the same error, so the
  // answer does not reveal that another author's bank exists.
  if (bank.Id.empty() || !MayActOnBanksoal(caller, bank)) throw domain::ErrDataNotFound;
  return bank;
}

std::vector<dto::BanksoalShort> banksoalService::Select(const Context& ctx) {
  const auto caller = util::GetUserValueInterface(ctx);
  auto banks = Logged(ctx, "[ID:201221-1-527023]", [&] {
    if (SeesEveryBanksoal(caller)) return repoIc_.BanksoalRepository->Find(ctx);
    return repoIc_.BanksoalRepository->FindByAuthor(ctx, caller.Id);
  });
  IdSet subjects;
  for (const auto& b : banks) subjects.add(b.MatpelId);
  std::unordered_map<std::string, domain::Matpel> matpels;
  // With no subject id on any bank the query is skipped and the map stays empty.
  if (!subjects.empty())
    matpels = by_key(Logged(ctx, "[ID:1721461115]",
                            [&] { return repoIc_.MatpelRepository->FindByIds(ctx, subjects.list()); }),
                     [](const domain::Matpel& m) { return m.Id; });

  std::vector<dto::BanksoalShort> out;
  out.reserve(banks.size());
  for (const auto& b : banks) {
    dto::BanksoalShort s;
    s.Id = b.Id;
    s.KodeBanksoal = b.KodeBanksoal;
    // A bank whose subject is NULL or was not found is still listed, with an empty MatpelName.
    if (auto it = matpels.find(text_of(b.MatpelId)); it != matpels.end()) s.MatpelName = text_of(it->second.Nama);
    out.push_back(std::move(s));
  }
  return out;
}

// Reads one page of banks, then makes at most four more queries, each limited to the ids on that
// page, so their number does not grow with the page size. Unlike in Show, a failed name lookup
// here fails the whole call.
dto::Pagination<dto::BanksoalData> banksoalService::Index(const Context& ctx, const dto::QueryBanksoal& query) {
  const auto caller = util::GetUserValueInterface(ctx);
  dto::QueryBanksoal q = query;
  // For every role but "EVIL" the caller's own id replaces whatever author filter the query
  // carried.
  if (caller.Role != kRoleHeadMaster) q.AuthorID = caller.Id;
  auto page = Logged(ctx, "[ID:201221-2-527023]", [&] { return repoIc_.BanksoalRepository->Paginate(ctx, q); });

  IdSet subjects, banks, competences, authors;
  for (const auto& b : page.Data) {
    subjects.add(b.MatpelId);
    banks.add(b.Id);
    competences.add(b.CompetenceId);
    authors.add(b.Author);
  }
  std::unordered_map<std::string, domain::Matpel> matpels;
  if (!subjects.empty())
    matpels = by_key(Logged(ctx, "[ID:201221-3-527023]",
                            [&] { return repoIc_.MatpelRepository->FindByIds(ctx, subjects.list()); }),
                     [](const domain::Matpel& m) { return m.Id; });
  std::unordered_map<std::string, dto::TipeSoalCounter> inputted;
  if (!banks.empty()) {
    auto counts =
        Logged(ctx, "[ID:201221-4-527023]", [&] { return repoIc_.SoalRepository->Inputted(ctx, banks.list()); });
    for (const auto& c : counts) {
      if (!c.TipeSoal.valid) continue;
      // Rows come per bank and question type, so several rows fill different fields of one
      // counter, created at the bank's first row. The value is assigned, not added: a second row
      // of the same type would replace the first. A type without a slot is passed over.
      auto& counter = inputted[c.BanksoalId];
      if (auto* slot = domain::CounterSlot(counter, c.TipeSoal.value)) *slot = c.Total.valid ? c.Total.value : 0;
    }
  }
  std::unordered_map<std::string, domain::Competence> comps;
  if (!competences.empty())
    comps = by_key(Logged(ctx, "[ID:201221-5-527023]",
                          [&] { return repoIc_.CompetenceRepository->FindByIds(ctx, competences.list()); }),
                   [](const domain::Competence& c) { return c.Id; });
  std::unordered_map<std::string, domain::User> users;
  if (!authors.empty())
    users = by_key(Logged(ctx, "[ID:1731731700]",
                          [&] { return repoIc_.UserRepository->FindByIds(ctx, authors.list()); }),
                   [](const domain::User& u) { return u.Id; });

  std::vector<dto::BanksoalData> data;
  data.reserve(page.Data.size());
  for (const auto& b : page.Data) {
    dto::BanksoalData d;
    d.Id = b.Id;
    d.CompetenceId = text_of(b.CompetenceId);
    if (auto it = comps.find(d.CompetenceId); it != comps.end()) {
      d.CompetenceCode = it->second.Code;
      d.CompetenceName = it->second.Name;
    }
    d.KodeBanksoal = b.KodeBanksoal;
    d.JumlahSoal = domain::QuotasOf(b);
    d.IsLocked = b.IsLocked;
    d.LockBy = text_of(b.LockBy);
    d.Persen = domain::WeightsOf(b);
    // A bank without counted questions has no entry and keeps the counter d was built with.
    if (auto it = inputted.find(b.Id); it != inputted.end()) d.Inputted = it->second;
    d.MatpelId = text_of(b.MatpelId);
    if (auto it = matpels.find(d.MatpelId); it != matpels.end()) d.MatpelName = text_of(it->second.Nama);
    d.Author = text_of(b.Author);
    if (auto it = users.find(d.Author); it != users.end()) d.AuthorName = it->second.Name;
    d.SequenceType = b.SequenceType;
    d.Supports = domain::SupportsOf(b);
    data.push_back(std::move(d));
  }
  return dto::Pagination<dto::BanksoalData>::like(page, std::move(data));
}

dto::BanksoalInquiry banksoalService::Show(const Context& ctx, const std::string& id) {
  auto b = Logged(ctx, "[ID:201221-10-527023]", [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  if (b.Id.empty()) throw domain::ErrDataNotFound;
  dto::BanksoalInquiry out;
  out.Id = b.Id;
  out.KodeBanksoal = b.KodeBanksoal;
  out.CompetenceId = text_of(b.CompetenceId);
  out.MatpelId = text_of(b.MatpelId);
  out.SequenceType = b.SequenceType;
  out.Supports = domain::SupportsOf(b);
  // The names are decoration: a failed or empty lookup leaves them empty.
  try {
    if (!out.CompetenceId.empty()) {
      auto c = repoIc_.CompetenceRepository->FindById(ctx, out.CompetenceId);
      out.CompetenceCode = c.Code;
      out.CompetenceName = c.Name;
    }
  } catch (const std::exception&) {
  }
  // Kept apart from the competence lookup, so that a failure there does not cost the subject name
  // too.
  try {
    if (!out.MatpelId.empty()) out.MatpelName = text_of(repoIc_.MatpelRepository->FindById(ctx, out.MatpelId).Nama);
  } catch (const std::exception&) {
  }
  return out;
}

// Checks the weights, builds the bank and its media folder, commits both, and only then copies
// questions from the banks listed in CopyFromId.
dto::BanksoalCreateResult banksoalService::Save(const Context& ctx, const dto::BanksoalCreateReq& req) {
  const auto caller = util::GetUserValueInterface(ctx);
  // The total is checked only when no competence is given; with one, the weights are stored as
  // they came.
  if (req.CompetenceId.empty() && !weights_total_100(req.Persen)) throw domain::Failure(kWeightsNot100);

  Banksoal b;
  // The id is made here and not by the database, so the folder can name the bank as its parent
  // before either row is written.
  b.Id = util::NewUUID();
  b.CompetenceId = null_if_empty(req.CompetenceId);
  b.KodeBanksoal = req.KodeBanksoal;
  b.SequenceType = req.SequenceType;
  domain::SetQuotas(b, req.Jumlah);
  b.Persen = json::to_json(req.Persen);
  b.MatpelId = req.MatpelId;
  b.Author = caller.Id;
  b.IsLocked = false;
  b.CreatedAt = now();

  domain::Media folder;
  folder.Id = util::NewUUID();
  folder.Name = domain::kMediaDirectoryPrefix + util::NewULID();
  folder.IsDirectory = true;
  folder.ParentId = b.Id;
  folder.CreatedAt = b.CreatedAt;

  // A bank never exists without its media folder: both rows in one transaction.
  {
    domain::Tx tx = Logged(ctx, "[ID:201221-9-527023]", [&] { return repoIc_.DbRepository->Begin(ctx); });
    Logged(ctx, "[ID:201221-9-527023]", [&] { repoIc_.BanksoalRepository->SaveTx(ctx, tx, b); });
    Logged(ctx, "[ID:201017-1-348123]", [&] { repoIc_.MediaRepository->SaveTx(ctx, tx, folder); });
    Logged(ctx, "[ID:201221-9-527023]", [&] { tx.Commit(); });
  }
  dto::BanksoalCreateResult out;
  // Runs after the commit because the copies need the bank to exist. A source that cannot be
  // copied is reported in NotCopied, and the new bank stays.
  out.NotCopied = copy_into(ctx, b, req.CopyFromId, out.Texts);
  return out;
}

void banksoalService::Update(const Context& ctx, const dto::BanksoalCreateReq& req) {
  const auto caller = util::GetUserValueInterface(ctx);
  Banksoal b = owned_bank(ctx, caller, req.Id, "[ID:201017-1-288123]");
  // Copied before the first assignment below, since the trash record must show the values from
  // before the change.
  Banksoal previous = b;
  b.CompetenceId = null_if_empty(req.CompetenceId);
  b.SequenceType = req.SequenceType;
  b.KodeBanksoal = req.KodeBanksoal;
  domain::SetQuotas(b, req.Jumlah);
  b.Persen = json::to_json(req.Persen);
  b.MatpelId = req.MatpelId;
  b.UpdatedAt = now();
  // Only the columns this change owns: a lock or a support added meanwhile stays.
  Logged(ctx, "[ID:201017-1-338123]", [&] { repoIc_.BanksoalRepository->UpdateDetails(ctx, b); });
  // Started only once the write has succeeded; a failed update throws above and leaves no trash
  // record.
  start_trash_task(domain::kTrashUpdateQuestionBank, std::move(previous));
}

void banksoalService::Delete(const Context& ctx, const std::string& id) {
  const auto caller = util::GetUserValueInterface(ctx);
  Banksoal b = owned_bank(ctx, caller, id, "[ID:201017-1-368123]");
  Logged(ctx, "[ID:201017-1-378123]", [&] { repoIc_.BanksoalRepository->DeleteById(ctx, b.Id); });
  // The record was read before the delete, so the task has its full contents without reading the
  // bank again.
  start_trash_task(domain::kTrashDeleteQuestionBank, std::move(b));
}

// Does nothing when either repository is absent. Otherwise it hands the runner a task that does
// not report back, so the caller's change stands whether or not the record is stored. `action` is
// captured as a bare pointer and must point to text that lives as long as the program.
void banksoalService::start_trash_task(const char* action, Banksoal previous) const {
  auto answers = repoIc_.JawabanPesertaRepository;
  auto trash = repoIc_.TrashRepository;
  if (!answers || !trash) return;
  // The lock secret's hash never leaves the bank table.
  previous.KeyLock = NullString();
  // Captures copies of the repository pointers and not `this`, so the task does not depend on the
  // service object still existing when it runs.
  runner_([answers, trash, action, previous = std::move(previous)] {
    // The task may outlive the request, whose context could by then be past its deadline.
    const Context bg = Context::background();
    // The outer handler swallows everything, because an exception leaving a thread's function ends
    // the whole process. Only a failed Store is logged.
    try {
      const std::string cor = util::NewULID();
      // A bank that no participant has answered leaves no trash record.
      if (!answers->ExistsByBanksoalId(bg, previous.Id)) return;
      try {
        trash->Store(bg, action, cor, previous);
      } catch (const std::exception& e) {
        hai::Warn(bg, std::string("[ID:1733586199]") + e.what());
      }
    } catch (...) {
    }
  });
}

void banksoalService::Transfer(const Context& ctx, const std::string& id, const std::string& newAuthor) {
  const auto caller = util::GetUserValueInterface(ctx);
  auto b = Logged(ctx, "[ID:1731734195]", [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  if (b.Id.empty()) {
    hai::Error(ctx, "[ID:1731734221]", "data banksoal not found=");
    throw domain::ErrDataNotFound;
  }
  // Here a bank of another author is answered with ErrPermission, where owned_bank would say not
  // found; that is why this method does its own read and check.
  if (!MayActOnBanksoal(caller, b)) {
    hai::Error(ctx, "[ID:1731734291]", "user not author of banksoal");
    throw domain::ErrPermission;
  }
  Logged(ctx, "[ID:1731734398]", [&] { repoIc_.BanksoalRepository->UpdateAuthor(ctx, b.Id, newAuthor); });
}

void banksoalService::Locked(const Context& ctx, const std::string& id, const std::string& secret) {
  const auto caller = util::GetUserValueInterface(ctx);
  // The caller's id is stored with the lock, so a caller without one is refused before anything is
  // read.
  if (caller.Id.empty()) throw domain::ErrUserNotFound;
  Banksoal b = owned_bank(ctx, caller, id, "[ID:201021-1-328123]");
  // A locked bank is never locked again: its first secret stays the one that opens it.
  if (b.IsLocked) throw domain::ErrDataNotFound;
  // bcrypt reads at most 72 bytes; a longer secret would store a lock no secret opens.
  if (secret.size() > dto::kLockSecretMaxBytes) throw domain::ErrValidation;
  // Hashing is slow on purpose, so it comes after the cheap checks.
  const std::string hash = util::HashPassword(secret, kLockCost);
  // Written only while the bank is still unlocked: of two locks at once the first one stays.
  const bool locked = Logged(ctx, "[ID:201021-1-408123]",
                             [&] { return repoIc_.BanksoalRepository->LockIfUnlocked(ctx, b.Id, hash, caller.Id); });
  // False means the bank was no longer unlocked at the write, for example because another lock
  // came in after the read above. The answer is the same as for a bank found locked.
  if (!locked) throw domain::ErrDataNotFound;
}

void banksoalService::Unlocked(const Context& ctx, const std::string& id, const std::string& secret) {
  const auto caller = util::GetUserValueInterface(ctx);
  if (caller.Id.empty()) throw domain::ErrUserNotFound;
  Banksoal b = owned_bank(ctx, caller, id, "[ID:201021-1-568123]");
  if (!b.IsLocked) throw domain::ErrDataNotFound;
  // A salted hash differs each time it is made, so the secret is verified against the stored hash
  // and not hashed again and compared. A locked bank without a stored hash is answered like a
  // wrong secret.
  if (!b.KeyLock.valid || !util::VerifyPassword(secret, b.KeyLock.value)) throw domain::Failure(kWrongSecret);
  // Written only while the bank is still locked by the secret just verified.
  const bool unlocked = Logged(ctx, "[ID:201021-1-578123]",
                               [&] { return repoIc_.BanksoalRepository->UnlockIfKey(ctx, b.Id, b.KeyLock.value); });
  // If the bank was unlocked and locked again since the read, it carries another hash, so the
  // write does not match and the newer lock stays.
  if (!unlocked) throw domain::ErrDataNotFound;
}

// Runs the whole read, change and write in one transaction; AddSupport and DeleteSupport supply
// only the step in the middle.
void banksoalService::change_supports(
    const Context& ctx, const std::string& id, std::string_view readTag, std::string_view writeTag,
    const std::function<NullString(std::vector<dto::BanksoalSupportData>)>& change) {
  const auto caller = util::GetUserValueInterface(ctx);
  // The list is read and written under the row's lock: two changes at once apply one after the
  // other, and neither writes back a list the other has changed.
  domain::Tx tx = Logged(ctx, readTag, [&] { return repoIc_.DbRepository->Begin(ctx); });
  auto b = Logged(ctx, readTag, [&] { return repoIc_.BanksoalRepository->FindByIdForUpdateTx(ctx, tx, id); });
  // Repeats the test of owned_bank on the row read in this transaction, since owned_bank reads
  // outside it. Throwing here skips the write and the commit.
  if (b.Id.empty() || !MayActOnBanksoal(caller, b)) throw domain::ErrDataNotFound;
  // The callback runs while the row is locked, so it should stay short and not touch the same bank
  // through another connection.
  const NullString supports = change(domain::SupportsOf(b));
  Logged(ctx, writeTag, [&] { repoIc_.BanksoalRepository->UpdateSupportsTx(ctx, tx, b.Id, supports); });
  Logged(ctx, writeTag, [&] { tx.Commit(); });
}

void banksoalService::AddSupport(const Context& ctx, const std::string& id, const dto::BanksoalSupportData& entry) {
  dto::BanksoalSupportData e = entry;
  // For these two types the value goes through ReverseAssetPath before it is stored; other types,
  // or a missing storage helper, keep it as given.
  if ((e.Type == dto::kSupportReference || e.Type == dto::kSupportListeningDirect) && helperIc_.StorageHelper)
    e.Value = helperIc_.StorageHelper->ReverseAssetPath(e.Value);
  change_supports(ctx, id, "[ID:201117-1-113123]", "[ID:201117-1-153123]", [&](auto list) {
    list.push_back(e);
    return NullString(json::to_json(list));
  });
}

// Removes every entry with the code: from A, B, A, deleting A leaves B. An unknown code is no
// error; the list is written back with the same entries.
void banksoalService::DeleteSupport(const Context& ctx, const std::string& id, const std::string& code) {
  change_supports(ctx, id, "[ID:201117-1-173123]", "[ID:201117-2-173123]", [&](auto list) {
    std::vector<dto::BanksoalSupportData> kept;
    for (auto& e : list)
      if (e.Code != code) kept.push_back(std::move(e));
    // An emptied list is stored as the JSON text null, not as a database NULL and not as [].
    return NullString(kept.empty() ? std::string("null") : json::to_json(kept));
  });
}

dto::BanksoalPreview banksoalService::Preview(const Context& ctx, const std::string& id) {
  auto b = Logged(ctx, "[ID:201221-6-527023]", [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  // The lock keeps a bank's questions out of sight, here as in the question list.
  if (b.IsLocked) throw domain::ErrBanksoalLocked;
  std::vector<domain::Soal> soals;
  if (!b.Id.empty())
    soals = Logged(ctx, "[ID:201221-7-527023]",
                   [&] { return repoIc_.SoalRepository->FindByBanksoalId(ctx, b.Id, b.SequenceType); });
  // A missing bank ends here too: its questions are not queried, so it gets the same message as a
  // bank without questions.
  if (soals.empty()) throw domain::Failure(kNoQuestions);

  std::vector<std::string> ids;
  ids.reserve(soals.size());
  for (const auto& s : soals) ids.push_back(s.Id);
  // One query fetches the answer-key rows of all questions; grouping them by question id spares a
  // query per question in the loop below.
  auto rows = Logged(ctx, "[ID:201221-8-527023]", [&] { return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
  auto rowsBySoal = collection::Collection(std::move(rows)).GroupKeyString(collection::jawaban_soal::GetSoalId);

  dto::BanksoalPreview out;
  auto& d = out.Banksoal;
  d.Id = b.Id;
  d.CompetenceId = text_of(b.CompetenceId);
  d.KodeBanksoal = b.KodeBanksoal;
  d.JumlahSoal = domain::QuotasOf(b);
  d.Persen = domain::WeightsOf(b);
  d.SequenceType = b.SequenceType;
  try {
    // Both subject fields are filled from the row found, so a failed lookup leaves the id empty as
    // well, while CompetenceId was set above and survives a failed lookup.
    if (b.MatpelId.valid && !b.MatpelId.value.empty()) {
      auto m = repoIc_.MatpelRepository->FindById(ctx, b.MatpelId.value);
      d.MatpelId = m.Id;
      d.MatpelName = text_of(m.Nama);
    }
  } catch (const std::exception&) {
  }
  try {
    if (!d.CompetenceId.empty()) {
      auto c = repoIc_.CompetenceRepository->FindById(ctx, d.CompetenceId);
      d.CompetenceCode = c.Code;
      d.CompetenceName = c.Name;
    }
  } catch (const std::exception&) {
  }

  const std::string& base = conf_.Server.ServerAssetURL;
  out.Soal.reserve(soals.size());
  for (const auto& s : soals) {
    auto rows = rowsBySoal.find(s.Id);
    // A question without answer-key rows is passed as a null pointer. Otherwise the pointer refers
    // into rowsBySoal, which must stay unchanged while the view is made.
    dto::SoalData q = collection::soal_view::Make(s, rows == rowsBySoal.end() ? nullptr : &rows->second, base);
    // A NULL or zero creation time leaves the field unset instead of showing a date made from
    // zero.
    if (s.CreatedAt.valid && !s.CreatedAt.value.is_zero()) q.CreatedAt = timeutil::local_datetime(s.CreatedAt.value.us);
    out.Soal.push_back(std::move(q));
  }
  return out;
}

std::shared_ptr<domain::BanksoalService> NewBanksoalService(const container::Repository& repo,
                                                            const container::Helper& helper,
                                                            const config::Config& cfg, TaskRunner runner) {
  return std::make_shared<banksoalService>(repo, helper, cfg, std::move(runner));
}

}  // namespace cbt::service
