#include "service/group_member_service.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "domain/peserta.hpp"
#include "service/import_rows.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "util/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using domain::Group;
using domain::GroupMember;
using domain::Peserta;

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

  dto::Pagination<dto::GroupMemberData> Index(const Context& ctx, const dto::QueryGroupMember& q) override {
    auto page = hai::Logged(ctx, "[ID:201018-1-553123]", [&] { return members_->Paginate(ctx, q); });
    std::unordered_map<std::string, Peserta> byId;
    if (!page.Data.empty()) {
      std::vector<std::string> ids;
      ids.reserve(page.Data.size());
      for (const auto& m : page.Data) ids.push_back(m.StudentId);
      auto found = hai::Logged(ctx, "[ID:201018-1-583123]", [&] { return pesertas_->FindByIds(ctx, ids); });
      for (auto& p : found) byId.emplace(p.Id, std::move(p));
    }
    auto out = dto::Pagination<dto::GroupMemberData>::numbers_of(page);
    for (const auto& m : page.Data) {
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
    const auto current = memberships(ctx, "[ID:201012-1-115123]", found, g.Id);
    std::vector<GroupMember> rows;
    for (const auto& p : found) {
      if (current.count(p.Id)) throw domain::Failure("Peserta [" + p.Nama + "] sudah masuk ke group");
      rows.push_back(new_member(g.Id, p.Id));
    }
    domain::Tx tx = hai::Logged(ctx, "[ID:201012-1-155123]", [&] { return db_->Begin(ctx); });
    hai::Logged(ctx, "[ID:201012-1-165123]", [&] { members_->SaveAllTx(ctx, tx, rows); });
    tx.Commit();
    return skipped.take();
  }

  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    hai::Logged(ctx, "[ID:201012-1-335123]", [&] { members_->DeleteByIds(ctx, ids); });
  }

  Skipped StoreFromExcel(const Context& ctx, const std::string& groupId, const std::string& path) override {
    const Group g = hai::Logged(ctx, "[ID:201014-1-075123]", [&] { return groups_->FindById(ctx, groupId); });
    if (g.Id.empty()) throw domain::ErrDataNotFound;
    const auto sheet = util::xlsx::read_import_sheet(ctx, path, "[ID:201017-1-484123]", "[ID:201017-1-484123]");
    const auto taken = TakeImportRows(sheet, 2, {0, 1});
    if (taken.unfit) throw domain::Failure("Invalid format template");
    SkippedNumbers skipped;
    std::vector<std::string> numbers;
    for (const auto* row : taken.rows) numbers.push_back((*row)[1]);
    numbers = DistinctNumbers(numbers, skipped);

    const auto found = hai::Logged(ctx, "[ID:201014-1-025123]", [&] {
      return pesertas_->FindByNoUjians(ctx, numbers);
    });
    const auto current = memberships(ctx, "[ID:201014-2-075123]", found, g.Id);
    const auto byNumber = by_number(found);
    std::vector<GroupMember> rows;
    for (const auto& n : numbers) {
      auto it = byNumber.find(n);
      if (it == byNumber.end()) {
        skipped.add(n, kSkipNotFound);
      } else if (current.count(it->second->Id)) {
        skipped.add(n, kSkipAssigned);
      } else {
        rows.push_back(new_member(g.Id, it->second->Id));
      }
    }
    if (!rows.empty()) hai::Logged(ctx, "[ID:201014-2-105123]", [&] { members_->SaveAll(ctx, rows); });
    return skipped.take();
  }

  Skipped StoreFromPrnExcel(const Context& ctx, const std::string& path) override {
    const auto sheet = util::xlsx::read_import_sheet(ctx, path, "[ID:1712558163]", "[ID:1712558171]");
    const auto taken = TakeImportRows(sheet, 3, {0, 1, 2});
    if (taken.unfit) throw domain::Failure("invalid format template");

    SkippedNumbers skipped;
    std::map<std::string, std::string> subByName;         // trimmed name -> sub-group id
    std::unordered_map<std::string, std::string> subOf;   // exam number -> sub-group id of its last row
    std::vector<std::string> numbers;
    for (const auto* row : taken.rows) {
      const std::string name(TrimCell((*row)[2]));
      auto it = subByName.find(name);
      if (it == subByName.end()) {
        const Group g = hai::Logged(ctx, "[ID:1712558179]", [&] { return groups_->FindByName(ctx, name); });
        if (g.Id.empty()) throw domain::Failure("group [" + name + "] tidak ditemukan");
        if (g.top_level())
          throw domain::Failure("group [" + name + "] bukan sub-group, field hanya boleh diisi dengan sub-group");
        it = subByName.emplace(name, g.Id).first;
      }
      const std::string& number = (*row)[1];
      if (subOf.insert_or_assign(number, it->second).second)
        numbers.push_back(number);
      else
        skipped.add(number, kSkipRepeated);
    }

    const auto found = hai::Logged(ctx, "[ID:1712558186]", [&] { return pesertas_->FindByNoUjians(ctx, numbers); });
    const auto byNumber = by_number(found);
    // One membership check per sub-group, for all its participants at once.
    std::map<std::string, std::vector<Peserta>> perSub;
    for (const auto& n : numbers)
      if (auto it = byNumber.find(n); it != byNumber.end()) perSub[subOf[n]].push_back(*it->second);
    std::map<std::string, std::unordered_set<std::string>> current;
    for (const auto& [sub, list] : perSub) current[sub] = memberships(ctx, "[ID:1712558186]", list, sub);

    std::vector<GroupMember> rows;
    for (const auto& n : numbers) {
      auto it = byNumber.find(n);
      if (it == byNumber.end()) {
        skipped.add(n, kSkipNotFound);
        continue;
      }
      const std::string& sub = subOf[n];
      if (current[sub].count(it->second->Id)) {
        skipped.add(n, kSkipAssigned);
        continue;
      }
      rows.push_back(new_member(sub, it->second->Id));
    }
    if (!rows.empty()) hai::Logged(ctx, "[ID:1712558199]", [&] { members_->SaveAll(ctx, rows); });
    return skipped.take();
  }

 private:
  // Ids of the participants already in the group.
  std::unordered_set<std::string> memberships(const Context& ctx, std::string_view tag, const std::vector<Peserta>& list,
                                              const std::string& groupId) {
    std::unordered_set<std::string> out;
    if (list.empty()) return out;
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& p : list) ids.push_back(p.Id);
    const auto rows =
        hai::Logged(ctx, tag, [&] { return members_->FindByStudentIdsAndGroupId(ctx, ids, groupId); });
    for (const auto& m : rows) out.insert(m.StudentId);
    return out;
  }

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
