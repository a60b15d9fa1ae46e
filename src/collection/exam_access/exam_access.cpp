/*
 * Decides whether a candidate may enter an exam, judged by subject, by group membership and by the
 * clock. Each function works only on the records and times passed in. An absent restriction
 * admits: a subject without AgamaId or majors, an empty group list, or a start time that does not
 * parse.
 */
#include "collection/exam_access/exam_access.hpp"

#include <algorithm>

#include "util/time.hpp"

namespace cbt::collection::exam_access {

bool SubjectFits(const domain::Matpel& subject, const Candidate& who) {
  if (subject.AgamaId.valid && !subject.AgamaId.value.empty() && subject.AgamaId.value != who.AgamaId) return false;
  const auto majors = domain::ParseIdList(subject.JurusanId);
  return majors.empty() || std::find(majors.begin(), majors.end(), who.JurusanId) != majors.end();
}

std::string FirstFittingBank(const std::vector<std::string>& bankIds,
                             const std::unordered_map<std::string, domain::Banksoal>& banks,
                             const std::unordered_map<std::string, domain::Matpel>& subjects, const Candidate& who) {
  // The order of bankIds decides between several fitting banks. A bank that is unknown or has no
  // subject is skipped.
  for (const auto& id : bankIds) {
    auto b = banks.find(id);
    if (b == banks.end() || !b->second.MatpelId.valid) continue;
    auto m = subjects.find(b->second.MatpelId.value);
    if (m != subjects.end() && SubjectFits(m->second, who)) return id;
  }
  return {};
}

std::vector<std::string> SubjectIdsOf(const std::unordered_map<std::string, domain::Banksoal>& banks) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The map is unordered, so the ids come out in no fixed order.
  for (const auto& [_, b] : banks)
    if (b.MatpelId.valid && seen.insert(b.MatpelId.value).second) out.push_back(b.MatpelId.value);
  return out;
}

GroupScope ScopeOf(const std::vector<domain::GroupMember>& memberships, const std::vector<domain::Group>& groups) {
  GroupScope s;
  for (const auto& m : memberships) s.memberOf.insert(m.GroupId);
  for (const auto& g : groups)
    if (!g.top_level()) s.childrenOf[g.ParentId.value].push_back(g.Id);
  return s;
}

bool GroupsAdmit(const std::vector<std::string>& listed, const GroupScope& scope) {
  if (listed.empty()) return true;
  // Looks one level down only: membership in a child admits to its listed parent, but a grandchild
  // does not count, nor does a parent for a listed child.
  for (const auto& g : listed) {
    if (scope.memberOf.count(g)) return true;
    auto kids = scope.childrenOf.find(g);
    if (kids == scope.childrenOf.end()) continue;
    for (const auto& k : kids->second)
      if (scope.memberOf.count(k)) return true;
  }
  return false;
}

std::optional<std::int64_t> StartOf(const std::string& tanggal, const std::string& mulai) {
  // Seconds are appended, so mulai must hold hours and minutes only: "07:30" becomes "07:30:00".
  return timeutil::parse_local_datetime(tanggal + " " + mulai + ":00");
}

bool EnrolOpen(const std::string& tanggal, const std::string& mulai, std::int64_t nowUs) {
  auto start = StartOf(tanggal, mulai);
  if (!start) return true;
  // Minutes are turned into microseconds. After the start the difference is negative, so enrolment
  // stays open.
  return *start - nowUs <= kEnrolWindowMinutes * 60 * 1000000;
}

bool StartPassed(const std::string& tanggal, const std::string& mulai, std::int64_t nowUs) {
  auto start = StartOf(tanggal, mulai);
  // The comparison is strict: at the exact start moment this is still false.
  return !start || nowUs > *start;
}

}  // namespace cbt::collection::exam_access
