#pragma once
// The question sheet view: the paper rows of one part of an attempt, with their questions and
// answer-key rows, turned into the list the participants' application renders: the question, its
// options in the form of its type, its media and the participant's current answer. It only reads
// and never fails: texts that do not decode give the empty values of their type. No correct flag,
// no "right" value, no fillable cell text and no reference answer ever reaches the sheet.
//
//   auto answers = collection::delta::New(rows, soals, keys, setting.AcakOpsi, storage, cfg.Server.ServerAssetURL)->Get();
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/jawaban_peserta.hpp"
#include "domain/soal.hpp"
#include "domain/storage.hpp"
#include "dto/delta_dto.hpp"

namespace cbt::collection::delta {

class DeltaCollection {
 public:
  virtual ~DeltaCollection() = default;
  // One entry per row whose question is loaded, in the rows' order; shuffled parts come out in a
  // new order on every call.
  virtual std::vector<dto::DeltaAnswer> Get() = 0;
  // The media of a question: LISTENING_AUDIO as a public URL, DIRECTION_AUDIO as stored; nothing else.
  virtual std::map<std::string, std::string> GetQuestionSupports(const domain::Soal& s) = 0;
};

// `acakOpsi` is the schedule's option shuffle; `baseUrl` is SERVER_ASSET_URL.
std::unique_ptr<DeltaCollection> New(std::vector<domain::JawabanPeserta> rows, std::vector<domain::Soal> soals,
                                     std::vector<domain::JawabanSoal> keys, bool acakOpsi,
                                     std::shared_ptr<domain::StorageHelper> storage, std::string baseUrl);

// Tables of the sheet are cut to this many rows and columns (stored sizes are not trusted).
inline constexpr int kMaxGridSide = 200;

}  // namespace cbt::collection::delta
