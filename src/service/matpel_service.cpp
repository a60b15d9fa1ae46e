/*
 * Lists, stores, changes, deletes and imports subjects. A subject row carries its majors and
 * correctors as id lists in its own columns, so Index parses those lists and resolves the ids with
 * one batched lookup per kind, while Store and Update write them through the shared apply. The
 * import first reads the whole sheet and collects codes, then turns the codes into ids, and saves
 * all records in a single call at the end. The repository pointers are the only state.
 */
#include "service/matpel_service.hpp"

#include <map>
#include <optional>
#include <set>

#include "domain/agama.hpp"
#include "domain/jurusan.hpp"
#include "domain/user.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// "" gives one empty piece, "a,,b" three; nothing is trimmed.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    // The piece is added before the end test, so the text after the last comma counts too: "a,b"
    // gives "a", then starts again at 2 and gives "b".
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Turns an empty text into null, so that "no value" is not stored as an empty id.
NullString non_empty(const std::string& s) { return s.empty() ? NullString::none() : NullString(s); }

// The rows of a lookup by id, keyed by id; a failed lookup leaves the map empty (the full list is
// answered without those names).
template <class Row, class Repo>
std::map<std::string, Row> lookup_ids(const Context& ctx, const std::shared_ptr<Repo>& repo,
                                      const std::set<std::string>& ids) {
  std::map<std::string, Row> out;
  // With no ids there is nothing to ask, and the query is skipped.
  if (ids.empty() || !repo) return out;
  try {
    // The key is copied before the row is moved, because a pair builds its first member before its
    // second. For a repeated id the first row stays.
    for (auto& row : repo->FindByIds(ctx, std::vector<std::string>(ids.begin(), ids.end())))
      out.emplace(row.Id, std::move(row));
  } catch (const std::exception&) {
    // Drops rows already added, so a failure midway does not leave some of the names filled in.
    out.clear();
  }
  return out;
}

class matpelService final : public domain::MatpelService {
 public:
  explicit matpelService(const container::Repository& repo)
      : matpels_(repo.MatpelRepository),
        jurusans_(repo.JurusanRepository),
        agamas_(repo.AgamaRepository),
        users_(repo.UserRepository) {}

  void Delete(const Context& ctx, const std::string& ids) override {
    // Ids are deleted in the order given and the first one not found ends the loop: in "a,x,b"
    // with x unknown, b is not tried.
    for (const auto& id : split_commas(ids)) {
      // The delete's own count answers: a lookup first would answer success for a subject
      // deleted between the two.
      const bool found = hai::Logged(ctx, "[ID:201014-1-495123]", [&] { return matpels_->DeleteById(ctx, id); });
      if (!found) throw domain::ErrDataNotFound;
    }
  }

  std::vector<dto::MatpelData> Index(const Context& ctx) override {
    std::vector<domain::Matpel> rows = hai::Logged(ctx, "[ID:201222-3-047023]", [&] { return matpels_->Find(ctx); });

    // One lookup per kind, however many subjects there are.
    std::vector<std::vector<std::string>> majors(rows.size()), correctors(rows.size());
    // Sets, so a major or corrector shared by many subjects is asked for once.
    std::set<std::string> major_ids, agama_ids, user_ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The parsed lists are kept under the row's index; the second loop reads them again to build
      // the answer.
      majors[i] = domain::ParseIdList(rows[i].JurusanId);
      major_ids.insert(majors[i].begin(), majors[i].end());
      if (rows[i].AgamaId.valid) agama_ids.insert(rows[i].AgamaId.value);
      correctors[i] = domain::ParseIdList(rows[i].Correctors);
      user_ids.insert(correctors[i].begin(), correctors[i].end());
    }
    const auto major_of = lookup_ids<domain::Jurusan>(ctx, jurusans_, major_ids);
    const auto agama_of = lookup_ids<domain::Agama>(ctx, agamas_, agama_ids);
    const auto user_of = lookup_ids<domain::User>(ctx, users_, user_ids);

    std::vector<dto::MatpelData> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto& m = rows[i];
      dto::MatpelData d;
      d.Id = std::move(m.Id);
      d.Kode = std::move(m.KodeMapel);
      d.Nama = m.Nama.valid ? std::move(m.Nama.value) : std::string();
      // A null id, or one the lookup did not return, leaves the default value in place.
      if (m.AgamaId.valid) {
        if (auto it = agama_of.find(m.AgamaId.value); it != agama_of.end())
          d.Agama = {it->second.Id, it->second.Kode, it->second.Nama};
      }
      // Walks the stored list rather than the map, which keeps the stored order. Ids without a row
      // are left out: "m1" and "m9" with only m1 found give one entry.
      for (const auto& id : majors[i])
        if (auto it = major_of.find(id); it != major_of.end())
          d.Jurusans.push_back({it->second.Id, it->second.Kode, it->second.Nama});
      for (const auto& id : correctors[i])
        if (auto it = user_of.find(id); it != user_of.end())
          d.Correctors.push_back({it->second.Id, it->second.Name, it->second.Email});
      out.push_back(std::move(d));
    }
    return out;
  }

  // Needs only the subject's own columns, so none of the lookups made by Index are run.
  std::vector<dto::MatpelShort> Select(const Context& ctx) override {
    std::vector<domain::Matpel> rows = hai::Logged(ctx, "[ID:201222-4-047023]", [&] { return matpels_->Find(ctx); });
    std::vector<dto::MatpelShort> out;
    out.reserve(rows.size());
    for (auto& m : rows)
      out.push_back({std::move(m.Id), std::move(m.KodeMapel), m.Nama.valid ? std::move(m.Nama.value) : std::string()});
    return out;
  }

  void Store(const Context& ctx, const dto::MatpelReq& req) override {
    domain::Matpel m;
    m.Id = util::NewUUID();
    apply(m, req);
    // Set here and not in apply, which Update shares and which must not touch the creation time.
    m.CreatedAt = now();
    hai::Logged(ctx, "[ID:201222-5-047023]", [&] { matpels_->Save(ctx, m); });
  }

  // Nothing is saved until every row has been read and the codes resolved, so a short row that
  // throws, even the last one, leaves no subjects from the sheet behind.
  void StoreFromExcel(const Context& ctx, const std::string& path) override {
    util::xlsx::Rows rows = reader::xlsx::read_import_sheet(ctx, path, "[ID:201015-1-535123]", "[ID:201015-2-535123]");

    // The codes of one sheet row, held until they can be resolved together; entry i belongs to
    // records[i].
    struct Pending {
      std::string agama;                // "" = none
      std::vector<std::string> majors;  // the pieces of D, in order
    };
    std::vector<domain::Matpel> records;
    std::vector<Pending> pending;
    std::set<std::string> agama_codes, major_codes;
    // Taken once, so all subjects of one import carry the same creation time.
    const NullTime at = now();
    // Starts at 1: the first row is the heading and is not imported.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      auto cells = rows[i];
      // A short row (a blank one among them) means the sheet does not follow the template.
      if (cells.size() < 2) throw domain::ErrMatpelImportTemplate;
      // Pads the row so that cells[2] and cells[3] can be read: a row with only code and name gets
      // empty C and D. Longer rows keep their length.
      cells.resize(std::max<std::size_t>(cells.size(), 4));
      // A row whose values lie only beyond D ends the subjects.
      if (cells[0].empty() && cells[1].empty() && cells[2].empty() && cells[3].empty()) break;
      domain::Matpel m;
      m.Id = util::NewUUID();
      m.KodeMapel = cells[0];
      m.Nama = NullString(cells[1]);
      m.CreatedAt = at;
      Pending p;
      // Both an empty cell and "0" mean that none is given.
      if (!cells[2].empty() && cells[2] != "0") {
        p.agama = cells[2];
        agama_codes.insert(p.agama);
      }
      if (!cells[3].empty()) {
        p.majors = split_commas(cells[3]);
        major_codes.insert(p.majors.begin(), p.majors.end());
      }
      // Both lists grow together; the resolving loop relies on equal indexes.
      records.push_back(std::move(m));
      pending.push_back(std::move(p));
    }

    std::map<std::string, std::string> agama_by_code, major_by_code;
    if (!agama_codes.empty()) {
      hai::Logged(ctx, "[ID:201016-1-035123]", [&] {
        // emplace keeps the first id if two rows carry the same code.
        for (auto& a : agamas_->FindByCodes(ctx, {agama_codes.begin(), agama_codes.end()}))
          agama_by_code.emplace(a.Kode, a.Id);
      });
    }
    if (!major_codes.empty()) {
      hai::Logged(ctx, "[ID:201016-2-035123]", [&] {
        for (auto& j : jurusans_->FindByCodes(ctx, {major_codes.begin(), major_codes.end()}))
          major_by_code.emplace(j.Kode, j.Id);
      });
    }

    // Codes that were not found are dropped and the subject is still saved: majors "A,X" with only
    // A known store just the id of A.
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::vector<std::string> ids;
      for (const auto& code : pending[i].majors)
        if (auto it = major_by_code.find(code); it != major_by_code.end()) ids.push_back(it->second);
      records[i].JurusanId = domain::StoreIdList(ids);
      // Without a match AgamaId keeps its default.
      if (auto it = agama_by_code.find(pending[i].agama); !pending[i].agama.empty() && it != agama_by_code.end())
        records[i].AgamaId = NullString(it->second);
    }

    // A sheet with no subjects below the heading ends here, without a save.
    if (records.empty()) return;
    hai::Logged(ctx, "[ID:201016-1-115123]", [&] { matpels_->SaveAll(ctx, records); });
  }

  void Update(const Context& ctx, const dto::MatpelReq& req) override {
    // Only the form's columns, by the row's count: nothing read earlier is written back.
    domain::Matpel m;
    m.Id = req.Id;
    // CreatedAt is left unset in this record; it carries only the id and the columns of the form.
    apply(m, req);
    const bool found = hai::Logged(ctx, "[ID:201222-5-047023]", [&] { return matpels_->UpdateDetails(ctx, m); });
    if (!found) throw domain::ErrDataNotFound;
  }

 private:
  // Code, name and the three lists from the request; a list left out clears the stored one.
  static void apply(domain::Matpel& m, const dto::MatpelReq& req) {
    m.KodeMapel = req.Kode;
    m.Nama = NullString(req.Name);
    m.JurusanId = domain::StoreIdList(req.Jurusans);
    m.AgamaId = non_empty(req.AgamaId);
    m.Correctors = domain::StoreIdList(req.Correctors);
  }

  std::shared_ptr<domain::MatpelRepository> matpels_;
  std::shared_ptr<domain::JurusanRepository> jurusans_;
  std::shared_ptr<domain::AgamaRepository> agamas_;
  std::shared_ptr<domain::UserRepository> users_;
};

}  // namespace

std::shared_ptr<domain::MatpelService> NewMatpelService(const container::Repository& repo) {
  return std::make_shared<matpelService>(repo);
}

}  // namespace cbt::service
