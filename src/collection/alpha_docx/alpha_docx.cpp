/*
 * Converts parsed question records into question rows and the answer rows that hang on them. Get
 * walks the records in order and picks one builder by type code; the builder first appends the
 * question through question(), then adds answer rows through row() or keyRow(), which copy the new
 * question's id. That order matters, because the builders find their question as the last element
 * of the result, and both kinds of row draw their creation times from the same clock. The essay
 * builder is the exception: it puts its key in the question itself and adds no answer row.
 */
#include "collection/alpha_docx/alpha_docx.hpp"

#include <map>
#include <unordered_set>

#include "domain/document_reader.hpp"
#include "dto/soal_request.hpp"
#include "dto/soal_stored.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace cbt::collection::alpha_docx {
namespace {

using domain::JawabanSoal;
using domain::Soal;
using util::TrimSpace;
namespace tipe = domain::tipe_soal;

// An option is a pair of texts, key at 0 and body at 1. Neither accessor checks bounds, so both
// rely on Get having resized the option to two elements.
const std::string& keyOf(const std::vector<std::string>& op) { return op[0]; }
const std::string& bodyOf(const std::vector<std::string>& op) { return op[1]; }

class alphaDocxCollection final : public AlphaDocxCollection {
 public:
  alphaDocxCollection(std::vector<dto::Soul> souls, domain::Banksoal bank,
                      std::unordered_map<std::string, domain::CompetenceItem> items, alpha::RowClock& clock)
      : souls_(std::move(souls)), bank_(std::move(bank)), items_(std::move(items)), clock_(clock) {}

  // Pads the options inside souls_ itself, so the stored records change. A repeated call converts
  // them again with fresh ids and later times.
  AlphaDocxResult Get() override {
    AlphaDocxResult out;
    for (auto& s : souls_) {
      if (!s.LeftOut.empty()) continue;  // the reader could not read it as the document shows it
      // The readers promise two texts per option; a shorter element is padded rather than read
      // out of bounds.
      for (auto& op : s.Ops) op.resize(2);
      switch (domain::TipeSoalByImportCode(s.Ts)) {
        case tipe::PilihanGanda: choice(out, s, tipe::PilihanGanda, false); break;
        case tipe::PilihanGandaCitra: choice(out, s, tipe::PilihanGandaCitra, false); break;
        case tipe::PilihanGandaKomplek: choice(out, s, tipe::PilihanGandaKomplek, true); break;
        case tipe::Esay: essay(out, s); break;
        case tipe::Menjodohkan: matching(out, s); break;
        case tipe::MenjodohkanMany: matchingMany(out, s); break;
        case tipe::IsianSingkat: shortAnswer(out, s); break;
        case tipe::Mengurutkan: ordering(out, s); break;
        case tipe::BenarSalah: trueFalse(out, s); break;
        case tipe::SetujuTidak: agree(out, s); break;
        default: break;  // not converted: MFT, MCK, GRP, BNG and unknown codes
      }
    }
    return out;
  }

 private:
  // Only the exact text "N" turns absolute evaluation off; an empty or any other value leaves it
  // on.
  static bool absOff(const dto::Soul& s) { return s.Abs == "N"; }

  // Returns a reference into out.soals, which the next question appended may invalidate. Answer
  // rows go to the other vector and leave it intact. With readsKd false, or a code absent from
  // items_, the competence item stays unset.
  Soal& question(AlphaDocxResult& out, const dto::Soul& s, int type, bool absoluteEval, bool readsKd = true) {
    Soal q;
    q.Id = util::NewUUID();
    q.BanksoalId = bank_.Id;
    if (readsKd) {
      auto it = items_.find(std::string(TrimSpace(s.Kd)));
      if (it != items_.end()) q.CompetenceItemId = it->second.Id;
    }
    q.TipeSoal = type;
    q.CaseSensitive = true;
    q.Pertanyaan = s.Qs;
    q.Layout = 1;
    q.AbsoluteEval = absoluteEval;
    q.Sequence = 0;
    q.PaperAnswer = false;
    // The creation time is taken first because the update time is computed from it.
    const auto created = clock_.Next();
    q.CreatedAt = Time{created};
    q.UpdatedAt = Time{clock_.NowNotBefore(created)};
    out.soals.push_back(std::move(q));
    return out.soals.back();
  }

  void row(AlphaDocxResult& out, const Soal& q, std::string text, bool correct, NullString label) {
    JawabanSoal j;
    j.Id = util::NewUUID();
    j.SoalId = q.Id;
    j.TextJawaban = std::move(text);
    j.Correct = correct;
    j.LabelMark = std::move(label);
    const auto created = clock_.Next();
    j.CreatedAt = Time{created};
    j.UpdatedAt = Time{clock_.NowNotBefore(created)};
    out.jawabans.push_back(std::move(j));
  }
  // For types whose key is a JSON text: the row counts as correct and its label is an empty
  // string, not null.
  void keyRow(AlphaDocxResult& out, const Soal& q, std::string text) {
    row(out, q, std::move(text), true, NullString(std::string()));
  }

  // PG, PGC: the options whose trimmed key equals the trimmed key text; PGX: whose trimmed key is
  // one of the trimmed pieces of the key text.
  void choice(AlphaDocxResult& out, const dto::Soul& s, int type, bool several) {
    // Checked before anything is appended. It also keeps the label arithmetic below within the
    // alphabet: index 0 gives "A" and index 25 gives "Z".
    if (s.Ops.size() > domain::kMaxOptionLetters) throw domain::ErrImportTooManyOptions;
    question(out, s, type, several ? !absOff(s) : true);
    std::unordered_set<std::string> keys;
    if (several) {
      for (const auto& piece : util::Split(s.Kj)) keys.emplace(TrimSpace(piece));
    } else {
      // The whole key text is one key here, so a separator inside it is not split and must occur
      // in the option's key too.
      keys.emplace(TrimSpace(s.Kj));
    }
    for (std::size_t i = 0; i < s.Ops.size(); ++i) {
      const bool correct = keys.count(std::string(TrimSpace(keyOf(s.Ops[i])))) > 0;
      row(out, out.soals.back(), bodyOf(s.Ops[i]), correct, NullString(std::string(1, static_cast<char>('A' + i))));
    }
  }

  void essay(AlphaDocxResult& out, const dto::Soul& s) {
    Soal& q = question(out, s, tipe::Esay, false);
    // The expected answer is stored as a JSON map with a single entry, under the essay support
    // reference.
    std::map<std::string, std::string> supports{{std::string(domain::kSupportRefEsay), s.Kj}};
    q.Supports = json::to_json(supports);
  }

  // Each side gets its own new id, so a body used in two pairs appears under different ids.
  std::string pair(const std::string& left, const std::string& right) {
    dto::PairText text{{util::NewUUID(), left}, {util::NewUUID(), right}};
    return json::to_json(text);
  }

  void matching(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::Menjodohkan, !absOff(s));
    std::unordered_map<std::string, std::string> bodies;
    // When two options share a trimmed key, the later body replaces the earlier one.
    for (const auto& op : s.Ops) bodies.insert_or_assign(std::string(TrimSpace(keyOf(op))), bodyOf(op));
    for (const auto& piece : util::Split(s.Kj)) {
      auto parts = util::Split(piece, '-');
      // A piece must split into exactly two parts: "1-A" pairs option 1 with option A, while "1"
      // and "1-A-B" are logged and skipped. A well-formed piece naming an unknown key is dropped
      // without a log entry.
      if (parts.size() != 2) {
        hai::Warn(Context::background(),
                  "[ID:1732167583] invalid length of answer for type [05] =>" + out.soals.back().Pertanyaan);
        continue;
      }
      auto l = bodies.find(std::string(TrimSpace(parts[0])));
      auto r = bodies.find(std::string(TrimSpace(parts[1])));
      if (l != bodies.end() && r != bodies.end()) keyRow(out, out.soals.back(), pair(l->second, r->second));
    }
  }

  // Unlike matching, this passes readsKd as false, so the question carries no competence item.
  // Options with an empty key take no part in pairing and are kept aside as extra texts.
  void matchingMany(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::MenjodohkanMany, !absOff(s), false);
    std::unordered_map<std::string, std::string> bodies;
    std::vector<std::string> extra;
    for (const auto& op : s.Ops) {
      if (keyOf(op).empty())
        extra.push_back(bodyOf(op));
      else
        bodies.insert_or_assign(std::string(TrimSpace(keyOf(op))), bodyOf(op));
    }
    for (const auto& piece : util::Split(s.Kj)) {
      auto parts = util::Split(piece, '-');
      // Looser than matching: parts past the second are ignored, so "1-A-B" pairs 1 with A, and a
      // piece without a dash is skipped silently.
      if (parts.size() < 2) continue;
      auto l = bodies.find(std::string(TrimSpace(parts[0])));
      if (l == bodies.end()) continue;
      auto r = bodies.find(std::string(TrimSpace(parts[1])));
      if (r != bodies.end()) keyRow(out, out.soals.back(), pair(l->second, r->second));
    }
    // Extra texts follow all pairs, each in a row of its own whose JSON holds one text instead of
    // two.
    for (const auto& body : extra) {
      dto::PairText text{{util::NewUUID(), body}};
      keyRow(out, out.soals.back(), json::to_json(text));
    }
  }

  void shortAnswer(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::IsianSingkat, true);
    // All accepted answers share one row as a JSON list. The pieces are stored as split, without
    // trimming, and the label is null, unlike the empty label keyRow writes.
    row(out, out.soals.back(), json::to_json(util::Split(s.Kj)), true, NullString::none());
  }

  void ordering(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::Mengurutkan, !absOff(s));
    // The correct position is the map key, counted from "0" in document order. The map sorts keys
    // as text, so with eleven options "10" comes before "2"; a reader must go by the key and not
    // by the order of entries.
    std::map<std::string, dto::IdTextData> items;
    for (std::size_t i = 0; i < s.Ops.size(); ++i) items[std::to_string(i)] = {util::NewUUID(), bodyOf(s.Ops[i])};
    keyRow(out, out.soals.back(), json::to_json(items));
  }

  void trueFalse(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::BenarSalah, !absOff(s));
    std::vector<dto::IdTextRightData> items;
    // The option's key travels untrimmed beside its body as the expected answer, and all
    // statements share one row.
    for (const auto& op : s.Ops) items.push_back({util::NewUUID(), bodyOf(op), keyOf(op)});
    keyRow(out, out.soals.back(), json::to_json(items));
  }

  // No statement has a right answer, so option keys are ignored and absolute evaluation is off
  // whatever the record says.
  void agree(AlphaDocxResult& out, const dto::Soul& s) {
    question(out, s, tipe::SetujuTidak, false);
    std::vector<dto::IdTextData> items;
    for (const auto& op : s.Ops) items.push_back({util::NewUUID(), bodyOf(op)});
    keyRow(out, out.soals.back(), json::to_json(items));
  }

  std::vector<dto::Soul> souls_;
  domain::Banksoal bank_;
  std::unordered_map<std::string, domain::CompetenceItem> items_;
  // Held by reference, not owned: the clock must outlive this converter.
  alpha::RowClock& clock_;
};

}  // namespace

std::unique_ptr<AlphaDocxCollection> New(std::vector<dto::Soul> souls, domain::Banksoal bank,
                                         std::unordered_map<std::string, domain::CompetenceItem> items,
                                         alpha::RowClock& clock) {
  return std::make_unique<alphaDocxCollection>(std::move(souls), std::move(bank), std::move(items), clock);
}

}  // namespace cbt::collection::alpha_docx
