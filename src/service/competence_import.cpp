/*
 * Turns a competence workbook into one competence record with its items and stores them together.
 * ReadCompetenceWorkbook does the parsing and touches no repository; StoreCompetenceFromExcel
 * calls it first and then writes the result in a single transaction. Cell texts are parsed
 * leniently: a bad number or an unknown type code becomes a default value and does not stop the
 * import.
 */
#include "service/competence_import.hpp"

#include <charconv>
#include <exception>
#include <optional>

#include "domain/db.hpp"
#include "dto/response.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::service {
namespace {

constexpr std::size_t kFirstItemRow = 8;  // one-based; rows 1..7 hold the header block
constexpr std::size_t kItemColumns = 8;   // A..H; a row whose H is empty yields fewer and is skipped

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// Empty or not a number: `fallback`.
std::int64_t number_or(std::string_view text, std::int64_t fallback) {
  return ParseWholeNumber(text).value_or(fallback);
}

// Parts count from 1: no number, 0 or less all mean a single part.
std::int64_t at_least_one(std::string_view text) {
  const auto n = number_or(text, 0);
  return n <= 0 ? 1 : n;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  // Once a first non-blank is found a last one exists too, so the length below cannot underflow: "
  // PG " gives b = 1, last = 2 and length 2.
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::int64_t> ParseWholeNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes only '-'
  // Rejects a lone sign, and also "+-5", which would pass as -5 once the plus is stripped.
  if (digits.empty() || (digits.size() == text.size() - 1 && digits.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The error code catches values beyond 64 bits; the end test catches trailing text, as in "5.0",
  // where parsing stops at the point.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::int64_t TipeSoalOfCode(std::string_view code) {
  struct Entry {
    std::string_view code;
    std::int64_t type;
  };
  static constexpr Entry kTypes[] = {
      {"PG", 1},  {"ESY", 2},  {"PGX", 4},  {"JD", 5},   {"SKT", 6},  {"URT", 7},  {"BNR", 8},
      {"STJ", 9}, {"JDX", 10}, {"MFT", 11}, {"MCK", 12}, {"GRP", 13}, {"BNG", 14}, {"PGC", 15},
  };
  const auto c = trim(code);
  for (const auto& e : kTypes)
    if (e.code == c) return e.type;
  // No entry uses 0, so it cannot be mistaken for a real type.
  return 0;
}

CompetenceWorkbook ReadCompetenceWorkbook(const Context& ctx, const std::string& path, const std::string& createdBy) {
  const auto rows = reader::xlsx::read_import_sheet(ctx, path, "[ID:201120-1-492123]", "[ID:201120-2-492123]");

  CompetenceWorkbook out;
  auto& c = out.competence;
  // Set before the loop, because each item copies it as its CompetenceId.
  c.Id = util::NewUUID();
  c.Code = util::xlsx::cell_text(rows, "B4");
  c.Name = util::xlsx::cell_text(rows, "B5");
  c.TotalPart = at_least_one(util::xlsx::cell_text(rows, "B3"));
  c.CreatedBy = createdBy;
  c.CreatedAt = now();

  // r is the sheet's row number, hence rows[r - 1]. A sheet with fewer than 8 rows yields a
  // competence without items.
  for (std::size_t r = kFirstItemRow; r <= rows.size(); ++r) {
    const auto& cells = rows[r - 1];
    // A short row is passed over, not taken as the end: the rows below it are still read.
    if (cells.size() < kItemColumns) continue;
    domain::CompetenceItem it;
    it.Id = util::NewUUID();
    it.CompetenceId = c.Id;
    it.Code = cells[0];
    it.TipeSoal = TipeSoalOfCode(cells[1]);
    it.TotalSoal = number_or(cells[2], 0);
    it.Point = number_or(cells[3], 0);
    it.Name = cells[4];
    it.Description = NullString(cells[5]);
    it.Part = at_least_one(cells[6]);
    it.WrongPoint = number_or(cells[7], 0);
    // With rows 8 and 10 filled and 9 skipped, the indexes are 8 and 10; the order holds, the
    // numbering has a hole.
    it.Index = static_cast<std::int64_t>(r);  // the row number, gaps included
    it.CreatedAt = now();                     // rising in row order
    out.items.push_back(std::move(it));
  }
  return out;
}

void StoreCompetenceFromExcel(const Context& ctx, const container::Repository& repo, const std::string& path) {
  const auto caller = util::GetUserValueInterface(ctx);
  const auto book = ReadCompetenceWorkbook(ctx, path, caller.Id);

  domain::Tx tx = hai::Logged(ctx, "[ID:201121-0-022123]", [&] { return repo.DbRepository->Begin(ctx); });
  // Leaving the scope without a commit rolls back: neither the competence nor any item stays.
  hai::Logged(ctx, "[ID:201121-1-032123]", [&] { repo.CompetenceRepository->SaveTx(ctx, tx, book.competence); });
  // A workbook without item rows is valid: the competence is stored alone.
  if (!book.items.empty()) {
    hai::Logged(ctx, "[ID:201121-2-032123]", [&] { repo.CompetenceRepository->SaveItemAllTx(ctx, tx, book.items); });
  }
  tx.Commit();
}

}  // namespace cbt::service
