#pragma once
// The paper builder: draws a participant's questions for one attempt and makes the attempt's paper,
// one row per drawn question in paper order, each holding the initial answer form of its type. A
// pure computation over records its caller has read: it reads no storage and writes nothing.
//
//   auto rows = collection::gama::New(input)->GetAll();
//   if (!rows.empty()) repo.JawabanPesertaRepository->SaveAllIfNoPaper(ctx, attempt.Id, rows);
//
// Three modes, chosen per bank: by competence (the competence's items say how many questions of
// which type each exam part draws), by manual order (SequenceType 1: the bank's own order with
// per-type quotas) and by type (type after type with per-type quotas, optionally shuffled).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/soal.hpp"

namespace cbt::collection::gama {

struct Input {
  // Every question of the bank, in the order the question repository gives for its SequenceType.
  std::vector<domain::Soal> Soals;
  // Their answer-key rows in creation order, texts in plain form.
  std::vector<domain::JawabanSoal> Keys;
  domain::Banksoal Banksoal;                      // the attempt's bank
  std::vector<domain::CompetenceItem> Items;      // the bank's competence items; empty without one
  std::string JadwalId;                           // the attempt's schedule
  std::string PesertaId;
  bool AcakSoal = false;                          // the schedule's "acak_soal"
  // Paper codes held by the bank's rows not yet corrected: a new paper never repeats one, so a
  // scanned sheet matches one waiting answer only; once all are taken an essay row gets none.
  std::unordered_set<std::string> TakenPaperCodes;
  // Microseconds since the epoch; row i of a block starts at now + offset + i (rising, no sleeping).
  std::function<std::int64_t()> Now;
};

class GamaCollection {
 public:
  virtual ~GamaCollection() = default;
  // The paper of every exam part, in paper order; empty when nothing was drawn.
  virtual std::vector<domain::JawabanPeserta> GetAll() = 0;
};

std::unique_ptr<GamaCollection> New(Input in);

// The initial answer form of a question of `tipe` from its key rows; nullopt when the type makes
// no row for it (types 11 to 14 without key rows, numbers outside 1..16). Type 2 gives the empty
// essay form; its paper code is the builder's business.
std::optional<std::string> InitialJawab(int tipe, const std::vector<domain::JawabanSoal>& keys);

// Paper codes: four distinct numbers from 1 to 16, ascending, joined by ";".
inline constexpr int kPaperCodeCombinations = 1820;  // 16 choose 4

}  // namespace cbt::collection::gama
