#pragma once
// The exam access rule, as pure calculations over records already read: which bank of a schedule
// a participant sits (subject fit), whether a schedule's participant scope admits him, and the
// moments of a schedule's start. Today's list, enrolment and the eligibility check share it.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/group.hpp"
#include "domain/matpel.hpp"

namespace cbt::collection::exam_access {

// Minutes before the start from which a participant may enrol.
inline constexpr std::int64_t kEnrolWindowMinutes = 15;

struct Candidate {
  std::string AgamaId;    // the participant's religion ("" when unset)
  std::string JurusanId;  // his major ("" when unset)
};

// The subject admits the participant: any religion or his, any major or his.
bool SubjectFits(const domain::Matpel& subject, const Candidate& who);

// The first bank of `bankIds`, in that order, that exists, whose subject exists and fits; "" when
// none does.
std::string FirstFittingBank(const std::vector<std::string>& bankIds,
                             const std::unordered_map<std::string, domain::Banksoal>& banks,
                             const std::unordered_map<std::string, domain::Matpel>& subjects, const Candidate& who);

// The distinct subjects of the banks, for their one lookup.
std::vector<std::string> SubjectIdsOf(const std::unordered_map<std::string, domain::Banksoal>& banks);

// A participant's memberships and the group tree, as the group rule reads them.
struct GroupScope {
  std::unordered_set<std::string> memberOf;                              // group ids
  std::unordered_map<std::string, std::vector<std::string>> childrenOf;  // group id -> direct sub-groups
};
GroupScope ScopeOf(const std::vector<domain::GroupMember>& memberships, const std::vector<domain::Group>& groups);

// A "CP" schedule's group list admits the participant: an empty list admits everybody; otherwise
// he is a member of a listed group or of a direct sub-group of one (deeper ones do not count).
bool GroupsAdmit(const std::vector<std::string>& listed, const GroupScope& scope);

// The start instant (µs) of "tanggal mulai:00" in local time; nullopt when it cannot be read.
std::optional<std::int64_t> StartOf(const std::string& tanggal, const std::string& mulai);
// Enrolment is open: the start lies at most 15 minutes ahead (or has passed, or cannot be read).
bool EnrolOpen(const std::string& tanggal, const std::string& mulai, std::int64_t nowUs);
// The start has passed, strictly (a start that cannot be read counts as long past).
bool StartPassed(const std::string& tanggal, const std::string& mulai, std::int64_t nowUs);

}  // namespace cbt::collection::exam_access
