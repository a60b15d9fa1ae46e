#pragma once
// The payload of a single-bank archive: the bank with its subject, competence and items, its
// questions and answer-key rows in plain text, its media rows and its lineage. Written whole as
// JSON with the declared field names as keys (nullable values as {"String","Valid"} objects).
#include <string>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/matpel.hpp"
#include "domain/media.hpp"
#include "domain/soal.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct BackupBanksoalData {
  std::string Version;  // the program's version
  Time CreatedAt;
  domain::Matpel Subject;                         // zero record when the subject no longer exists
  domain::Banksoal Banksoal;
  domain::Competence Competence;                  // zero record when the bank has none
  std::vector<domain::CompetenceItem> CompetenceItems;
  std::vector<domain::Soal> Souls;                // the bank's questions in its reading order
  std::vector<domain::JawabanSoal> SoulsAnswers;  // their answer-key rows by creation time
  // The media folders of the banks in the lineage, then the bank's own folder, then the files in them.
  std::vector<domain::Media> Medias;
  domain::BanksoalChain BanksoalChain;            // zero record when the bank is no copy
};
CBT_RECORD(BackupBanksoalData,
  CBT_FIELD(Version, "version", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(Subject, "subject", ""),
  CBT_FIELD(Banksoal, "banksoal", ""),
  CBT_FIELD(Competence, "competence", ""),
  CBT_FIELD(CompetenceItems, "competence_items", ""),
  CBT_FIELD(Souls, "souls", ""),
  CBT_FIELD(SoulsAnswers, "souls_answers", ""),
  CBT_FIELD(Medias, "medias", ""),
  CBT_FIELD(BanksoalChain, "banksoal_chain", ""))

}  // namespace cbt::domain
