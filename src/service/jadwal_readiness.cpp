// The two diagnostics of a schedule before its exam: readiness (banks, images, session rows,
// quotas) and one participant's eligibility. Neither writes anything.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "domain/competence.hpp"
#include "domain/errors.hpp"
#include "domain/group.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/matpel.hpp"
#include "domain/peserta.hpp"
#include "domain/soal_repository.hpp"
#include "reader/html/text_judge.hpp"
#include "service/jadwal_access.hpp"
#include "service/jadwal_service_impl.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/image.hpp"
#include "util/json.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

// Indexed by question type minus one, so type 1 is "Pilihan ganda" and type 16 "Image Labeling".
// The order must match that of quotas(), because both are read with the same index.
constexpr std::array<std::string_view, 16> kTypeLabels = {
    "Pilihan ganda", "Esay",         "Listening",      "Pilihan ganda kompleks", "Menjodohkan",     "Isian singkat",
    "Mengurutkan",   "Benar salah",  "Setuju tidak",   "Menjodohkan ke banyak",  "Matrix text",     "Matrix checkbox",
    "Mengelompokkan", "Fill blank", "Pilihan ganda citra", "Image Labeling"};

// The placeholder that question texts carry in front of a stored image's path; it has to go before
// the path can be looked up in storage.
constexpr std::string_view kImagePrefix = "{{.BaseURL}}/wormhole/";

// Gathers the sixteen quota columns of a bank into an array, so that they can be walked together
// with the counts and the labels.
std::array<std::int64_t, 16> quotas(const domain::Banksoal& b) {
  return {b.Code01Max, b.Code02Max, b.Code03Max, b.Code04Max, b.Code05Max, b.Code06Max, b.Code07Max, b.Code08Max,
          b.Code09Max, b.Code10Max, b.Code11Max, b.Code12Max, b.Code13Max, b.Code14Max, b.Code15Max, b.Code16Max};
}

// A quota of 10 with 7 questions gives "Esay kurang 3 soal"; 10 or more questions give "Esay
// lengkap". A surplus is not mentioned.
std::string quota_line(std::string_view label, std::int64_t need, std::int64_t have) {
  if (have < need) return std::string(label) + " kurang " + std::to_string(need - have) + " soal";
  return std::string(label) + " lengkap";
}

// Null, unparsable text, JSON null and a value that is not a list of strings all give an empty
// list, never an error. The failure path returns a fresh list, so nothing half read gets out.
std::vector<std::string> decode_list(const NullString& text) {
  std::vector<std::string> out;
  if (!text.valid) return out;
  auto v = json::parse(text.value);
  if (!v || v->is_null() || !json::read(*v, out)) return {};
  return out;
}

}  // namespace

// The image sources are read in the parse workers, many texts to a job. A question text that a
// worker could not read refuses the check, naming the question: its images cannot be counted, and
// the text wants mending before the exam.
std::int64_t jadwalService::countBrokenImages(const Context& ctx, const std::vector<domain::Soal>& soals) const {
  // The views point into soals, so the questions must stay unchanged while the sources are read.
  // One text is pushed per question, in order, which lets sources[i] below belong to soals[i].
  std::vector<std::string_view> texts;
  texts.reserve(soals.size());
  for (const auto& s : soals) texts.push_back(s.Pertanyaan);
  const auto sources = Logged(ctx, "[ID:1766001501]", [&] { return reader::html::ImageSources(ctx, texts); });
  std::int64_t broken = 0;
  for (std::size_t i = 0; i < soals.size(); ++i) {
    if (!sources[i]) {
      hai::Error(ctx, "[ID:1766001502]", "image sources of question " + soals[i].Id + " not read");
      throw domain::DomainError(reader::pool::ErrUnreadableHtml.name(),
                                std::string(reader::pool::ErrUnreadableHtml.what()) + ": soal " + soals[i].Id);
    }
    for (auto src : *sources[i]) {
      // Works on a copy of the source: "{{.BaseURL}}/wormhole/a/b.png" is looked up as "a/b.png",
      // and a source without the prefix is looked up as it stands. An image used in two questions
      // is tested, and counted if broken, twice.
      if (auto at = src.find(kImagePrefix); at != std::string::npos) src.erase(at, kImagePrefix.size());
      if (!reader::pictures::CheckImageExists(src, storagePath_)) ++broken;  // a refused path counts as broken too
    }
  }
  return broken;
}

// Runs the checks in order and stops at the first stage that makes the rest pointless. Missing
// banks come back as a count, while an unreadable question text ends the call with an error.
dto::JadwalReadiness jadwalService::CheckReadiness(const Context& ctx, const std::string& id) {
  const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, id, "[ID:NJKMD]");
  const auto bankIds = domain::JadwalBanksoalIds(j);
  std::vector<domain::Banksoal> banks;
  if (!bankIds.empty())
    banks = Logged(ctx, "[ID:8IUN]", [&] { return repo_.BanksoalRepository->FindByIds(ctx, bankIds); });

  dto::JadwalReadiness out;
  // With three banks listed and two found, the answer is 1 missing and the other fields keep their
  // defaults, so a reader must look at this count before trusting them.
  if (banks.size() < bankIds.size()) {
    out.BanksoalNotFound = static_cast<std::int64_t>(bankIds.size() - banks.size());
    return out;
  }
  // A schedule without banks passes the test above, as zero of zero are found; the image check is
  // skipped, but the session check below still runs.
  if (!bankIds.empty()) {
    const auto soals = Logged(ctx, "[ID:NKDE]", [&] { return repo_.SoalRepository->FindByBanksoalIds(ctx, bankIds); });
    out.TotalBrokenImage = countBrokenImages(ctx, soals);
  }
  out.NotInSesi = Logged(ctx, "[ID:9IJK]", [&] { return checkNotInSesi(ctx, j); });
  out.TotalSoal = Logged(ctx, "[ID:2J2K3]", [&] { return checkBanksoalSoal(ctx, banks); });
  return out;
}

// Returns how many members of the schedule's groups have no session row in it, or -1 when the
// question does not apply. Zero therefore means that everyone is seated, not that nothing was
// checked.
std::int64_t jadwalService::checkNotInSesi(const Context& ctx, const domain::Jadwal& j) {
  // Both an event and a group list are needed; without either, no comparison is made.
  if (!j.EventId.valid || !j.GroupIds.valid) return -1;
  const auto listed = domain::JadwalGroupIds(j);
  std::vector<domain::Group> groups;
  if (!listed.empty())
    groups = Logged(ctx, "[ID:JK23]", [&] { return repo_.GroupRepository->FindByIds(ctx, listed); });

  // A sub-group counts itself; a top-level group counts its direct sub-groups, never itself.
  std::vector<std::string> targets;
  for (const auto& g : groups) {
    if (!g.top_level()) {
      targets.push_back(g.Id);
      continue;
    }
    for (const auto& child :
         Logged(ctx, "[ID:12RF]", [&] { return repo_.GroupRepository->FindByParentId(ctx, g.Id); }))
      targets.push_back(child.Id);
  }
  // Reached when no listed group was found, or when the listed ones are all top-level groups
  // without sub-groups.
  if (targets.empty()) return -1;
  const auto all = Logged(ctx, "[ID:C135]", [&] { return repo_.GroupMemberRepository->CountByGroupId(ctx, targets); });
  const auto seated = Logged(
      ctx, "[ID:K234]", [&] { return repo_.GroupMemberRepository->CountByGroupIdInSesi(ctx, targets, j.Id); });
  // Both counts cover the same target groups: 40 members of whom 35 are seated give 5.
  return all - seated;
}

// Answers per bank code with one line for each quota. A bank tied to a competence is measured
// against the items of that competence, any other against its own quotas by question type.
std::map<std::string, std::optional<std::vector<std::string>>> jadwalService::checkBanksoalSoal(
    const Context& ctx, const std::vector<domain::Banksoal>& banks) {
  std::map<std::string, std::optional<std::vector<std::string>>> out;
  for (const auto& b : banks) {
    const auto soals = Logged(ctx, "[ID:2JK34]", [&] { return repo_.SoalRepository->FindByBanksoalId(ctx, b.Id, 0); });
    if (b.CompetenceId.valid)
      out[b.KodeBanksoal] = Logged(ctx, "[ID:JH2B3]", [&] { return checkBanksoalWithCompetence(ctx, soals, b); });
    else
      out[b.KodeBanksoal] = checkBanksoalWithNoCompetence(soals, b);
  }
  return out;
}

// Compares the number of questions of each type with the bank's quota for it, in the order of the
// type labels.
std::vector<std::string> jadwalService::checkBanksoalWithNoCompetence(const std::vector<domain::Soal>& soals,
                                                                      const domain::Banksoal& bank) {
  // The braces set all sixteen counters to zero. Types outside 1 to 16 are left out of the count,
  // which also keeps the index inside the array.
  std::array<std::int64_t, 16> count{};
  for (const auto& s : soals)
    if (s.TipeSoal >= 1 && s.TipeSoal <= 16) ++count[static_cast<std::size_t>(s.TipeSoal - 1)];
  const auto quota = quotas(bank);
  std::vector<std::string> lines;
  // A type without a quota gets no line, however many questions of it the bank holds; a bank
  // without quotas gives an empty list.
  for (std::size_t t = 0; t < 16; ++t)
    if (quota[t] > 0) lines.push_back(quota_line(kTypeLabels[t], quota[t], count[t]));
  return lines;
}

// Counts questions by competence item and compares them with the total each item asks for.
// Question types play no part here.
std::optional<std::vector<std::string>> jadwalService::checkBanksoalWithCompetence(
    const Context& ctx, const std::vector<domain::Soal>& soals, const domain::Banksoal& bank) {
  const auto items = Logged(ctx, "[ID:1JK32N]", [&] {
    return repo_.CompetenceRepository->FindItemByCompetence(ctx, {bank.CompetenceId.value});
  });
  // No value tells a competence without items apart from a finished check, which has at least one
  // line.
  if (items.empty()) return std::nullopt;
  std::unordered_map<std::string, std::int64_t> count;
  // Questions without a competence item count towards no quota on this path.
  for (const auto& s : soals)
    if (s.CompetenceItemId.valid) ++count[s.CompetenceItemId.value];
  std::vector<std::string> lines;
  // Walks the items and not the counts, so an item with no question at all still gets its line,
  // with its full total reported as lacking.
  for (const auto& it : items) {
    auto c = count.find(it.Id);
    lines.push_back(quota_line(it.Code, it.TotalSoal, c == count.end() ? 0 : c->second));
  }
  return lines;
}

// Explains, line by line, why one participant does or does not get the exam: "[v]" marks a
// condition met and "[x]" one that is not. Lines about a bank stand under its code, those about
// the schedule as a whole under the empty key. An unmet condition does not stop the check, so all
// reasons appear together.
std::map<std::string, std::vector<std::string>> jadwalService::CheckEligibility(
    const Context& ctx, const dto::CheckEligibilityJadwal& req) {
  const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, req.JadwalId, "[ID:KDN3]");
  const auto bankIds = domain::JadwalBanksoalIds(j);
  std::vector<domain::Banksoal> banks;
  if (!bankIds.empty())
    banks = Logged(ctx, "[ID:K2L34]", [&] { return repo_.BanksoalRepository->FindByIds(ctx, bankIds); });
  // Unlike CheckReadiness, which reports missing banks as a count, this check refuses only when
  // none was found and otherwise goes on with those it has.
  if (banks.empty()) throw domain::ErrDataNotFound;
  const auto p = Logged(ctx, "[ID:8UIJ]", [&] { return repo_.PesertaRepository->FindByNoUjian(ctx, req.NoUjian); });
  if (p.Id.empty()) throw domain::Failure("Pserta tidak ditemukan");

  std::map<std::string, std::vector<std::string>> out;
  for (const auto& b : banks) {
    // A fresh subject for each bank, so that a bank without a subject id cannot take over the
    // limits of the one before it.
    domain::Matpel m;
    if (b.MatpelId.valid)
      m = Logged(ctx, "[ID:K2345]", [&] { return repo_.MatpelRepository->FindById(ctx, b.MatpelId.value); });
    if (m.JurusanId.valid) {
      // A major list that cannot be read comes back empty, so the participant is reported as
      // having a different major.
      const auto majors = decode_list(m.JurusanId);
      const bool same = std::find(majors.begin(), majors.end(), p.JurusanId) != majors.end();
      out[b.KodeBanksoal].push_back(same ? "[v] Jurusan peserta sama dengan banksoal"
                                         : "[x] Jurusan peserta berbeda dengan banksoal");
    }
    if (m.AgamaId.valid)
      out[b.KodeBanksoal].push_back(m.AgamaId.value == p.AgamaId ? "[v] Agama peserta sama dengan banksoal"
                                                                 : "[x] Agama peserta berbeda dengan banksoal");
  }

  const auto memberships =
      Logged(ctx, "[ID:JNDK]", [&] { return repo_.GroupMemberRepository->FindByStudentId(ctx, p.Id); });
  const auto groups = Logged(ctx, "[ID:LMDKN]", [&] { return repo_.GroupRepository->Find(ctx); });

  // Only these two participant rules add a line about the schedule; under any other value the
  // answer holds bank lines alone.
  if (j.Participant == domain::kParticipantSpecial) {
    const auto row = Logged(
        ctx, "[ID:JNDKE]", [&] { return repo_.JadwalPesertaRepository->FindByJadwalAndPeserta(ctx, j.Id, p.Id); });
    // An empty row id means that the participant has no row in this schedule's special list.
    out[""].push_back(row.Id.empty() ? "[x] Siswa tidak dimasukkan ke jadwal spesial"
                                     : "[v] Siswa termasuk ke jadwal spesial");
  } else if (j.Participant == domain::kParticipantGroups) {
    const auto listed = domain::JadwalGroupIds(j);
    if (listed.empty()) {
      out[""].push_back("[v] Jadwal tanpa group, peserta otomatis dapat");
    } else {
      // The listed groups and their direct sub-groups.
      std::vector<std::string> candidates = listed;
      // Parents are searched in listed, not in the growing candidates, so the reach ends one level
      // down whatever order the groups come in. With A listed, its child B is added, but a child
      // of B is not.
      for (const auto& g : groups)
        if (g.ParentId.valid && std::find(listed.begin(), listed.end(), g.ParentId.value) != listed.end())
          candidates.push_back(g.Id);
      // Membership in a single candidate group is enough.
      bool member = false;
      for (const auto& m : memberships)
        if (std::find(candidates.begin(), candidates.end(), m.GroupId) != candidates.end()) member = true;
      out[""].push_back(member ? "[v] Siswa termasuk kedalam group" : "[x] Siswa tidak masuk kedalam group");
    }
  }
  return out;
}

}  // namespace cbt::service
