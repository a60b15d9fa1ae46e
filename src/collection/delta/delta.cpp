/*
 * Turns paper rows, questions and answer keys into the list of questions a participant sees. The
 * constructor indexes questions by id and groups key rows by question; Get then walks the paper
 * rows and joins the three. For each row the question's type selects two conversions: qanswers
 * shapes the key into options to display, and jawab shapes the stored answer. Both return finished
 * JSON text that is placed in the entry as raw JSON, and the small records declared first fix the
 * field names of the forms built here.
 */
#include "collection/delta/delta.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "collection/cell_key.hpp"
#include "collection/stored_json.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "dto/soal_stored.hpp"
#include "util/fields.hpp"
#include "util/template.hpp"

namespace cbt::collection::delta {
namespace {

namespace ts = domain::tipe_soal;
using json::Writer;

// The current answer as JSON: the stored form decoded as T and written again, null when it does
// not decode.
template <class T>
std::string stored_as(std::string_view text) {
  // The result is placed in the sheet as raw JSON, so passing through T keeps a damaged stored
  // text from spoiling the document around it.
  auto v = DecodeStored<T>(text);
  return v ? json::to_json(*v) : std::string("null");
}

// One choice option as sent. Only the id and the text are copied from the key row, so a field
// added to the key row does not reach participants by itself.
struct Option01 {
  std::string Id;
  std::string TextJawaban;
};
CBT_RECORD(Option01, CBT_FIELD(Id, "id", ""), CBT_FIELD(TextJawaban, "text_jawaban", ""))

struct Option10 {
  std::string Key;
  std::string Text;
  // Set only on the left item of a two-pair row, and only for type MenjodohkanMany.
  bool Pos = false;
  // True for an item from the right pair, or from a row's only pair; false for a left item.
  bool Choose = false;
};
CBT_RECORD(Option10, CBT_FIELD(Key, "key", ""), CBT_FIELD(Text, "text", ""), CBT_FIELD(Pos, "pos", ""),
           CBT_FIELD(Choose, "choose", ""))

struct Pointer16 {
  // Filled from the key's PairId, whereas the entries in Options carry the id of the key row.
  std::string Id;
  double X = 0;
  double Y = 0;
};
CBT_RECORD(Pointer16, CBT_FIELD(Id, "id", ""), CBT_FIELD(X, "x", ""), CBT_FIELD(Y, "y", ""))

struct Answer16 {
  std::vector<Pointer16> Pointers;
  std::vector<dto::IdTextData> Options;
};
CBT_RECORD(Answer16, CBT_FIELD(Pointers, "pointers", ""), CBT_FIELD(Options, "options", ""))

struct Grid {
  std::int64_t XSize = 0;
  std::int64_t YSize = 0;
  std::map<std::string, std::string> Data;
};
CBT_RECORD(Grid, CBT_FIELD(XSize, "x_size", ""), CBT_FIELD(YSize, "y_size", ""), CBT_FIELD(Data, "data", ""))

struct Groups13 {
  std::map<std::string, std::string> Header;
  std::vector<dto::IdTextData> Groups;
};
CBT_RECORD(Groups13, CBT_FIELD(Header, "header", ""), CBT_FIELD(Groups, "groups", ""))

struct Blanks14 {
  std::map<std::string, std::string> Sentence;
  std::vector<dto::TipeSoal14Place> Places;
};
CBT_RECORD(Blanks14, CBT_FIELD(Sentence, "sentence", ""), CBT_FIELD(Places, "places", ""))

struct EsayUrls {
  std::vector<dto::IdTextData> Urls;
  dto::FillEsayStudent Jawab;
};
CBT_RECORD(EsayUrls, CBT_FIELD(Urls, "urls", ""), CBT_FIELD(Jawab, "jawab", ""))

// A list that is empty gives null unless it was shuffled (then []).
template <class T>
std::string list_or_null(const std::vector<T>& v, bool shuffled) {
  // The caller passes its shuffle setting here, so the same empty list is written as null with
  // shuffling off and as [] with it on.
  if (v.empty() && !shuffled) return "null";
  return json::to_json(v);
}

// Owns its rows, questions and keys, so the lists given to the constructor need not outlive it.
// Get changes no member and can be called again.
class deltaCollection final : public DeltaCollection {
 public:
  deltaCollection(std::vector<domain::JawabanPeserta> rows, std::vector<domain::Soal> soals,
                  std::vector<domain::JawabanSoal> keys, bool acakOpsi, std::shared_ptr<domain::StorageHelper> storage,
                  std::string baseUrl)
      : jp_(std::move(rows)),
        acakOpsi_(acakOpsi),
        storage_(std::move(storage)),
        baseUrl_(std::move(baseUrl)) {
    // Of several questions with one id the last is kept. Key rows keep their input order within a
    // question, which matters to the types that read only the first row.
    qsKey_ = Collection(std::move(soals)).WithKeyString([](const domain::Soal& s) { return s.Id; });
    jsKey_ = Collection(std::move(keys)).GroupKeyString(jawaban_soal::GetSoalId);
  }

  std::vector<dto::DeltaAnswer> Get() override {
    std::vector<dto::DeltaAnswer> out;
    out.reserve(jp_.size());
    // Stands in for the key list of a question without key rows, so that such a question still
    // takes the normal path and gets the empty form of its type.
    static const std::vector<domain::JawabanSoal> kNone;
    for (const auto& row : jp_) {
      auto q = qsKey_.find(row.SoalId);
      // A row whose question was not loaded is left out, so the result can be shorter than the
      // rows; match entries by Id, not by position.
      if (q == qsKey_.end()) continue;
      const auto& s = q->second;
      auto k = jsKey_.find(s.Id);
      const auto& keys = k == jsKey_.end() ? kNone : k->second;
      dto::DeltaAnswer a;
      a.Id = row.Id;
      a.Answered = row.Answered;
      a.Ragu = row.RaguRagu;
      a.PaperCode = TextOf(row.PaperCode);
      a.Jawab = json::Raw{jawab(s.TipeSoal, TextOf(row.Jawab))};
      a.Question.Id = s.Id;
      a.Question.Qanswers = json::Raw{qanswers(s.TipeSoal, keys)};
      a.Question.Question = replace(s.Pertanyaan);
      a.Question.TipeSoal = s.TipeSoal;
      a.Question.Layout = s.Layout;
      a.Question.PaperAnswer = s.PaperAnswer;
      a.Question.Supports = GetQuestionSupports(s);
      out.push_back(std::move(a));
    }
    return out;
  }

  std::map<std::string, std::string> GetQuestionSupports(const domain::Soal& s) override {
    std::map<std::string, std::string> out;
    auto sup = DecodeStored<std::map<std::string, std::string>>(TextOf(s.Supports));
    if (!sup) return out;
    // Works as an allow list: any support key other than these two is dropped, so a new kind of
    // media needs its own branch here.
    for (const auto& [k, v] : *sup) {
      if (k == domain::kSupportListeningAudio)
        out[k] = asset(v);
      else if (k == domain::kSupportDirectionAudio)
        out[k] = v;
    }
    return out;
  }

 private:
  std::string replace(std::string_view text) const { return util::ReadStoredHTML(text, baseUrl_); }
  std::string asset(std::string_view path) const {
    // Without a storage helper the address is put together by hand: base "B" and path "a.mp3" give
    // "B/wormhole/a.mp3".
    return storage_ ? storage_->GetAssetURL(path) : baseUrl_ + "/wormhole/" + std::string(path);
  }
  // For the types that keep their whole key in one row; further rows of the question are ignored.
  std::string first_key(const std::vector<domain::JawabanSoal>& keys) const {
    return keys.empty() ? std::string() : TextOf(keys.front().TextJawaban);
  }

  std::string options(const std::vector<domain::JawabanSoal>& keys, bool shuffle, bool withPlaceholder) const {
    std::vector<Option01> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
      auto t = TextOf(k.TextJawaban);
      out.push_back({k.Id, withPlaceholder ? replace(t) : t});
    }
    if (shuffle) out = Shuffle(out);
    return list_or_null(out, shuffle);
  }

  // Flattens key rows of one or two pairs into one mixed list. For MenjodohkanMany the row
  // [["a","A"],["b","B"]] gives b with Choose true and a with Pos true. A row with a single pair
  // adds an item to choose that has no left partner, and a row with any other number of pairs adds
  // nothing.
  std::string matching(int tipe, const std::vector<domain::JawabanSoal>& keys) const {
    std::vector<Option10> items;
    for (const auto& k : keys) {
      auto pairs = DecodeStored<dto::PairText>(replace(TextOf(k.TextJawaban)));
      if (!pairs) continue;
      // Guards the reads of elements 0 and 1 below; a pair that is too short loses only its own
      // item, not the whole row.
      auto ok = [](const std::vector<std::string>& p) { return p.size() >= 2; };
      if (pairs->size() == 1) {
        if (ok((*pairs)[0])) items.push_back({(*pairs)[0][0], (*pairs)[0][1], false, true});
      } else if (pairs->size() == 2) {
        const auto& l = (*pairs)[0];
        const auto& r = (*pairs)[1];
        if (ok(r)) items.push_back({r[0], r[1], false, true});
        if (ok(l)) items.push_back({l[0], l[1], tipe == ts::MenjodohkanMany, false});
      }
    }
    // Both items of a row were added next to each other, so without the shuffle neighbours would
    // reveal the matches.
    return json::to_json(Shuffle(items));
  }

  std::string grid(const std::vector<domain::JawabanSoal>& keys) const {
    const auto key = DecodeStored<dto::FillableData>(first_key(keys)).value_or(dto::FillableData{});
    Grid g;
    g.XSize = key.XSize;
    g.YSize = key.YSize;
    // Bounds the work for any stored size: 1000 by 1000 builds 200 x 200 = 40000 cells, and a size
    // of zero or less builds none.
    const int ys = std::min(key.YSize, kMaxGridSide), xs = std::min(key.XSize, kMaxGridSide);
    for (int r = 0; r < ys; ++r)
      for (int c = 0; c < xs; ++c) {
        const auto cell = CellKey(r, c);
        auto it = key.Data.find(cell);
        // A fillable cell is sent as empty text, just like a cell the key lacks, because its text
        // in the key is the answer. Only fixed cells show their text.
        g.Data[cell] = it == key.Data.end() || it->second.Fillable ? std::string() : it->second.Text;
      }
    return json::to_json(g);
  }

  std::string groups(const std::vector<domain::JawabanSoal>& keys) const {
    const auto key = DecodeStored<dto::FillDestaHeadGroup>(first_key(keys)).value_or(dto::FillDestaHeadGroup{});
    Groups13 g;
    g.Header = key.Header;
    // Groups are found by ordinal, not by walking key.Groups: with two headers only "0" and "1"
    // are read, and a group under any other key is left out.
    for (std::size_t i = 0; i < key.Header.size(); ++i) {
      auto it = key.Groups.find(std::to_string(i));
      if (it == key.Groups.end()) continue;
      for (const auto& [id, text] : it->second) g.Groups.push_back({id, text});
    }
    // Items were collected group by group, so their order would show which belong together.
    g.Groups = Shuffle(g.Groups);
    return json::to_json(g);
  }

  std::string blanks(const std::vector<domain::JawabanSoal>& keys) const {
    const auto key = DecodeStored<std::map<std::string, dto::TipeSoal14Place>>(first_key(keys))
                         .value_or(std::map<std::string, dto::TipeSoal14Place>{});
    Blanks14 b;
    for (const auto& [k, p] : key) b.Places.push_back(p);
    // Places were gathered in the order of their keys, which are positions in the sentence;
    // unshuffled, that order would hint at the solution.
    b.Places = Shuffle(b.Places);
    // Walks positions by number because the map sorts its keys as text, with "10" before "2". A
    // fixed place gives its Id; a fillable or absent one gives empty text, marking a gap.
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto k = std::to_string(i);
      auto it = key.find(k);
      b.Sentence[k] = it == key.end() || it->second.Fillable ? std::string() : it->second.Id;
    }
    return json::to_json(b);
  }

  std::string labels(const std::vector<domain::JawabanSoal>& keys) const {
    Answer16 a;
    for (const auto& k : keys) {
      // A row that does not decode still adds a default pointer and an option, so both lists
      // always have one entry per key row.
      auto p = DecodeStored<dto::TipeSoal16Pointer>(TextOf(k.TextJawaban)).value_or(dto::TipeSoal16Pointer{});
      a.Pointers.push_back({p.PairId, p.X, p.Y});
      a.Options.push_back({k.Id, p.Content});
    }
    // The two lists are shuffled separately; one shared order would pair each pointer with its
    // option by index.
    a.Pointers = Shuffle(a.Pointers);
    a.Options = Shuffle(a.Options);
    return json::to_json(a);
  }

  std::string qanswers(int tipe, const std::vector<domain::JawabanSoal>& keys) const {
    switch (tipe) {
      case ts::PilihanGanda:
      case ts::PilihanGandaKomplek:
        // Only these two types follow the schedule's shuffle setting; the next two keep the order
        // of the key rows.
        return options(keys, acakOpsi_, true);
      case ts::Listening:
        return options(keys, false, true);
      case ts::PilihanGandaCitra:
        return options(keys, false, false);
      case ts::Menjodohkan:
      case ts::MenjodohkanMany:
        return matching(tipe, keys);
      case ts::Mengurutkan: {
        // The key's object is in the right order: the items are given in a random one.
        std::vector<dto::IdTextData> items;
        if (auto key = DecodeStored<std::map<std::string, dto::IdTextData>>(replace(first_key(keys))))
          for (const auto& [k, item] : *key) items.push_back(item);
        // Passing false makes an empty list null here, although the items are shuffled whatever
        // the setting.
        return list_or_null(Shuffle(items), false);
      }
      case ts::BenarSalah: {
        std::vector<dto::IdTextData> items;
        // Copies only Id and Text, which leaves the statement's right value out of the sheet.
        if (auto key = DecodeStored<std::vector<dto::IdTextRightData>>(replace(first_key(keys))))
          for (const auto& st : *key) items.push_back({st.Id, st.Text});
        return list_or_null(items, false);
      }
      case ts::SetujuTidak: {
        // Unlike the two types above, a key that decodes to an empty list stays [], and only one
        // that does not decode gives null.
        auto key = DecodeStored<std::vector<dto::IdTextData>>(replace(first_key(keys)));
        return key ? json::to_json(*key) : std::string("null");
      }
      case ts::MatrixText:
      case ts::MatrixCheckbox:
        return grid(keys);
      case ts::Groupping:
        return groups(keys);
      case ts::BlankSpace:
        return blanks(keys);
      case ts::ImageLabeling:
        return labels(keys);
      default:  // 2, 6 and unknown types
        return "[]";
    }
  }

  // Shapes the stored answer by type. Types answered with a single text are quoted as a JSON
  // string; most others are decoded and written again, so a text that does not fit its type
  // becomes null.
  std::string jawab(int tipe, const std::string& stored) const {
    switch (tipe) {
      case ts::PilihanGanda:
      case ts::Listening:
      case ts::IsianSingkat:
      case ts::PilihanGandaCitra:
        return json::quote(stored);
      case ts::Esay: {
        EsayUrls e;
        // An essay that does not decode still gives the full object, with an empty answer and no
        // URLs, rather than null.
        if (auto parsed = DecodeStored<dto::FillEsayStudent>(stored)) {
          e.Jawab = std::move(*parsed);
          // Images may be absent, hence the check before the loop. Each image keeps its id beside
          // its public URL, so a URL can be traced back to the image in the answer.
          if (e.Jawab.Images)
            for (const auto& img : *e.Jawab.Images) e.Urls.push_back({img.Id, asset(img.Text)});
        }
        return json::to_json(e);
      }
      case ts::PilihanGandaKomplek:
        return stored_as<std::vector<std::string>>(stored);
      case ts::Menjodohkan:
      case ts::MenjodohkanMany:
        return stored_as<std::vector<std::vector<std::string>>>(stored);
      case ts::Mengurutkan:
      case ts::BenarSalah:
      case ts::MatrixText:
      case ts::MatrixCheckbox:
      case ts::BlankSpace:
      case ts::ImageLabeling:
        return stored_as<std::map<std::string, std::string>>(stored);
      case ts::SetujuTidak:
        return stored_as<std::map<std::string, dto::TextRight>>(stored);
      case ts::Groupping:
        return stored_as<std::map<std::string, std::vector<std::string>>>(stored);
      default:
        return "\"\"";
    }
  }

  std::vector<domain::JawabanPeserta> jp_;
  bool acakOpsi_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string baseUrl_;
  std::unordered_map<std::string, domain::Soal> qsKey_;
  std::unordered_map<std::string, std::vector<domain::JawabanSoal>> jsKey_;
};

}  // namespace

// Takes everything by value and moves it on, so a caller that moves its lists in avoids copying
// them. A null storage is accepted: asset() then builds addresses from baseUrl.
std::unique_ptr<DeltaCollection> New(std::vector<domain::JawabanPeserta> rows, std::vector<domain::Soal> soals,
                                     std::vector<domain::JawabanSoal> keys, bool acakOpsi,
                                     std::shared_ptr<domain::StorageHelper> storage, std::string baseUrl) {
  return std::make_unique<deltaCollection>(std::move(rows), std::move(soals), std::move(keys), acakOpsi,
                                           std::move(storage), std::move(baseUrl));
}

}  // namespace cbt::collection::delta
