/*
 * Turns one question form into a question record and its answer rows: New wraps the form, and Get
 * picks the builder for its type number and hands it the object itself. The builders call back
 * into the helpers here, question first and then optionRow or keyRow, since a row copies the id of
 * the finished question. The record and its rows draw their times from one clock, so the order of
 * these calls is also the order of their created times.
 */
#include "collection/alpha/alpha.hpp"

#include "collection/alpha/alpha_internal.hpp"
#include "collection/alpha/format_hot.hpp"
#include "util/crypto.hpp"
#include "util/template.hpp"

namespace cbt::collection::alpha {

namespace detail {

std::string orUUID(const std::string& id) { return id.empty() ? util::NewUUID() : id; }
std::string orULID(const std::string& id) { return id.empty() ? util::NewULID() : id; }

std::string alphaCollection::withPlaceholder(std::string_view text) const {
  return util::WriteStoredHTML(text, baseUrl);
}

std::string alphaCollection::prepared(std::string_view text) const { return FormatHot(withPlaceholder(text)); }

std::string alphaCollection::reverseAssetPath(std::string_view url) const {
  if (storageHelper) return storageHelper->ReverseAssetPath(url);
  const std::string needle = baseUrl + "/wormhole/";
  std::string out;
  std::size_t pos = 0;
  // Cuts out each occurrence of the needle and keeps what lies around it: with baseUrl "B",
  // "B/wormhole/a.mp3" becomes "a.mp3". Without a match pos stays 0 and the whole url is copied
  // below.
  for (std::size_t hit; (hit = url.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size())
    out += url.substr(pos, hit - pos);
  out += url.substr(pos);
  return out;
}

domain::Soal alphaCollection::question(Flags flags, std::string pertanyaan) const {
  domain::Soal s;
  s.Id = orUUID(data.Id);
  s.BanksoalId = data.BanksoalID;
  // Without a competence item in the form the field keeps its default instead of taking an empty
  // id.
  if (!data.CompetenceItemId.empty()) s.CompetenceItemId = data.CompetenceItemId;
  s.TipeSoal = data.TipeSoal;
  s.CaseSensitive = flags.caseSensitive;
  s.Pertanyaan = std::move(pertanyaan);
  s.Layout = data.Layout;
  s.AbsoluteEval = flags.absoluteEval;
  s.Sequence = 0;
  s.PaperAnswer = false;
  // One tick is taken per record; it is then passed as the lower bound of the update time, so that
  // UpdatedAt does not fall before CreatedAt.
  const std::int64_t created = clock.Next();
  s.CreatedAt = Time{created};
  s.UpdatedAt = Time{clock.NowNotBefore(created)};
  return s;
}

domain::JawabanSoal alphaCollection::optionRow(const domain::Soal& soal, std::string id, std::string text,
                                               bool correct, std::string letter) const {
  domain::JawabanSoal j;
  j.Id = std::move(id);
  j.SoalId = soal.Id;
  j.TextJawaban = std::move(text);
  j.Correct = correct;
  j.LabelMark = std::move(letter);
  const std::int64_t created = clock.Next();
  j.CreatedAt = Time{created};
  j.UpdatedAt = Time{clock.NowNotBefore(created)};
  return j;
}

// A key row is an option row that is marked correct and carries no letter.
domain::JawabanSoal alphaCollection::keyRow(const domain::Soal& soal, std::string id, std::string text) const {
  return optionRow(soal, std::move(id), std::move(text), true, std::string());
}

AlphaResult alphaCollection::Get() {
  using namespace domain::tipe_soal;
  switch (data.TipeSoal) {
    case PilihanGanda: return buildQuestionType1(*this);
    case Esay: return buildQuestionType2(*this);
    case Listening: return buildQuestionType3(*this);
    case PilihanGandaKomplek: return buildQuestionType4(*this);
    case Menjodohkan: return buildQuestionType5(*this);
    case IsianSingkat: return buildQuestionType6(*this);
    case Mengurutkan: return buildQuestionType7(*this);
    case BenarSalah: return buildQuestionType8(*this);
    case SetujuTidak: return buildQuestionType9(*this);
    case MenjodohkanMany: return buildQuestionType10(*this);
    case MatrixText:
    case MatrixCheckbox: return buildQuestionType11Junto12(*this);
    case Groupping: return buildQuestionType13(*this);
    case BlankSpace: return buildQuestionType14(*this);
    case ImageLabeling: return buildQuestionType16(*this);
    default: return {};  // type 15 comes only from the document import
  }
}

}  // namespace detail

// The clock is held by reference and must outlive the returned object, which owns the form and the
// base URL.
std::unique_ptr<AlphaCollection> New(dto::CreateSoalReq data, std::shared_ptr<domain::StorageHelper> storageHelper,
                                     std::string baseUrl, RowClock& clock) {
  return std::make_unique<detail::alphaCollection>(std::move(data), std::move(storageHelper), std::move(baseUrl),
                                                   clock);
}

}  // namespace cbt::collection::alpha
