/*
 * Turns a stored question and its answer-key rows back into an editor form. New hands both, with
 * the base URL, to a collection object, and Get picks one builder by the question's type number. A
 * builder starts from the fields common to all types, puts the base URL back into stored texts,
 * decodes those that hold JSON and fills the part of the form that belongs to its type. A text
 * that fails to decode leaves its target at the default value and does not stop the build.
 */
#include "collection/alpha_reverse/alpha_reverse.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "dto/soal_stored.hpp"
#include "util/json.hpp"
#include "util/template.hpp"

namespace cbt::collection::alpha_reverse {

namespace {

// Decodes a stored JSON text; false (and `out` untouched) when it is not JSON of that shape.
template <class T>
bool parseInto(std::string_view text, T& out) {
  auto v = json::parse(text);
  if (!v) return false;
  // Decodes into a temporary because a read can fail after some members are already set; moving it
  // over only on success keeps a half-read value out of the form.
  T tmp{};
  if (!json::read(*v, tmp)) return false;
  out = std::move(tmp);
  return true;
}

std::string textOf(const NullString& s) { return s.valid ? s.value : std::string(); }

// Element [i][k] of a stored list of lists, "" when the list is shorter.
std::string at(const dto::PairText& lists, std::size_t i, std::size_t k) {
  // The outer index is tested first, because lists[i] may only be read once i is known to be
  // inside. For [["a","b"]], (0,1) gives "b" while (1,0) and (0,2) give "".
  if (i >= lists.size() || k >= lists[i].size()) return {};
  return lists[i][k];
}

// Row 2, column 0 gives "2_0", the key form of stored table cells. Two ints of up to 11
// characters, the underscore and the closing zero take 24 bytes, so the buffer never cuts a key
// short.
std::string cellKey(int row, int col) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d_%d", row, col);
  return buf;
}

class alphaReverseCollection final : public AlphaReverseCollection {
 public:
  alphaReverseCollection(domain::Soal sols, std::vector<domain::JawabanSoal> jws, std::string baseUrl)
      : sols(std::move(sols)), jws(std::move(jws)), baseUrl(std::move(baseUrl)) {}

  dto::CreateSoalReq Get() override {
    using namespace domain::tipe_soal;
    // The two matrix types share a builder, which chooses by itself which part to fill. The
    // default branch bypasses form(), so its result carries not even the question's id.
    switch (sols.TipeSoal) {
      case PilihanGanda: return buildQuestionType1();
      case Esay: return buildQuestionType2();
      case Listening: return buildQuestionType3();
      case PilihanGandaKomplek: return buildQuestionType4();
      case Menjodohkan: return buildQuestionType5();
      case IsianSingkat: return buildQuestionType6();
      case Mengurutkan: return buildQuestionType7();
      case BenarSalah: return buildQuestionType8();
      case SetujuTidak: return buildQuestionType9();
      case MenjodohkanMany: return buildQuestionType10();
      case MatrixText:
      case MatrixCheckbox: return buildQuestionType11();
      case Groupping: return buildQuestionType13();
      case BlankSpace: return buildQuestionType14();
      case ImageLabeling: return buildQuestionType16();
      default: return {};
    }
  }

 private:
  // A stored text with "{{.BaseURL}}" put back; a text that is no valid template stays as it is.
  std::string resolved(std::string_view text) const { return util::ReadStoredHTML(text, baseUrl); }
  // The base URL goes into the raw row text before any JSON decoding, so one pass covers all texts
  // inside the row. Builders pass the result straight to parseInto, whose view stays valid because
  // the temporary string lives until that call ends.
  std::string resolvedRow(const domain::JawabanSoal& j) const { return resolved(textOf(j.TextJawaban)); }

  dto::CreateSoalReq form() const {
    dto::CreateSoalReq f;
    f.Id = sols.Id;
    f.BanksoalID = sols.BanksoalId;
    f.TipeSoal = sols.TipeSoal;
    f.CompetenceItemId = textOf(sols.CompetenceItemId);
    f.CaseSensitive = sols.CaseSensitive;
    f.AbsoluteEval = sols.AbsoluteEval;
    f.Layout = sols.Layout;
    return f;
  }

  // A null column or a text that does not decode gives an empty map, so builders look keys up with
  // find and leave a field alone when its key is missing.
  std::map<std::string, std::string> supports() const {
    std::map<std::string, std::string> m;
    if (sols.Supports.valid) parseInto(sols.Supports.value, m);
    return m;
  }

  // The letter of a row is not carried: the writer letters the options by position again.
  std::optional<std::vector<dto::TipeSoal1Option>> options() const {
    // Stays absent without rows instead of becoming an empty list. Rows keep the order in which
    // they came, which matters because the letters follow position.
    std::optional<std::vector<dto::TipeSoal1Option>> out;
    for (const auto& j : jws) {
      if (!out) out.emplace();
      out->push_back({j.Id, j.Correct, resolvedRow(j)});
    }
    return out;
  }

  dto::CreateSoalReq buildQuestionType1() const {
    auto f = form();
    f.TipeSoal1.Question = resolved(sols.Pertanyaan);
    f.TipeSoal1.Options = options();
    return f;
  }

  dto::CreateSoalReq buildQuestionType2() const {
    auto f = form();
    f.TipeSoal2.Question = resolved(sols.Pertanyaan);
    auto s = supports();
    if (auto it = s.find(std::string(domain::kSupportRefEsay)); it != s.end())
      f.TipeSoal2.Reference = resolved(it->second);
    f.TipeSoal2.PaperAnswer = sols.PaperAnswer;
    return f;
  }

  dto::CreateSoalReq buildQuestionType3() const {
    auto f = form();
    f.TipeSoal3.Options = options();
    // An audio path "a/b.mp3" becomes baseUrl + "/wormhole/a/b.mp3". An empty path is left out,
    // otherwise the form would carry a URL that ends in "/wormhole/" and names no file.
    auto s = supports();
    if (auto it = s.find(std::string(domain::kSupportDirectionAudio)); it != s.end())
      f.TipeSoal3.Direction = it->second;
    // the public URL, so that writing the form again stores the same path
    if (auto it = s.find(std::string(domain::kSupportListeningAudio)); it != s.end() && !it->second.empty())
      f.TipeSoal3.Audio = baseUrl + "/wormhole/" + it->second;
    f.TipeSoal3.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType4() const {
    auto f = form();
    f.Tipesoal4.Question = resolved(sols.Pertanyaan);
    f.Tipesoal4.Options = options();
    return f;
  }

  // One row is one pair, stored as two lists of two texts: [["a","Left"],["b","Right"]] in row r
  // becomes {r, a, Left, b, Right}. A row that does not decode still yields a pair with its row id
  // and four empty texts, so pairs and rows stay equal in number.
  dto::CreateSoalReq buildQuestionType5() const {
    auto f = form();
    for (const auto& j : jws) {
      dto::PairText lists;
      parseInto(resolvedRow(j), lists);
      if (!f.Tipesoal5.Pairs) f.Tipesoal5.Pairs.emplace();
      f.Tipesoal5.Pairs->push_back({j.Id, at(lists, 0, 0), at(lists, 0, 1), at(lists, 1, 0), at(lists, 1, 1)});
    }
    f.Tipesoal5.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType6() const {
    auto f = form();
    f.TipeSoal6.Question = resolved(sols.Pertanyaan);
    f.TipeSoal6.CaseSensitive = sols.CaseSensitive;
    if (!jws.empty()) {
      f.TipeSoal6.AnswerId = jws.front().Id;
      parseInto(resolvedRow(jws.front()), f.TipeSoal6.Answers);  // null stays absent
    }
    return f;
  }

  dto::CreateSoalReq buildQuestionType7() const {
    auto f = form();
    if (!jws.empty()) {
      f.TipeSoal7.AnswerId = jws.front().Id;
      // The number of entries sets the number of positions, so the keys are expected to run from
      // "0" without gaps. {"0":x,"1":y} gives [x, y]; a position whose key is missing keeps a
      // default item.
      std::map<std::string, dto::IdTextData> entries;
      parseInto(resolvedRow(jws.front()), entries);
      // by the number of the key: "10" comes after "9", not after "1"
      std::vector<dto::IdTextData> items(entries.size());
      for (std::size_t i = 0; i < items.size(); ++i)
        if (auto it = entries.find(std::to_string(i)); it != entries.end()) items[i] = it->second;
      f.TipeSoal7.Items = std::move(items);
    }
    f.TipeSoal7.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType8() const {
    auto f = form();
    if (!jws.empty()) {
      f.TipeSoal8.AnswerId = jws.front().Id;
      // The optional tells a stored null from a stored empty list: null leaves Items alone, while
      // [] sets an empty list. The row id is filled in either way.
      std::optional<std::vector<dto::IdTextRightData>> statements;
      parseInto(resolvedRow(jws.front()), statements);
      if (statements) {
        std::vector<dto::TipeSoal8Option> items;
        items.reserve(statements->size());
        for (const auto& s : *statements) items.push_back({s.Id, s.Right, s.Text});
        f.TipeSoal8.Items = std::move(items);
      }
    }
    f.TipeSoal8.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType9() const {
    auto f = form();
    if (!jws.empty()) {
      f.TipeSoal9.AnswerId = jws.front().Id;
      parseInto(resolvedRow(jws.front()), f.TipeSoal9.Items);
    }
    f.TipeSoal9.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType10() const {
    auto f = form();
    auto& part = f.TipeSoal10;
    // The number of lists tells the kind of row: one list is an item without a partner, two are a
    // pair. Each kind has its own id list, pushed together with its item, so AnswerWdIds[n] stays
    // the row of WithoutDomain[n]. A row that does not decode has zero lists and adds nothing,
    // unlike in type 5.
    for (const auto& j : jws) {
      dto::PairText lists;
      parseInto(resolvedRow(j), lists);
      if (lists.size() == 1) {
        if (!part.WithoutDomain) part.WithoutDomain.emplace();
        if (!part.AnswerWdIds) part.AnswerWdIds.emplace();
        part.WithoutDomain->push_back({at(lists, 0, 0), at(lists, 0, 1)});
        part.AnswerWdIds->push_back(j.Id);
      } else if (lists.size() == 2) {
        if (!part.Pairs) part.Pairs.emplace();
        if (!part.AnswerPairsIds) part.AnswerPairsIds.emplace();
        part.Pairs->push_back({j.Id, at(lists, 0, 0), at(lists, 0, 1), at(lists, 1, 0), at(lists, 1, 1)});
        part.AnswerPairsIds->push_back(j.Id);
      }
      // any other number of lists is neither a pair nor an extra item: passed over
    }
    part.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType11() const {
    auto f = form();
    auto& part = sols.TipeSoal == domain::tipe_soal::MatrixCheckbox ? f.TipeSoal12 : f.TipeSoal11;
    if (jws.empty()) return f;
    dto::FillableData data;
    parseInto(resolvedRow(jws.front()), data);
    // the sizes are stored beside the cells and may not match them: cut them to sane bounds
    int ySize = std::clamp(data.YSize, 0, kMaxTableSide);
    int xSize = std::clamp(data.XSize, 0, kMaxTableSide);
    // Width wins over height: the columns stay and rows are cut until the product fits. 1024 by
    // 1024 is 1048576 cells, above 65536, so ySize becomes 65536 / 1024 = 64. Testing xSize > 0
    // first keeps the division away from zero.
    if (xSize > 0 && static_cast<long>(xSize) * ySize > kMaxTableCells) ySize = static_cast<int>(kMaxTableCells / xSize);
    std::vector<std::vector<dto::IdTextData>> table(static_cast<std::size_t>(ySize),
                                                    std::vector<dto::IdTextData>(static_cast<std::size_t>(xSize)));
    for (int r = 0; r < ySize; ++r) {
      for (int c = 0; c < xSize; ++c) {
        if (auto it = data.Data.find(cellKey(r, c)); it != data.Data.end())
          table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = {it->second.Id, it->second.Text};
      }
    }
    // Row 0 of the stored table is the header and the rest is the matrix, so 4 stored rows give
    // one header and 3 matrix rows. The empty test is needed because front() and begin() + 1 are
    // undefined on an empty vector.
    part.Header = table.empty() ? std::vector<dto::IdTextData>{} : table.front();
    part.Matrix = table.empty() ? std::vector<std::vector<dto::IdTextData>>{}
                                : std::vector<std::vector<dto::IdTextData>>(table.begin() + 1, table.end());
    part.AnswerId = jws.front().Id;
    part.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType13() const {
    auto f = form();
    auto& part = f.TipeSoal13;
    if (jws.empty()) return f;
    dto::FillDestaHeadGroup stored;
    parseInto(resolvedRow(jws.front()), stored);
    // Headers and groups are sized apart, each by its own map, so one list may be longer than the
    // other. A missing number leaves an empty entry, which keeps later ones in their own position.
    std::vector<dto::IdTextData> header(stored.Header.size());
    for (std::size_t i = 0; i < header.size(); ++i)
      if (auto it = stored.Header.find(std::to_string(i)); it != stored.Header.end()) header[i].Text = it->second;
    std::vector<std::vector<dto::IdTextData>> matrix(stored.Groups.size());
    for (std::size_t g = 0; g < matrix.size(); ++g) {
      auto it = stored.Groups.find(std::to_string(g));
      if (it == stored.Groups.end()) continue;
      for (const auto& [id, text] : it->second) matrix[g].push_back({id, text});
    }
    part.Header = std::move(header);
    part.Matrix = std::move(matrix);
    part.AnswerId = jws.front().Id;
    part.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType14() const {
    auto f = form();
    auto& part = f.TipeSoal14;
    if (jws.empty()) return f;
    std::map<std::string, dto::TipeSoal14Place> stored;
    parseInto(resolvedRow(jws.front()), stored);
    std::vector<dto::TipeSoal14Place> places(stored.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
      // Only the text and the fillable mark are carried over; the stored Id stays behind, as
      // places get new ids on writing.
      if (auto it = stored.find(std::to_string(i)); it != stored.end()) {
        places[i].Text = it->second.Text;
        places[i].Fillable = it->second.Fillable;
      }
    }
    part.Places = std::move(places);
    part.AnswerId = jws.front().Id;
    part.Question = resolved(sols.Pertanyaan);
    return f;
  }

  dto::CreateSoalReq buildQuestionType16() const {
    auto f = form();
    auto& part = f.TipeSoal16;
    // Here the question column itself holds JSON with an image and a text, so it is decoded first
    // and only the image gets its base URL back.
    dto::TipeSoal16Question q;
    parseInto(sols.Pertanyaan, q);
    part.Image = resolved(q.Image);
    part.Question = q.Text;
    part.Pointers.emplace();  // [] without rows
    for (const auto& j : jws) {
      dto::TipeSoal16Pointer p;
      parseInto(textOf(j.TextJawaban), p);
      part.Pointers->push_back(std::move(p));
    }
    return f;
  }

  domain::Soal sols;
  std::vector<domain::JawabanSoal> jws;
  std::string baseUrl;
};

}  // namespace

std::unique_ptr<AlphaReverseCollection> New(domain::Soal sols, std::vector<domain::JawabanSoal> jws,
                                            std::string baseUrl) {
  return std::make_unique<alphaReverseCollection>(std::move(sols), std::move(jws), std::move(baseUrl));
}

}  // namespace cbt::collection::alpha_reverse
