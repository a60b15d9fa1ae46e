#pragma once
// What one question document may make a reader build, and the refusals past each bound. A reader
// counts what it is about to build before it builds it (the elements of an XML part while the part
// is decompressed, the cells and tables in it, the values of a JSON export), so that a small
// package that unpacks into a huge tree is refused after little work, not after gigabytes; the
// parse worker's memory limit stays the last resort.
//
// The bounds sit far above the largest banks schools write (a document of 1,000 questions holds
// some 20,000 cells and 600,000 XML elements), and the question text a document may give is
// bounded against the size of what was read, so that a few kilobytes can never become
// megabytes of stored text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "domain/errors.hpp"

namespace cbt::domain {

struct DocumentBounds {
  static constexpr std::uint64_t kElements = 2'000'000;    // XML elements
  static constexpr std::uint64_t kAttributes = 4'000'000;  // XML attributes
  // Values of a JSON export: as many as the largest export fetched (64 MiB) holds.
  static constexpr std::uint64_t kJsonValues = 5'000'000;
  static constexpr std::uint64_t kCells = 200'000;       // table cells, nested tables' included
  static constexpr std::uint64_t kTables = 20'000;       // tables, nested ones included
  static constexpr std::uint64_t kQuestions = 10'000;    // question records of one document
  static constexpr std::uint64_t kImages = 5'000;        // images of a Google Docs export, each fetched
  // Question text (every text of every record together): at most kTextFactor bytes for each byte
  // read, plus kTextFloor, and never more than kTextCeiling.
  static constexpr std::uint64_t kTextFactor = 8;
  static constexpr std::uint64_t kTextFloor = 16ULL << 20;
  static constexpr std::uint64_t kTextCeiling = 64ULL << 20;
};

// What a reading's answer may make the server hold, counted by the reader in the worker (the
// records as the server decodes them, beside the answer's bytes they are decoded from): at most
// kHeldFactor bytes for each byte uploaded, as it was uploaded (compressed), plus kHeldFloor, and
// never more than kHeldCeiling. The bytes read out of a package are no measure here: a few
// kilobytes of a workbook inflate into megabytes of one shared string shown in every cell. The
// largest imports schools make (15,000 participants; a bank of 1,000 questions with its pictures)
// stay below a third of their bound.
struct DocumentHeld {
  static constexpr std::uint64_t kHeldFactor = 32;
  static constexpr std::uint64_t kHeldFloor = 8ULL << 20;
  static constexpr std::uint64_t kHeldCeiling = 64ULL << 20;
};

inline std::uint64_t DocumentHeldBound(std::uint64_t uploadedBytes) {
  constexpr std::uint64_t most = DocumentHeld::kHeldCeiling;
  if (uploadedBytes >= most / DocumentHeld::kHeldFactor) return most;
  return std::min(uploadedBytes * DocumentHeld::kHeldFactor + DocumentHeld::kHeldFloor, most);
}

inline std::uint64_t DocumentTextBound(std::uint64_t sourceBytes) {
  const std::uint64_t grown =
      sourceBytes > (DocumentBounds::kTextCeiling / DocumentBounds::kTextFactor) ? DocumentBounds::kTextCeiling
                                                                                  : sourceBytes * DocumentBounds::kTextFactor;
  return std::min(grown + DocumentBounds::kTextFloor, DocumentBounds::kTextCeiling);
}

inline const DomainError ErrDocumentTooManyElements{"ErrDocumentTooManyElements",
                                                    "the document holds too many elements to read"};
inline const DomainError ErrDocumentTooManyCells{"ErrDocumentTooManyCells",
                                                 "the document holds too many table cells to read"};
inline const DomainError ErrDocumentTooManyTables{"ErrDocumentTooManyTables",
                                                  "the document holds too many tables to read"};
inline const DomainError ErrDocumentTooManyQuestions{"ErrDocumentTooManyQuestions",
                                                     "the document holds too many questions to read"};
inline const DomainError ErrDocumentTooManyImages{"ErrDocumentTooManyImages",
                                                  "the document holds too many images to read"};
inline const DomainError ErrDocumentTextTooLarge{"ErrDocumentTextTooLarge",
                                                 "the document makes more question text than its size allows"};

inline const DomainError ErrDocumentTooMuchToHold{"ErrDocumentTooMuchToHold",
                                                  "the document makes more records than its size allows"};

// The refusal of a bound, naming what passed it: "<the error's text>: <detail>".
[[noreturn]] inline void RefuseDocument(const DomainError& bound, const std::string& detail) {
  throw DomainError(bound.name(), std::string(bound.what()) + ": " + detail);
}

}  // namespace cbt::domain
