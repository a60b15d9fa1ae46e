/*
 * Keeps the memberships that tie participants to groups: lists them page by page, removes them,
 * and adds them from a list of exam numbers or from two kinds of spreadsheet. The three adding
 * methods look the distinct exam numbers up as participants in one query, turn the ones found into
 * membership rows, and return a report of the numbers they passed over. They differ in strictness:
 * the typed list is refused as a whole when somebody is a member already, while both imports store
 * the rest and report that number as assigned.
 */
#include "service/group_member_service.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "domain/peserta.hpp"
#include "service/import_rows.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using domain::Group;
using domain::GroupMember;
using domain::Peserta;

// The id and creation time are fixed here, before any write, so a row that a retried transaction
// offers again is still the same row.
GroupMember new_member(const std::string& groupId, const std::string& studentId) {
  GroupMember m;
  m.Id = util::NewUUID();
  m.GroupId = groupId;
  m.StudentId = studentId;
  m.CreatedAt = NullTime(Time{timeutil::now_us()});
  return m;
}

class groupMemberService final : public domain::GroupMemberService {
 public:
  explicit groupMemberService(const container::Repository& repo)
      : groups_(repo.GroupRepository),
        members_(repo.GroupMemberRepository),
        pesertas_(repo.PesertaRepository),
        db_(repo.DbRepository) {}

  // Two reads make one page: the memberships first, then the participants they point to in a
  // single query, instead of one query for each row. An empty page skips the second read.
  dto::Pagination<dto::GroupMemberData> Index(const Context& ctx, const dto::QueryGroupMember& q) override {
    auto page = hai::Logged(ctx, "[ID:201018-1-553123]", [&] { return members_->Paginate(ctx, q); });
    std::unordered_map<std::string, Peserta> byId;
    if (!page.Data.empty()) {
      std::vector<std::string> ids;
      ids.reserve(page.Data.size());
      for (const auto& m : page.Data) ids.push_back(m.StudentId);
      auto found = hai::Logged(ctx, "[ID:201018-1-583123]", [&] { return pesertas_->FindByIds(ctx, ids); });
      // A pair builds its first member before its second, so the id is copied out before the
      // record and its strings are moved away.
      for (auto& p : found) byId.emplace(p.Id, std::move(p));
    }
    auto out = dto::Pagination<dto::GroupMemberData>::numbers_of(page);
    for (const auto& m : page.Data) {
      // The membership is listed even when its participant was not found; the participant fields
      // then keep their defaults, and the page has as many rows as were read.
      dto::GroupMemberData d{m.Id, m.GroupId, {}};
      if (auto it = byId.find(m.StudentId); it != byId.end()) {
        d.Peserta.Id = it->second.Id;
        d.Peserta.Name = it->second.Nama;
        d.Peserta.NoUjian = it->second.NoUjian;
      }
      out.Data.push_back(std::move(d));
    }
    return out;
  }

  // Adds the participants with these exam numbers to one group. Numbers that match nobody are only
  // reported, but one existing membership refuses everything: with three numbers, one unknown and
  // one already a member, the call throws and the third is not stored either.
  Skipped Store(const Context& ctx, const std::vector<std::string>& noUjian, const std::string& groupId) override {
    const Group g = hai::Logged(ctx, "[ID:201012-1-065123]", [&] { return groups_->FindById(ctx, groupId); });
    if (g.Id.empty()) throw domain::ErrDataNotFound;
    SkippedNumbers skipped;
    const auto numbers = DistinctNumbers(noUjian, skipped);
    const auto found = hai::Logged(ctx, "[ID:201012-1-085123]", [&] {
      return pesertas_->FindByNoUjians(ctx, numbers);
    });
    const auto byNumber = by_number(found);
    for (const auto& n : numbers)
      if (!byNumber.count(n)) skipped.add(n, kSkipNotFound);
    std::vector<GroupMember> rows;
    for (const auto& p : found) rows.push_back(new_member(g.Id, p.Id));
    // All or nothing: a participant who is a member already, also one that another request added
    // a moment ago, refuses the request, and the rollback takes back the others.
    // Database work alone: the retrying runner.
    db_->Transact(ctx, [&](domain::Tx& tx) {
      // The block may run more than once, so it reads only what was prepared outside it and leaves
      // the skipped report alone; otherwise a retry could add to the report twice.
      const auto stored = hai::Logged(ctx, "[ID:201012-1-165123]", [&] { return members_->SaveNewTx(ctx, tx, rows); });
      if (stored.size() != rows.size()) {
        // Fewer rows came back than were offered, so some were members already. The first
        // participant whose pair is absent from the stored rows is named in the error, and the
        // exception leaves the transaction uncommitted.
        const auto in = pairs_of(stored);
        for (const auto& p : found)
          if (!in.count({g.Id, p.Id})) throw domain::Failure("Peserta [" + p.Nama + "] sudah masuk ke group");
      }
    });
    return skipped.take();
  }

  // Takes membership ids, not participant or group ids. Nothing is returned, so the caller does
  // not learn how many rows went.
  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    hai::Logged(ctx, "[ID:201012-1-335123]", [&] { members_->DeleteByIds(ctx, ids); });
  }

  // Imports one sheet into one group. The group is checked before the file is read, and an unfit
  // sheet stops the import before any participant is looked up.
  Skipped StoreFromExcel(const Context& ctx, const std::string& groupId, const std::string& path) override {
    const Group g = hai::Logged(ctx, "[ID:201014-1-075123]", [&] { return groups_->FindById(ctx, groupId); });
    if (g.Id.empty()) throw domain::ErrDataNotFound;
    const auto sheet = reader::xlsx::read_import_sheet(ctx, path, "[ID:201017-1-484123]", "[ID:201017-1-484123]");
    const auto taken = TakeImportRows(sheet, 2, {0, 1});
    if (taken.unfit) throw domain::Failure("Invalid format template");
    SkippedNumbers skipped;
    std::vector<std::string> numbers;
    // Cell index 1 holds the exam number in both imports; the other one also reads the sub-group
    // name from index 2.
    for (const auto* row : taken.rows) numbers.push_back((*row)[1]);
    numbers = DistinctNumbers(numbers, skipped);

    const auto found = hai::Logged(ctx, "[ID:201014-1-025123]", [&] {
      return pesertas_->FindByNoUjians(ctx, numbers);
    });
    const auto byNumber = by_number(found);
    // Each row travels with its exam number, because the report speaks of numbers while the stored
    // rows know only participant ids.
    std::vector<std::pair<std::string, GroupMember>> prepared;
    for (const auto& n : numbers) {
      auto it = byNumber.find(n);
      if (it == byNumber.end())
        skipped.add(n, kSkipNotFound);
      else
        prepared.emplace_back(n, new_member(g.Id, it->second->Id));
    }
    insert_new(ctx, "[ID:201014-2-105123]", prepared, skipped);
    return skipped.take();
  }

  // Imports a sheet in which each row names its own sub-group. Group names are resolved while the
  // rows are walked, so an unknown name or a top-level group ends the import before anything is
  // stored.
  Skipped StoreFromPrnExcel(const Context& ctx, const std::string& path) override {
    const auto sheet = reader::xlsx::read_import_sheet(ctx, path, "[ID:1712558163]", "[ID:1712558171]");
    const auto taken = TakeImportRows(sheet, 3, {0, 1, 2});
    if (taken.unfit) throw domain::Failure("invalid format template");

    SkippedNumbers skipped;
    std::map<std::string, std::string> subByName;         // trimmed name -> sub-group id
    std::unordered_map<std::string, std::string> subOf;   // exam number -> sub-group id of its last row
    std::vector<std::string> numbers;
    for (const auto* row : taken.rows) {
      const std::string name(TrimCell((*row)[2]));
      // Each distinct name is looked up once; later rows with the same name reuse the id.
      auto it = subByName.find(name);
      if (it == subByName.end()) {
        const Group g = hai::Logged(ctx, "[ID:1712558179]", [&] { return groups_->FindByName(ctx, name); });
        if (g.Id.empty()) throw domain::Failure("group [" + name + "] tidak ditemukan");
        if (g.top_level())
          throw domain::Failure("group [" + name + "] bukan sub-group, field hanya boleh diisi dengan sub-group");
        it = subByName.emplace(name, g.Id).first;
      }
      const std::string& number = (*row)[1];
      // A repeated number takes the sub-group of its last row but keeps the place of its first.
      // Rows A to g1, B to g2, A to g2 give the numbers A, B, with both going to g2 and A reported
      // once as repeated.
      if (subOf.insert_or_assign(number, it->second).second)
        numbers.push_back(number);
      else
        skipped.add(number, kSkipRepeated);
    }

    const auto found = hai::Logged(ctx, "[ID:1712558186]", [&] { return pesertas_->FindByNoUjians(ctx, numbers); });
    const auto byNumber = by_number(found);
    std::vector<std::pair<std::string, GroupMember>> prepared;
    for (const auto& n : numbers) {
      auto it = byNumber.find(n);
      if (it == byNumber.end())
        skipped.add(n, kSkipNotFound);
      else
        prepared.emplace_back(n, new_member(subOf[n], it->second->Id));
    }
    insert_new(ctx, "[ID:1712558199]", prepared, skipped);
    return skipped.take();
  }

 private:
  // (group, participant) of each membership.
  static std::set<std::pair<std::string, std::string>> pairs_of(const std::vector<GroupMember>& list) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& m : list) out.emplace(m.GroupId, m.StudentId);
    return out;
  }

  // The imports' one insert: the unique key passes over the participants who are members of the
  // group already (also those another request added since this one began); their numbers are
  // reported as already assigned, in the import's order.
  void insert_new(const Context& ctx, std::string_view tag, const std::vector<std::pair<std::string, GroupMember>>& prepared,
                  SkippedNumbers& skipped) {
    // With no rows there is nothing to store, and the report already explains why.
    if (prepared.empty()) return;
    std::vector<GroupMember> rows;
    rows.reserve(prepared.size());
    for (const auto& [_, m] : prepared) rows.push_back(m);
    const auto stored = hai::Logged(ctx, tag, [&] { return members_->SaveNew(ctx, rows); });
    // Equal counts mean that each row was new, so the comparison below is needed only when some
    // were passed over. With five offered and three stored, the two missing pairs are reported.
    if (stored.size() == rows.size()) return;
    const auto in = pairs_of(stored);
    for (const auto& [n, m] : prepared)
      if (!in.count({m.GroupId, m.StudentId})) skipped.add(n, kSkipAssigned);
  }

  // The map points into the list, so the list must outlive it and must not be changed meanwhile.
  // If two records shared a number, the first would be kept.
  static std::unordered_map<std::string, const Peserta*> by_number(const std::vector<Peserta>& list) {
    std::unordered_map<std::string, const Peserta*> out;
    for (const auto& p : list) out.emplace(p.NoUjian, &p);
    return out;
  }

  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::GroupMemberRepository> members_;
  std::shared_ptr<domain::PesertaRepository> pesertas_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::GroupMemberService> NewGroupMemberService(const container::Repository& repo) {
  return std::make_shared<groupMemberService>(repo);
}

}  // namespace cbt::service
