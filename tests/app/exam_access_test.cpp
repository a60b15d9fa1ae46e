// The exam access rule's calculations: subject fit, the group scope and the moments of a start.
#include <gtest/gtest.h>

#include "collection/exam_access/exam_access.hpp"
#include "util/time.hpp"

namespace cbt::collection::exam_access {
namespace {

// Religion and majors stay nullable because the cases tell a null from a stored empty text.
domain::Matpel subject(const std::string& id, NullString agama, NullString majors) {
  domain::Matpel m;
  m.Id = id;
  m.AgamaId = std::move(agama);
  m.JurusanId = std::move(majors);
  return m;
}

TEST(ExamAccess, SubjectFit) {
  struct Case {
    NullString agama, majors;
    Candidate who;
    bool fits;
  };
  // Rows count from 0, as in the failure message. Religion is matched by equality and majors by
  // membership of the JSON list. A null, an empty text or an empty list asks for nothing, so a
  // candidate without a major fits row 1 but not the list ["A","B"] of row 6.
  const std::vector<Case> cases{
      {{}, {}, {"ISL", "IPA"}, true},
      {NullString(""), NullString("[]"), {"ISL", ""}, true},
      {NullString("ISL"), {}, {"ISL", "IPA"}, true},
      {NullString("KRS"), {}, {"ISL", "IPA"}, false},
      {{}, NullString(R"(["A","B"])"), {"KRS", "B"}, true},
      {{}, NullString(R"(["A","B"])"), {"KRS", "C"}, false},
      {{}, NullString(R"(["A","B"])"), {"KRS", ""}, false},  // an empty major does not fit a list
      {{}, NullString("not json"), {"KRS", ""}, true},        // unreadable majors: any major
      {{}, NullString(R"([1,2])"), {"KRS", "C"}, true},       // not a list of texts: any major
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(SubjectFits(subject("m", cases[i].agama, cases[i].majors), cases[i].who), cases[i].fits) << "case " << i;
}

TEST(ExamAccess, FirstFittingBankFollowsTheScheduleOrder) {
  std::unordered_map<std::string, domain::Banksoal> banks;
  // An empty matpel leaves MatpelId null instead of storing an empty text, which is how
  // b-nosubject comes to have no subject.
  auto bank = [&](const std::string& id, const std::string& matpel) {
    domain::Banksoal b;
    b.Id = id;
    if (!matpel.empty()) b.MatpelId = NullString(matpel);
    banks[id] = b;
  };
  bank("b-krs", "m-krs");
  bank("b-any", "m-any");
  bank("b-nosubject", "");
  bank("b-orphan", "m-gone");
  std::unordered_map<std::string, domain::Matpel> subjects{
      {"m-krs", subject("m-krs", NullString("KRS"), {})},
      {"m-any", subject("m-any", {}, {})},
  };
  const Candidate isl{"ISL", "IPA"};
  // Four ids are passed over before b-any: b-missing is not in banks, b-nosubject has no subject,
  // b-orphan names m-gone, which subjects lacks, and b-krs asks for KRS where the candidate has
  // ISL.
  EXPECT_EQ(FirstFittingBank({"b-missing", "b-nosubject", "b-orphan", "b-krs", "b-any"}, banks, subjects, isl), "b-any");
  // Both banks fit this candidate, so list order alone decides.
  EXPECT_EQ(FirstFittingBank({"b-krs", "b-any"}, banks, subjects, {"KRS", ""}), "b-krs");
  EXPECT_EQ(FirstFittingBank({"b-krs"}, banks, subjects, isl), "");
  EXPECT_EQ(FirstFittingBank({}, banks, subjects, isl), "");
}

TEST(ExamAccess, GroupScopeReachesDirectSubGroupsOnly) {
  auto group = [](const std::string& id, const std::string& parent) {
    domain::Group g;
    g.Id = id;
    if (!parent.empty()) g.ParentId = NullString(parent);
    return g;
  };
  // G holds G1, which holds G11, and H is a second root. A member of G1 is one parent link from G
  // and admitted; a member of G11 is two links away and refused.
  const std::vector<domain::Group> tree{group("G", ""), group("G1", "G"), group("G11", "G1"), group("H", "")};
  auto member = [](const std::string& g) {
    domain::GroupMember m;
    m.GroupId = g;
    return m;
  };
  EXPECT_TRUE(GroupsAdmit({"G"}, ScopeOf({member("G")}, tree)));
  EXPECT_TRUE(GroupsAdmit({"G"}, ScopeOf({member("G1")}, tree)));
  EXPECT_FALSE(GroupsAdmit({"G"}, ScopeOf({member("G11")}, tree)));
  EXPECT_FALSE(GroupsAdmit({"G"}, ScopeOf({member("H")}, tree)));
  EXPECT_TRUE(GroupsAdmit({"X", "H"}, ScopeOf({member("H")}, tree)));
  // An empty group list restricts nobody, even a participant without membership; the same
  // participant is refused once a group is named.
  EXPECT_TRUE(GroupsAdmit({}, ScopeOf({}, tree)));
  EXPECT_FALSE(GroupsAdmit({"G"}, ScopeOf({}, tree)));
}

TEST(ExamAccess, EnrolWindowAndStart) {
  const auto start = *timeutil::parse_local_datetime("2026-03-02 10:00:00");
  // Moments are in microseconds, so s is one second.
  constexpr std::int64_t s = 1000000;
  EXPECT_TRUE(EnrolOpen("2026-03-02", "10:00", start - 15 * 60 * s));       // 09:45:00
  EXPECT_FALSE(EnrolOpen("2026-03-02", "10:00", start - 15 * 60 * s - s));  // 09:44:59
  EXPECT_TRUE(EnrolOpen("2026-03-02", "10:00", start + 3 * 3600 * s));      // 13:00
  EXPECT_TRUE(EnrolOpen("2026-03-02", "10 o'clock", start - 24 * 3600 * s));  // unreadable: long past

  EXPECT_FALSE(StartPassed("2026-03-02", "10:00", start - s));
  EXPECT_FALSE(StartPassed("2026-03-02", "10:00", start));  // strictly after
  EXPECT_TRUE(StartPassed("2026-03-02", "10:00", start + s));
  // An empty date and time count as a start that has already passed.
  EXPECT_TRUE(StartPassed("", "", start));
}

}  // namespace
}  // namespace cbt::collection::exam_access
