#pragma once
// What an import or an add passed over, with the reason, so that a "00" never hides what was
// left out. An exam number of an import or an add by exam numbers: those routes answer the list
// of them as their data ([] when every number was taken).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

struct SkippedNumber {
  std::string NoUjian;
  std::string Reason;
};
CBT_RECORD(SkippedNumber, CBT_FIELD(NoUjian, "no_ujian", ""), CBT_FIELD(Reason, "reason", ""))

// An entry of an uploaded archive that was not stored (a photo of a zip: a HEIC picture, a
// broken one, a file of another kind), by its name in the archive, and why.
struct SkippedFile {
  std::string Name;
  std::string Reason;
};
CBT_RECORD(SkippedFile, CBT_FIELD(Name, "name", ""), CBT_FIELD(Reason, "reason", ""))

// What a participants' photo zip did besides setting photos: the stored photos whose name is no
// participant's exam number (storage paths), and the entries it did not store.
struct PhotoImportResult {
  std::vector<std::string> Unassigned;
  std::vector<SkippedFile> NotRead;
};
CBT_RECORD(PhotoImportResult, CBT_FIELD(Unassigned, "unassigned", ""), CBT_FIELD(NotRead, "not_read", ""))

// A question table of an imported document that was not stored as it stands: its number in the
// document (from 1), the type code it holds as read, and why. A table that stored no question
// (its type is not imported, or one of its texts could not be read) and one stored with a text
// changed (its active content taken out) are both listed; the reason tells which. So are a table
// the reader could not read as the document shows it (left out: a key that names no option) and
// one it stored otherwise (a symbol without a Unicode character). An image zip's picture that
// makes no question (a HEIC photo, one not named <number>_<answer>_<options>) is listed by its
// entry's name, with table 0 and no type; a table has no name, and its JSON no "name" key. The
// document upload answers the list of them as its data when some questions were stored.
struct SkippedTable {
  int Table = 0;
  std::string Type;
  std::string Reason;
  std::string Name;
};
CBT_RECORD(SkippedTable, CBT_FIELD(Table, "table", ""), CBT_FIELD(Type, "type", ""), CBT_FIELD(Reason, "reason", ""),
           CBT_FIELD(Name, "name", ""))

// A text of a question that a bank copy or a restore did not store as it came: stored changed
// (without its active content, or written again from the tree a browser builds), or not stored,
// its question left out with all its rows. Ids are those of the source (the copied bank, the
// archive); "jawaban_soal_id" is empty for the question's own texts; "text" names the column.
struct SkippedText {
  std::string SoalId;
  std::string JawabanSoalId;
  std::string Text;
  bool Stored = false;
  std::string Reason;
};
CBT_RECORD(SkippedText,
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(JawabanSoalId, "jawaban_soal_id", ""),
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Stored, "stored", ""),
  CBT_FIELD(Reason, "reason", ""))

// What a restore did besides writing its rows: the stored files of the archive it could not write,
// the texts of its questions it did not store as they came, and, for a restore that rebuilds the
// caches (the master restore), whether it did.
struct RestoreResult {
  std::size_t Unwritten = 0;
  std::vector<SkippedText> Texts;
  std::optional<bool> CachesRebuilt;
};

}  // namespace cbt::dto

namespace cbt::json {

// {"table", "type", "reason"}, and "name" for an archive's entry only: a document's tables are
// written as they always were.
template <>
struct Encoder<dto::SkippedTable> {
  static void write(Writer& w, const dto::SkippedTable& t) {
    w.begin_object();
    w.key("table").value(t.Table);
    w.key("type").value(t.Type);
    w.key("reason").value(t.Reason);
    if (!t.Name.empty()) w.key("name").value(t.Name);
    w.end_object();
  }
};

}  // namespace cbt::json
