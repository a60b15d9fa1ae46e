#pragma once
// The read codec: rebuilds the question editor form from a stored question and its answer-key
// rows, so that the editor can show the question and send it back changed. Written again through
// the write codec, the form gives the same rows and ids, apart from the times, the place ids of
// type 14 (new on every write) and the cell classes that every write adds once more.
//
// Stored rows are never trusted: a text that does not parse, a short list or a table size that
// does not match its cells gives empty values, never a read past the data.
#include <memory>
#include <string>
#include <vector>

#include "domain/soal.hpp"
#include "dto/soal_request.hpp"

namespace cbt::collection::alpha_reverse {

class AlphaReverseCollection {
 public:
  virtual ~AlphaReverseCollection() = default;
  // The editor form of the question ("used" stays false). Type 15 and numbers outside 1..16
  // give the empty form.
  virtual dto::CreateSoalReq Get() = 0;
};

// `jws`: the question's answer-key rows in created_at order, oldest first; `baseUrl`:
// SERVER_ASSET_URL.
std::unique_ptr<AlphaReverseCollection> New(domain::Soal sols, std::vector<domain::JawabanSoal> jws,
                                            std::string baseUrl);

// Bounds on a stored table of types 11 and 12: larger sizes are cut to these.
inline constexpr int kMaxTableSide = 1024;
inline constexpr long kMaxTableCells = 65536;

}  // namespace cbt::collection::alpha_reverse
