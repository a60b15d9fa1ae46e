#pragma once
// Questions: the sixteen question types, one row of "soals" per question and the answer-key rows
// of "jawaban_soals". How a question's text and rows are laid out depends on its type; the write
// codec (collection/alpha) and the read codec (collection/alpha_reverse) hold those shapes, and
// scoring, imports, reports and backups read the same shapes later.
#include <array>
#include <string>
#include <string_view>

#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// Question types: the integer of column tipe_soal and of the JSON key "tipe_soal".
namespace tipe_soal {
inline constexpr int PilihanGanda = 1;         // one correct option
inline constexpr int Esay = 2;                 // essay, scored by hand
inline constexpr int Listening = 3;            // audio, then one correct option
inline constexpr int PilihanGandaKomplek = 4;  // one or more correct options
inline constexpr int Menjodohkan = 5;          // match each left item with its right item
inline constexpr int IsianSingkat = 6;         // short answer
inline constexpr int Mengurutkan = 7;          // put items in order
inline constexpr int BenarSalah = 8;           // true or false per statement
inline constexpr int SetujuTidak = 9;          // agree or disagree per statement, scored by hand
inline constexpr int MenjodohkanMany = 10;     // matching with extra right items
inline constexpr int MatrixText = 11;          // inner table cells answered with text
inline constexpr int MatrixCheckbox = 12;      // inner table cells ticked or not
inline constexpr int Groupping = 13;           // sort items into groups
inline constexpr int BlankSpace = 14;          // fill the blanks of a sentence from pieces
inline constexpr int PilihanGandaCitra = 15;   // lettered options on a question image (imports only)
inline constexpr int ImageLabeling = 16;       // labels on points of an image
}  // namespace tipe_soal

// What the rest of the system prints or reads for a type. Empty texts: the type has none.
struct TipeSoalInfo {
  int Tipe;
  std::string_view Name;        // field name of the per-type counter record
  std::string_view Key;         // its JSON key
  std::string_view Display;     // the name reports and readiness checks print
  std::string_view ImportCode;  // type code of the document import and the competence workbook
  std::string_view AiLabel;     // type label of the AI question generator
};

inline constexpr std::array<TipeSoalInfo, 16> kTipeSoals{{
    {1, "PilihanGanda", "pilihan_ganda", "Pilihan ganda", "PG", "PG"},
    {2, "Esay", "esay", "Esay", "ESY", "ESAY"},
    {3, "Listening", "listening", "Listening", "", ""},
    {4, "PilihanGandaKomplek", "pilihan_ganda_komplek", "Pilihan ganda kompleks", "PGX", "PG_KOMPLEK"},
    {5, "Menjodohkan", "menjodohkan", "Menjodohkan", "JD", "MENJODOHKAN"},
    {6, "IsianSingkat", "isian_singkat", "Isian singkat", "SKT", "ISIAN_SINGKAT"},
    {7, "Mengurutkan", "mengurutkan", "Mengurutkan", "URT", "MENGURUTKAN"},
    {8, "BenarSalah", "benar_salah", "Benar salah", "BNR", "BENAR_SALAH"},
    {9, "SetujuTidak", "setuju_tidak", "Setuju tidak", "STJ", "SETUJU_TIDAK"},
    {10, "MenjodohkanMany", "menjodohkan_many", "Menjodohkan ke banyak", "JDX", ""},
    {11, "MatrixText", "matrix_text", "Matrix text", "MFT", ""},
    {12, "MatrixCheckbox", "matrix_checkbox", "Matrix checkbox", "MCK", ""},
    {13, "Groupping", "groupping", "Mengelompokkan", "GRP", ""},
    {14, "BlankSpace", "blank_space", "Fill blank", "BNG", ""},
    {15, "PilihanGandaCitra", "pilihan_ganda_citra", "Pilihan ganda citra", "PGC", ""},
    {16, "ImageLabeling", "image_labeling", "Image Labeling", "", ""},
}};

// The entry of a type, or nullptr outside 1..16.
constexpr const TipeSoalInfo* FindTipeSoal(int tipe) {
  if (tipe < 1 || tipe > static_cast<int>(kTipeSoals.size())) return nullptr;
  return &kTipeSoals[static_cast<std::size_t>(tipe - 1)];
}

// The type of an import code ("PG", "JDX", ...), matched exactly; 0 when no type has it.
constexpr int TipeSoalByImportCode(std::string_view code) {
  if (code.empty()) return 0;
  for (const auto& t : kTipeSoals)
    if (t.ImportCode == code) return t.Tipe;
  return 0;
}

// The letters of option rows: "A" for the first option up to "Z" for the 26th.
inline constexpr std::size_t kMaxOptionLetters = 26;

// Keys of the supports object of a question row.
inline constexpr std::string_view kSupportRefEsay = "REF_ESAY";               // type 2: reference answer
inline constexpr std::string_view kSupportDirectionAudio = "DIRECTION_AUDIO";  // type 3: direction
inline constexpr std::string_view kSupportListeningAudio = "LISTENING_AUDIO";  // type 3: audio storage path

// One row of "soals".
struct Soal {
  std::string Id;                 // random UUID, or the id the editor form carries
  std::string BanksoalId;         // the question bank
  NullString CompetenceItemId;    // the competence item the question counts for; NULL for none
  int TipeSoal = 0;               // 1..16
  bool CaseSensitive = false;     // short answers (type 6) compared with case
  std::string Pertanyaan;         // HTML (type 16: JSON text); encrypted at rest when switched on
  int Layout = 0;                 // stored as the form sends it
  bool AbsoluteEval = false;      // all-or-nothing scoring
  int Sequence = 0;               // position given by hand; 0 when written by the codec
  bool PaperAnswer = false;       // type 2: answered on paper
  NullString Supports;            // JSON object of texts (types 2 and 3), else NULL
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Soal,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(CompetenceItemId, "competence_item_id", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(CaseSensitive, "case_sensitive", ""),
  CBT_FIELD(Pertanyaan, "pertanyaan", ""),
  CBT_FIELD(Layout, "layout", ""),
  CBT_FIELD(AbsoluteEval, "absolute_eval", ""),
  CBT_FIELD(Sequence, "sequence", ""),
  CBT_FIELD(PaperAnswer, "paper_answer", ""),
  CBT_FIELD(Supports, "supports", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// One answer-key row of "jawaban_soals". Option rows (types 1, 3, 4, 15) hold one option with its
// letter; key rows (the other types) hold a JSON text, are always correct and have the letter "".
// The rows of a question are read in created_at order: that order is the option order.
struct JawabanSoal {
  std::string Id;          // random UUID, or the id the editor form carries
  std::string SoalId;      // the question
  NullString TextJawaban;  // option HTML or a JSON text; never NULL when written by the codec
  bool Correct = false;
  NullString LabelMark;    // option letter; "" (not NULL) in key rows
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(JawabanSoal,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(TextJawaban, "text_jawaban", ""),
  CBT_FIELD(Correct, "correct", ""),
  CBT_FIELD(LabelMark, "label_mark", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

}  // namespace cbt::domain
