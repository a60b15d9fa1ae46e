#pragma once
// The write codec: turns one question editor form into the question row and its answer-key rows
// in the stored shapes that scoring, imports, reports and backups read. It touches no storage;
// the question service stores its result in one transaction.
//
//   auto [soal, jawabans] = collection::alpha::New(req, helper.StorageHelper, cfg.Server.ServerAssetURL)->Get();
//   if (!soal.Id.empty()) soals->SaveTx(ctx, tx, soal);
//   if (!jawabans.empty()) jawabanSoals->SaveAllTx(ctx, tx, jawabans);
#include <memory>
#include <string>
#include <vector>

#include "collection/alpha/row_clock.hpp"
#include "domain/soal.hpp"
#include "domain/storage.hpp"
#include "dto/soal_request.hpp"

namespace cbt::collection::alpha {

struct AlphaResult {
  domain::Soal soal;                         // the zero record (empty Id) for a type it does not build
  std::vector<domain::JawabanSoal> jawabans;  // in form order, with rising created_at
};

class AlphaCollection {
 public:
  virtual ~AlphaCollection() = default;
  // Builds the rows of the form's "tipe_soal": every type but 15. Type 15 and numbers outside
  // 1..16 give the zero record and no rows. Throws domain::ErrValidation for a form of types 1, 3
  // or 4 with more than 26 options (the option letters end at "Z") and for a type-16 point whose
  // x or y is not a finite number; nothing is built then.
  virtual AlphaResult Get() = 0;
};

// `storageHelper` turns the audio URL of type 3 back into its storage path (may be null: the
// same removal of baseUrl + "/wormhole/" is done here); `baseUrl` is SERVER_ASSET_URL.
std::unique_ptr<AlphaCollection> New(dto::CreateSoalReq data, std::shared_ptr<domain::StorageHelper> storageHelper,
                                     std::string baseUrl, RowClock& clock = ProcessRowClock());

}  // namespace cbt::collection::alpha
