/*
 * Draws one participant's questions and turns them into blank answer rows. The constructor
 * prepares what the drawing needs: key rows by question, questions by type, and items in index
 * order. GetAll then fixes a base time and runs one of three drawing routines, each of which hands
 * its chosen questions to makeRows. That step asks InitialJawab for the starting answer and stamps
 * the row's time. Two of the routines take the next block's time offset from the size of rows_, so
 * blocks have to be made in paper order.
 */
#include "collection/gama/gama.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "collection/cell_key.hpp"
#include "collection/stored_json.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "dto/delta_dto.hpp"
#include "dto/soal_stored.hpp"
#include "util/crypto.hpp"
#include "util/fields.hpp"
#include "util/time.hpp"

namespace cbt::collection::gama {
namespace {

namespace ts = domain::tipe_soal;
using domain::JawabanPeserta;
using domain::Soal;

// The pairs (a,x) and (b,y) become [["a","x"],["b","y"]]; an empty list is written as null, not as
// an empty array.
std::string pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return "null";
  std::vector<std::vector<std::string>> out;
  out.reserve(pairs.size());
  for (const auto& [l, r] : pairs) out.push_back({l, r});
  return json::to_json(out);
}

// Types 5 and 10: the left and right item ids of the key's pair rows (one-list rows carry extra
// right items); rows of another length or with an empty needed list are skipped whole.
void matching_items(const std::vector<domain::JawabanSoal>& keys, std::vector<std::string>& left,
                    std::vector<std::string>& right) {
  for (const auto& k : keys) {
    auto rows = DecodeStoredOrEmpty<dto::PairText>(TextOf(k.TextJawaban));
    if (rows.size() == 1) {
      if (!rows[0].empty()) right.push_back(rows[0][0]);
    } else if (rows.size() == 2) {
      if (rows[0].empty() || rows[1].empty()) continue;
      left.push_back(rows[0][0]);
      right.push_back(rows[1][0]);
    }
  }
}

// For types whose whole key sits in one document: only the first key row is read, further rows
// have no effect, and no rows give "".
std::string first_key(const std::vector<domain::JawabanSoal>& keys) {
  return keys.empty() ? std::string() : TextOf(keys.front().TextJawaban);
}

class gamaCollection final : public GamaCollection {
 public:
  explicit gamaCollection(Input in) : in_(std::move(in)) {
    if (!in_.Now) in_.Now = [] { return timeutil::now_us(); };
    keys_ = Collection(in_.Keys).GroupKeyString(jawaban_soal::GetSoalId);
    // Only byType reads this index, and GetAll does not take that path for a bank with a
    // competence.
    if (TextOf(in_.Banksoal.CompetenceId).empty())
      for (const auto& s : in_.Soals) soalByType_[s.TipeSoal].push_back(s);
    // Item order becomes paper order in byCompetence; the stable sort keeps items with equal Index
    // in the order they came.
    if (in_.Items.size() > 1)
      std::stable_sort(in_.Items.begin(), in_.Items.end(),
                       [](const auto& a, const auto& b) { return a.Index < b.Index; });
  }

  std::vector<JawabanPeserta> GetAll() override {
    // The clock is read once per call, so the rows' times differ only by their offsets.
    base_ = in_.Now();
    rows_.clear();
    if (!TextOf(in_.Banksoal.CompetenceId).empty())
      byCompetence();
    else if (in_.Banksoal.SequenceType == domain::kSequenceByHand)
      byManualOrder();
    else
      byType();
    // rows_ is a member, so without the move it would be copied; the clear at the start of GetAll
    // makes a second call start empty again.
    return std::move(rows_);
  }

 private:
  // Listening questions keep the bank's order even when the schedule shuffles.
  bool shuffles(int tipe) const { return in_.AcakSoal && tipe != ts::Listening; }

  void byType() {
    for (int t = 1; t <= 16; ++t) {
      // With five rows of type 1 at offsets 0 to 4, the next type starts at 5 + 3 = 8, after them.
      const std::int64_t idx = t == 1 ? 0 : static_cast<std::int64_t>(rows_.size()) + 3;
      auto it = soalByType_.find(t);
      if (it == soalByType_.end()) continue;
      // Shuffling before the cut to the quota makes the draw itself random; unshuffled, the first
      // questions of the bank's order are taken.
      std::vector<Soal> list = shuffles(t) ? Shuffle(it->second) : it->second;
      const auto q = domain::Quota(in_.Banksoal, t);
      if (q <= 0) continue;
      if (static_cast<std::int64_t>(list.size()) > q) list.resize(static_cast<std::size_t>(q));
      if (shuffles(t)) list = Shuffle(list);
      makeRows(list, t, 1, idx);
    }
  }

  void byManualOrder() {
    std::int64_t counter[17] = {};
    for (std::size_t p = 0; p < in_.Soals.size(); ++p) {
      const auto& s = in_.Soals[p];
      if (s.TipeSoal < 1 || s.TipeSoal > 16) continue;
      // The counter rises for each question of the type, taken or not. With a quota of 2, the
      // third one compares 2 >= 3 and is left out. The offset is the bank position, so skipped
      // questions leave gaps in time but keep the order.
      if (domain::Quota(in_.Banksoal, s.TipeSoal) >= ++counter[s.TipeSoal])
        makeRows({s}, s.TipeSoal, 1, static_cast<std::int64_t>(p));
    }
  }

  void byCompetence() {
    std::unordered_map<std::string, std::int64_t> tipeOf;
    for (const auto& it : in_.Items) tipeOf[it.Id] = it.TipeSoal;
    std::unordered_map<std::string, std::vector<Soal>> groups;
    for (const auto& s : in_.Soals) {
      const auto item = TextOf(s.CompetenceItemId);
      auto t = tipeOf.find(item);
      if (t == tipeOf.end()) continue;
      // The group is created before the type check, so an item whose questions all have another
      // type gets an empty group and adds no rows.
      auto& g = groups[item];
      if (s.TipeSoal == t->second) g.push_back(s);
    }
    std::int64_t idx = 0;
    for (const auto& item : in_.Items) {
      auto g = groups.find(item.Id);
      if (g == groups.end()) continue;
      const int tipe = static_cast<int>(item.TipeSoal);
      std::vector<Soal> list = shuffles(tipe) ? Shuffle(g->second) : g->second;
      // A negative number of questions draws none.
      const auto take = std::max<std::int64_t>(item.TotalSoal, 0);
      // A list shorter than the wanted number is used whole; a take of 0 empties it.
      if (static_cast<std::int64_t>(list.size()) >= take) list.resize(static_cast<std::size_t>(take));
      makeRows(list, tipe, item.Part, idx);
      idx = static_cast<std::int64_t>(rows_.size()) + 1;
    }
  }

  void makeRows(const std::vector<Soal>& list, int tipe, std::int64_t part, std::int64_t idx) {
    if (tipe < 1 || tipe > 16) return;
    static const std::vector<domain::JawabanSoal> kNone;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& s = list[i];
      auto k = keys_.find(s.Id);
      auto jawab = InitialJawab(tipe, k == keys_.end() ? kNone : k->second);
      // A skipped question still uses up its index i, so the rows after it keep their own offsets.
      if (!jawab) continue;
      JawabanPeserta row;
      row.Id = util::NewUUID();
      row.BanksoalId = in_.Banksoal.Id;
      row.SoalId = s.Id;
      row.PesertaId = in_.PesertaId;
      row.JadwalId = in_.JadwalId;
      row.Jawab = NullString(std::move(*jawab));
      row.Part = part;
      if (tipe == ts::Esay && s.PaperAnswer) row.PaperCode = paperCode();
      const Time at{base_ + idx + static_cast<std::int64_t>(i)};
      row.CreatedAt = at;
      row.UpdatedAt = at;
      rows_.push_back(std::move(row));
    }
  }

  // A code no waiting essay row of the bank holds; NULL once all are taken (the essay is then
  // answered on screen only, never matched to a scanned sheet).
  NullString paperCode() {
    auto taken = [&](const std::string& c) { return in_.TakenPaperCodes.count(c) > 0; };
    std::string code;
    // Random draws are tried first; after 64 taken ones the free codes are listed and one is
    // picked, so NULL is returned only when none is left.
    for (int attempt = 0; attempt < 64; ++attempt) {
      code = util::GenerateStrSecureRandomCombination();
      if (!taken(code)) break;
    }
    if (taken(code)) {
      std::vector<std::string> free;
      // Each bound leaves room for the larger numbers that follow, so a combination appears once,
      // in ascending form: 1;2;3;4 first, 13;14;15;16 last.
      for (int a = 1; a <= 13; ++a)
        for (int b = a + 1; b <= 14; ++b)
          for (int c = b + 1; c <= 15; ++c)
            for (int d = c + 1; d <= 16; ++d) {
              auto cand = std::to_string(a) + ";" + std::to_string(b) + ";" + std::to_string(c) + ";" +
                          std::to_string(d);
              if (!taken(cand)) free.push_back(std::move(cand));
            }
      if (free.empty()) return {};
      code = Shuffle(free).front();
    }
    // Recording the code here keeps a second essay of the same paper from getting it too.
    in_.TakenPaperCodes.insert(code);
    return NullString(code);
  }

  Input in_;
  std::unordered_map<std::string, std::vector<domain::JawabanSoal>> keys_;
  std::unordered_map<int, std::vector<Soal>> soalByType_;
  std::int64_t base_ = 0;
  std::vector<JawabanPeserta> rows_;
};

}  // namespace

std::optional<std::string> InitialJawab(int tipe, const std::vector<domain::JawabanSoal>& keys) {
  switch (tipe) {
    case ts::PilihanGanda:
    case ts::Listening:
    case ts::PilihanGandaCitra:
      return "0";
    case ts::Esay:
      return json::to_json(dto::FillEsayStudent{"", std::vector<dto::IdTextData>{}});
    case ts::PilihanGandaKomplek:
      return "[]";
    case ts::IsianSingkat:
      return "";
    case ts::Menjodohkan:
    case ts::MenjodohkanMany: {
      std::vector<std::string> left, right;
      matching_items(keys, left, right);
      // Only type 5 shows right items in the blank form, so they are mixed to hide the key's
      // pairing; type 10 leaves each right side empty.
      if (tipe == ts::Menjodohkan) right = Shuffle(right);
      std::vector<std::pair<std::string, std::string>> pairs;
      // The left items set the number of pairs. With left a, b and shuffled right z, x, y the form
      // is (a,z), (b,x); if right items run out, the side stays "".
      for (std::size_t j = 0; j < left.size(); ++j)
        pairs.emplace_back(left[j], tipe == ts::Menjodohkan && j < right.size() ? right[j] : std::string());
      return pairs_json(pairs);
    }
    case ts::Mengurutkan: {
      std::vector<std::string> ids;
      for (const auto& [k, item] : DecodeStoredOrEmpty<std::map<std::string, dto::IdTextData>>(first_key(keys)))
        ids.push_back(item.Id);
      ids = Shuffle(ids);
      std::map<std::string, std::string> out;
      // The shuffled ids are stored under their position: b, c, a becomes
      // {"0":"b","1":"c","2":"a"}.
      for (std::size_t i = 0; i < ids.size(); ++i) out[std::to_string(i)] = ids[i];
      return json::to_json(out);
    }
    case ts::BenarSalah: {
      std::map<std::string, std::string> out;
      for (const auto& st : DecodeStoredOrEmpty<std::vector<dto::IdTextRightData>>(first_key(keys))) out[st.Id] = "";
      return json::to_json(out);
    }
    case ts::SetujuTidak: {
      std::map<std::string, dto::TextRight> out;
      // Each statement starts with an empty text and the mark "N".
      for (const auto& st : DecodeStoredOrEmpty<std::vector<dto::IdTextData>>(first_key(keys))) out[st.Id] = dto::TextRight{"", "N"};
      return json::to_json(out);
    }
    case ts::MatrixText:
    case ts::MatrixCheckbox: {
      // No key row means no paper row, while a key row without fillable cells still gives an empty
      // form and so a row.
      if (keys.empty()) return std::nullopt;
      const auto key = DecodeStoredOrEmpty<dto::FillableData>(first_key(keys));
      std::map<std::string, std::string> out;
      // Cells that are not fillable, or that InGrid refuses for the key's sizes, get no entry in
      // the form.
      for (const auto& [cell, dst] : key.Data)
        if (dst.Fillable && InGrid(cell, key.YSize, key.XSize)) out[cell] = tipe == ts::MatrixText ? "" : "N";
      return json::to_json(out);
    }
    case ts::Groupping: {
      if (keys.empty()) return std::nullopt;
      const auto key = DecodeStoredOrEmpty<dto::FillDestaHeadGroup>(first_key(keys));
      std::map<std::string, std::vector<std::string>> out;
      for (std::size_t i = 0; i < key.Header.size(); ++i) {
        const auto k = std::to_string(i);
        // A group counts only if a header stands at its index: three headers with groups "0", "2"
        // and "5" give empty lists for "0" and "2".
        if (key.Groups.count(k)) out[k] = {};
      }
      return json::to_json(out);
    }
    case ts::BlankSpace: {
      if (keys.empty()) return std::nullopt;
      std::map<std::string, std::string> out;
      for (const auto& [k, place] : DecodeStoredOrEmpty<std::map<std::string, dto::TipeSoal14Place>>(first_key(keys)))
        if (place.Fillable) out[k] = "";
      return json::to_json(out);
    }
    case ts::ImageLabeling:
      return "{}";
    default:
      return std::nullopt;
  }
}

std::unique_ptr<GamaCollection> New(Input in) { return std::make_unique<gamaCollection>(std::move(in)); }

}  // namespace cbt::collection::gama
