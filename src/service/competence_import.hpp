#pragma once
// The competence workbook: the header block of "Sheet1" (B3 parts, B4 code, B5 name) and one item
// per row from row 8 on. Reading is separate from storing so that the whole workbook is read, and
// any reader error raised, before a transaction is opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/container.hpp"
#include "domain/competence.hpp"
#include "util/context.hpp"

namespace cbt::service {

struct CompetenceWorkbook {
  domain::Competence competence;
  std::vector<domain::CompetenceItem> items;  // in row order, Index = the row number
};

// A whole decimal number with an optional sign and nothing else around it; nullopt otherwise
// (" 5", "5.0", "2.5", "" and words are not numbers).
std::optional<std::int64_t> ParseWholeNumber(std::string_view text);
// The question type of an item code ("PG" 1, "ESY" 2, ...), after trimming white space; 0 when
// the code is unknown (the lookup is case-sensitive).
std::int64_t TipeSoalOfCode(std::string_view code);

// Reads the workbook at `path` into new records owned by `createdBy`. Throws the workbook
// reader's error (util::xlsx::Error) for a file that is not a workbook or has no "Sheet1"; both
// are logged with their tags.
CompetenceWorkbook ReadCompetenceWorkbook(const Context& ctx, const std::string& path, const std::string& createdBy);

// Reads the workbook and stores the competence and all its items in one transaction, owned by the
// caller of ctx. Any failure leaves nothing stored and is thrown.
void StoreCompetenceFromExcel(const Context& ctx, const container::Repository& repo, const std::string& path);

}  // namespace cbt::service
