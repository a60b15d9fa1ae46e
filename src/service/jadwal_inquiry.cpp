// Inquiry lists: exam numbers kept in the general cache under an inquiry key, from which a new
// "SP" schedule's special list is filled.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "domain/cache.hpp"
#include "domain/errors.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/peserta.hpp"
#include "domain/sesi_schedule.hpp"
#include "domain/siswa_ujian.hpp"
#include "service/jadwal_access.hpp"
#include "service/jadwal_service_impl.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/fields.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

constexpr std::string_view kAppendTag = "[ID:201100-2-094223]";

// Reasons of a new schedule's special list beside the skipped numbers' own (see JadwalService):
// an entry with an empty number speaks for the whole inquiry list.
constexpr const char* kSkipListNotFound = "inquiry list not found";  // the key is not (or no longer) cached
constexpr const char* kSkipListUnreadable = "inquiry list unreadable";
constexpr const char* kSkipNotStored = "not stored";  // the number named a participant; his row failed

dto::PesertaData shown(const domain::Peserta& p) {
  return {p.Id, p.Nama, p.NoUjian, p.Ava.valid ? p.Ava.value : std::string(), 0};
}

}  // namespace

std::string jadwalService::storeInquiryList(const std::vector<std::string>& noUjians) {
  const std::string key = util::NewULID();
  // No number read is stored as the JSON value null.
  repo_.CacheGeneralRepository->Set(domain::kInquiryKeyPrefix + key,
                                    noUjians.empty() ? std::string("null") : json::to_json(noUjians));
  return key;
}

Skipped jadwalService::participantAppend(const Context& ctx, const std::string& inquiryKey,
                                        const std::string& jadwalId) {
  // The schedule stands whatever happens here, but the answer says what did not: the numbers that
  // named nobody (so that a typo in the workbook shows before exam morning), an entry without a
  // number when the inquiry list itself is gone or unreadable (a restart, an expired key), and
  // each number whose row could not be stored. An "SP" schedule created without a key has asked
  // for no list and gets none.
  SkippedNumbers skipped;
  if (inquiryKey.empty()) return {};
  std::optional<std::string> cached;
  try {
    cached = repo_.CacheGeneralRepository->Find(domain::kInquiryKeyPrefix + inquiryKey);
  } catch (const std::exception& e) {
    hai::Error(ctx, kAppendTag, e.what());
    skipped.add("", kSkipListUnreadable);
    return skipped.take();
  }
  if (!cached) {
    hai::Error(ctx, kAppendTag, "inquiry list [" + inquiryKey + "] not found for jadwal [" + jadwalId + "]");
    skipped.add("", kSkipListNotFound);
    return skipped.take();
  }
  std::vector<std::string> numbers;
  auto parsed = json::parse(*cached);
  if (!parsed || (!parsed->is_null() && !json::read(*parsed, numbers))) {
    hai::Error(ctx, kAppendTag, "inquiry list [" + inquiryKey + "] cannot be read");
    skipped.add("", kSkipListUnreadable);
    return skipped.take();
  }
  if (numbers.empty()) return {};

  std::vector<std::string> pending = numbers;  // the numbers whose rows are not stored yet
  try {
    std::unordered_map<std::string, std::string> idOf;
    for (const auto& p : repo_.PesertaRepository->FindByNoUjians(ctx, numbers)) idOf.emplace(p.NoUjian, p.Id);
    std::vector<domain::JadwalPeserta> rows;
    pending.clear();
    for (const auto& n : numbers) {  // a number listed twice gives two rows, as the list says
      if (auto it = idOf.find(n); it != idOf.end()) {
        rows.push_back({util::NewUUID(), jadwalId, it->second});
        pending.push_back(n);
      } else {
        skipped.add(n, kSkipNotFound);
      }
    }
    if (!rows.empty()) {
      // Under the list's lock, so that an add to the new list waits for these rows and sees them.
      domain::Tx tx = repo_.DbRepository->Begin(ctx);
      repo_.JadwalPesertaRepository->LockListTx(ctx, tx, jadwalId);
      repo_.JadwalPesertaRepository->SaveAllTx(ctx, tx, rows);
      tx.Commit();
    }
  } catch (const std::exception& e) {
    hai::Error(ctx, kAppendTag, e.what());
    for (const auto& n : pending) skipped.add(n, kSkipNotStored);
  }
  return skipped.take();
}

dto::JadwalInqSpecificData jadwalService::InquirySpecific(const Context& ctx, const std::string& path) {
  const auto rows = reader::xlsx::read_import_sheet(ctx, path, "[ID:201123-1-473223]", "[ID:201123-1-473223]");
  std::vector<std::string> numbers;
  for (std::size_t r = 1; r < rows.size(); ++r) {  // the first row is the header
    const auto& cells = rows[r];
    if (cells.size() < 2) continue;
    if (cells[0].empty() && cells[1].empty()) break;
    numbers.push_back(cells[1]);  // also when empty: cell A alone decides the end
  }
  dto::JadwalInqSpecificData out;
  out.TotalData = static_cast<std::int64_t>(numbers.size());
  try {
    out.InquiryKey = storeInquiryList(numbers);
  } catch (const std::exception& e) {
    hai::Error(ctx, "[ID:201123-2-473223]", e.what());
  }
  return out;
}

dto::ParticipantNDoneData jadwalService::InquiryHasNotDone(const Context& ctx, const std::string& id) {
  const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, id, "[ID:201120-1-275223]");
  const auto sesiRows =
      Logged(ctx, "[ID:1714185917]", [&] { return repo_.SesiScheduleRepository->FindByJadwalId(ctx, j.Id); });

  // Participants in the order of their first session row, each once.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& r : sesiRows)
    if (seen.insert(r.StudentId).second) ids.push_back(r.StudentId);
  std::unordered_map<std::string, domain::Peserta> byId;
  if (!ids.empty())
    for (auto& p : Logged(ctx, "[ID:1714186017]", [&] { return repo_.PesertaRepository->FindByIds(ctx, ids); }))
      byId.emplace(p.Id, std::move(p));

  std::unordered_set<std::string> sat;
  for (const auto& a :
       Logged(ctx, "[ID:201121-335223]", [&] { return repo_.SiswaUjianRepository->FindByJadwalId(ctx, j.Id); }))
    sat.insert(a.PesertaId);

  dto::ParticipantNDoneData out;
  std::vector<std::string> numbers;
  for (const auto& pid : ids) {
    auto it = byId.find(pid);
    if (it == byId.end() || sat.count(pid)) continue;
    out.Peserta.push_back(shown(it->second));
    numbers.push_back(it->second.NoUjian);
  }
  std::sort(out.Peserta.begin(), out.Peserta.end(),
            [](const dto::PesertaData& a, const dto::PesertaData& b) { return a.NoUjian < b.NoUjian; });
  try {
    out.InquiryKey = storeInquiryList(numbers);
  } catch (const std::exception& e) {
    hai::Error(ctx, "[ID:201120-2-275223]", e.what());
  }
  return out;
}

}  // namespace cbt::service
