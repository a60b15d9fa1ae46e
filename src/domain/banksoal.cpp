/*
 * Maps question type numbers 1 to 16 onto the bank's quota columns and the counter's named fields,
 * and decodes the bank's JSON columns. Two parallel tables of member pointers carry the mapping,
 * so the quota functions need no switch per type. The JSON readers turn NULL or undecodable text
 * into an empty result instead of an error.
 */
#include "domain/banksoal.hpp"

#include <array>

#include "util/json.hpp"

namespace cbt::domain {
namespace {

// Quota column of each question type, by type number - 1.
constexpr std::array<std::int64_t Banksoal::*, 16> kQuotaColumns{
    &Banksoal::Code01Max, &Banksoal::Code02Max, &Banksoal::Code03Max, &Banksoal::Code04Max,
    &Banksoal::Code05Max, &Banksoal::Code06Max, &Banksoal::Code07Max, &Banksoal::Code08Max,
    &Banksoal::Code09Max, &Banksoal::Code10Max, &Banksoal::Code11Max, &Banksoal::Code12Max,
    &Banksoal::Code13Max, &Banksoal::Code14Max, &Banksoal::Code15Max, &Banksoal::Code16Max};

// Counter field of each question type, by type number - 1.
using dto::TipeSoalCounter;
// Must stay in step with kQuotaColumns: QuotasOf and SetQuotas pair the two by index, so index 4
// ties Menjodohkan to Code05Max.
constexpr std::array<std::int64_t TipeSoalCounter::*, 16> kCounterFields{
    &TipeSoalCounter::PilihanGanda,    &TipeSoalCounter::Esay,
    &TipeSoalCounter::Listening,       &TipeSoalCounter::PilihanGandaKomplek,
    &TipeSoalCounter::Menjodohkan,     &TipeSoalCounter::IsianSingkat,
    &TipeSoalCounter::Mengurutkan,     &TipeSoalCounter::BenarSalah,
    &TipeSoalCounter::SetujuTidak,     &TipeSoalCounter::MenjodohkanMany,
    &TipeSoalCounter::MatrixText,      &TipeSoalCounter::MatrixCheckbox,
    &TipeSoalCounter::Groupping,       &TipeSoalCounter::BlankSpace,
    &TipeSoalCounter::PilihanGandaCitra, &TipeSoalCounter::ImageLabeling};

bool in_range(int tipe) { return tipe >= 1 && tipe <= 16; }

}  // namespace

// Type 5 reads index 4, Code05Max; the range check comes first because type 0 would wrap to a huge
// index.
std::int64_t Quota(const Banksoal& b, int tipe) {
  return in_range(tipe) ? b.*kQuotaColumns[static_cast<std::size_t>(tipe - 1)] : 0;
}

dto::TipeSoalCounter QuotasOf(const Banksoal& b) {
  dto::TipeSoalCounter c;
  for (std::size_t i = 0; i < 16; ++i) c.*kCounterFields[i] = b.*kQuotaColumns[i];
  return c;
}

// Overwrites all sixteen quotas, so a zero in the counter clears that column.
void SetQuotas(Banksoal& b, const dto::TipeSoalCounter& c) {
  for (std::size_t i = 0; i < 16; ++i) b.*kQuotaColumns[i] = c.*kCounterFields[i];
}

// The pointer aims into the caller's counter and is valid only while that counter lives.
std::int64_t* CounterSlot(dto::TipeSoalCounter& c, int tipe) {
  return in_range(tipe) ? &(c.*kCounterFields[static_cast<std::size_t>(tipe - 1)]) : nullptr;
}

dto::TipeSoalCounter WeightsOf(const Banksoal& b) {
  dto::TipeSoalCounter c;
  // Returns a fresh counter, dropping whatever a failed bind left in c.
  if (!b.Persen.valid || !json::bind(b.Persen.value, c)) return {};
  return c;
}

std::vector<dto::BanksoalSupportData> SupportsOf(const Banksoal& b) {
  std::vector<dto::BanksoalSupportData> out;
  if (!b.Supports.valid || !json::bind(b.Supports.value, out)) return {};
  return out;
}

}  // namespace cbt::domain
