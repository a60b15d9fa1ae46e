#include "reader/html/page.hpp"

#include <array>
#include <optional>
#include <unordered_map>

#include "collection/alpha/html_token.hpp"
#include "domain/document_bounds.hpp"
#include "reader/jobs/document_job.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"

namespace cbt::reader::html {
namespace {

namespace html = collection::alpha::html;
using html::Token;
using html::TokenType;

constexpr jobs::ImageStepTags kTags{"[ID:1715991496]", "[ID:1715991512]", "[ID:1715991525]", "[ID:1715991539]"};

// Valid UTF-8 only: every byte that starts no valid sequence is dropped.
std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                              : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    } else if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);  // overlong, beyond U+10FFFF
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query component decoded ("%20" and "+" as a space); "" when an escape is malformed.
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return {};
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A URL path decoded as a browser maps it to a file name: "%20" is a space, "+" stays, and a "%"
// that starts no escape stays as it is.
std::string pathUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True when a reference names its own scheme ("http:", "data:", "file:", "C:"): it leads out of
// the archive.
bool hasScheme(std::string_view ref) {
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return i > 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return false;
}

// The entry name that `ref` (a decoded relative path) names from the folder `dir` ("" for the top
// of the archive; a leading "/" starts there as well), cleaned lexically: empty and "." segments
// dropped, ".." climbs. Nullopt when it climbs out of the archive.
std::optional<std::string> entryOf(std::string_view dir, std::string_view ref) {
  const std::string joined = ref.starts_with('/') ? std::string(ref) : std::string(dir) + "/" + std::string(ref);
  std::vector<std::string> segs;
  for (auto& seg : util::Split(joined, '/')) {
    if (seg == "..") {
      if (segs.empty()) return std::nullopt;
      segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(std::move(seg));
    }
  }
  return util::Join(segs, "/");
}

// The texts of the template cells of one table as a browser shows them, built as they arrive: in
// each cell, runs of white space are one blank and leading white space none; a cell's value is
// its span of the text, trimmed (no-break spaces included) when it is taken. Each text token adds
// its own length once, so a cell of many tokens costs what its text costs.
class ShownText {
 public:
  using Span = std::pair<std::size_t, std::size_t>;

  // A new cell begins: what follows is a value of its own.
  void Begin() {
    start_ = text_.size();
    blank_ = false;
  }
  // White space, or a tag that breaks the line, between two texts.
  void Blank() { blank_ = true; }
  void Append(std::string_view raw) {
    for (char c : raw) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        blank_ = true;
        continue;
      }
      if (blank_ && text_.size() > start_) text_ += ' ';
      blank_ = false;
      text_ += c;
    }
  }
  // The current cell's text so far.
  Span Current() const { return {start_, text_.size()}; }
  std::string Take(const Span& span) const {
    return std::string(util::TrimSpace(std::string_view(text_).substr(span.first, span.second - span.first)));
  }
  std::size_t Size() const { return text_.size(); }
  void Clear() {
    text_.clear();
    start_ = 0;
    blank_ = false;
  }

 private:
  std::string text_;
  std::size_t start_ = 0;
  bool blank_ = false;
};

// Elements that break a line where a browser shows them: their tags separate the words of a
// template cell ("<p>A</p><p>B</p>" reads "A B", "<b>P</b>G" reads "PG").
bool breaksLine(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"address", "blockquote", "br", "center", "dd", "div", "dl", "dt",
                                                 "h1", "h2", "h3", "h4", "h5", "h6", "hr", "li", "ol", "p", "pre",
                                                 "table", "td", "th", "tr", "ul"};
  for (auto b : kBlocks)
    if (b == name) return true;
  return false;
}

bool isStart(const Token& t, std::string_view name) { return t.Type == TokenType::StartTag && t.Data == name; }
bool isEnd(const Token& t, std::string_view name) { return t.Type == TokenType::EndTag && t.Data == name; }
// A th cell is a cell like a td cell (pandoc writes the first row of a table as th cells).
bool isCellStart(const Token& t) { return isStart(t, "td") || isStart(t, "th"); }
bool isCellEnd(const Token& t) { return isEnd(t, "td") || isEnd(t, "th"); }

class PageWalk {
 public:
  PageWalk(const PageImages& images, std::uint64_t pageBytes)
      : images_(images), pageBytes_(pageBytes), textBound_(domain::DocumentTextBound(pageBytes)) {}

  void token(Token& t) {
    if (util::TrimSpace(html::TokenString(t)).empty()) {
      // A blank between two words of a template cell still parts them, as a browser shows it.
      if (t.Type == TokenType::Text && (inValueCell() || inOptionKey())) shown_.Blank();
      return;
    }
    count(t);
    const bool inCell = tableDepth_ >= 1 && rowDepth_ >= 1 && cellDepth_ >= 1;
    const bool ownCellTag = isCellStart(t) && tableDepth_ == 1;
    if (ownCellTag) shown_.Begin();
    if (inValueCell()) {
      if (t.Type == TokenType::Text) {
        addText(shown_, html::TokenString(t));
        if (rowNum_ >= 1 && rowNum_ <= 4) values_[static_cast<std::size_t>(rowNum_ - 1)] = shown_.Current();
      } else if (t.Type != TokenType::Comment && breaksLine(t.Data)) {
        shown_.Blank();
      }
    }
    if (!inCell) return;
    if (cellNum_ == 2 && rowNum_ == 5 && !ownCellTag) {
      append(soul_.Qs, copied(t));
    } else if (cellNum_ == 1 && rowNum_ >= 6) {
      optionKey(t);
    } else if (cellNum_ == 2 && rowNum_ >= 6 && !ownCellTag) {
      const auto n = static_cast<std::size_t>(rowNum_ - 5);
      if (soul_.Ops.size() >= n) {
        append(soul_.Ops[n - 1][1], copied(t));
      } else {
        std::string body;
        append(body, copied(t));
        soul_.Ops.push_back({std::string(), std::move(body)});
      }
    }
  }

  std::vector<dto::Soul> take() { return std::move(souls_); }

 private:
  // The second cell of a key row (TS, KD, KJ, ABS) at the top level.
  bool inValueCell() const {
    return tableDepth_ == 1 && rowDepth_ == 1 && cellDepth_ == 1 && cellNum_ == 2 && rowNum_ >= 1 && rowNum_ <= 4;
  }
  // The first cell of an option row once its key has begun.
  bool inOptionKey() const {
    return tableDepth_ >= 1 && rowDepth_ >= 1 && cellDepth_ >= 1 && cellNum_ == 1 && rowNum_ >= 6 &&
           keyRow_ == rowNum_;
  }

  // The first cell of an option row is the option's key, its whole text as a browser shows it:
  // its first text begins the option (row 6 begins the list afresh), later texts and line breaks
  // of the same cell extend the key.
  void optionKey(const Token& t) {
    if (t.Type != TokenType::Text) {
      if (inOptionKey() && t.Type != TokenType::Comment && breaksLine(t.Data)) shown_.Blank();
      return;
    }
    if (keyRow_ != rowNum_) {
      if (rowNum_ == 6) {
        soul_.Ops.clear();
        keys_.clear();
      }
      soul_.Ops.push_back({std::string(), std::string()});
      keyIndex_ = soul_.Ops.size() - 1;
      keyRow_ = rowNum_;
      shown_.Begin();
    }
    addText(shown_, html::TokenString(t));
    if (keys_.size() <= keyIndex_) keys_.resize(keyIndex_ + 1);
    keys_[keyIndex_] = shown_.Current();
  }

  // Stray end tags (more closing than opening) leave the position alone.
  static void lower(int& depth) {
    if (depth > 0) --depth;
  }

  void count(const Token& t) {
    if (isEnd(t, "table")) {
      if (tableDepth_ == 1) finishRecord();
      lower(tableDepth_);
    } else if (isStart(t, "table")) {
      ++tableDepth_;
    }
    if (isStart(t, "tr")) {
      if (tableDepth_ == 1) ++rowNum_;
      ++rowDepth_;
    } else if (isEnd(t, "tr")) {
      lower(rowDepth_);
      if (tableDepth_ == 1) cellNum_ = 0;
    }
    if (isCellStart(t)) {
      if (++cells_ > domain::DocumentBounds::kCells)
        domain::RefuseDocument(domain::ErrDocumentTooManyCells,
                               "more than " + std::to_string(domain::DocumentBounds::kCells) + " table cells");
      if (tableDepth_ == 1) ++cellNum_;
      ++cellDepth_;
    } else if (isCellEnd(t)) {
      lower(cellDepth_);
    }
  }

  // The top-level table closes: its template values and option keys are taken from the cells'
  // texts, and its record is done.
  void finishRecord() {
    std::string* fields[] = {&soul_.Ts, &soul_.Kd, &soul_.Kj, &soul_.Abs};
    for (std::size_t i = 0; i < 4; ++i)
      if (values_[i]) *fields[i] = shown_.Take(*values_[i]);
    for (std::size_t i = 0; i < keys_.size() && i < soul_.Ops.size(); ++i)
      if (keys_[i]) soul_.Ops[i][0] = shown_.Take(*keys_[i]);
    if (!lost_.empty()) soul_.LeftOut = dropInvalidUtf8(lostReason()) + "; the table was not stored";
    lost_.clear();
    moreLost_ = false;
    if (souls_.size() >= domain::DocumentBounds::kQuestions)
      domain::RefuseDocument(domain::ErrDocumentTooManyQuestions,
                             "more than " + std::to_string(domain::DocumentBounds::kQuestions) + " question tables");
    souls_.push_back(std::move(soul_));
    soul_ = dto::Soul{};
    values_ = {};
    keys_.clear();
    shown_.Clear();
    rowNum_ = 0;
    keyRow_ = 0;
  }

  // Every byte of question text the page gives is counted against what its size allows.
  void grow(std::size_t bytes) {
    text_ += bytes;
    if (text_ > textBound_)
      domain::RefuseDocument(domain::ErrDocumentTextTooLarge, "more than " + std::to_string(textBound_) +
                                                                  " bytes of text from a page of " +
                                                                  std::to_string(pageBytes_) + " bytes");
  }
  void append(std::string& to, const std::string& piece) {
    grow(piece.size());
    to += piece;
  }
  void addText(ShownText& shown, std::string_view raw) {
    const std::size_t before = shown.Size();
    shown.Append(raw);
    grow(shown.Size() - before);
  }

  // The token as copied into a question or option body.
  std::string copied(Token& t) {
    const bool tag = t.Type == TokenType::StartTag || t.Type == TokenType::SelfClosingTag;
    if (tag && t.Data == "img") {
      for (auto& a : t.Attr) {
        if (a.Key != "src") continue;
        const PageImages::Picture* picture = images_.Lookup(a.Val);
        if (!picture)
          lost("the picture \"" + shortened(a.Val) + "\", which the archive does not hold");
        else if (picture->storagePath.empty())
          lost("the picture " + shortened(picture->entry) + " (" + picture->notStored + ")");
        a.Val = util::CleanPath("{{.BaseURL}}/wormhole/" + (picture ? picture->storagePath : std::string()));
      }
    } else if (tag) {
      for (auto& a : t.Attr)
        if (a.Key == "style") a.Val.clear();
    }
    if (t.Type == TokenType::StartTag && t.Data == "table") t.Attr.push_back({"class", "w-full"});
    if (t.Type == TokenType::StartTag && t.Data == "td") t.Attr.push_back({"class", "border border-gray-400"});
    return dropInvalidUtf8(html::TokenString(t));
  }

  // A picture the cell being copied shows that no stored file stands for: its table is left out,
  // naming it (once, however often the cell shows it; the first few of a table by name).
  void lost(std::string what) {
    constexpr std::size_t kNamed = 16;
    if (lost_.size() >= kNamed) {
      moreLost_ = true;
      return;
    }
    for (const auto& seen : lost_)
      if (seen.row == rowNum_ && seen.what == what) return;
    lost_.push_back({rowNum_, std::move(what)});
  }
  // A name or address as a reason quotes it: cut to a readable length on a character boundary.
  static std::string shortened(std::string_view text) {
    constexpr std::size_t kMost = 160;
    if (text.size() <= kMost) return std::string(text);
    std::size_t end = kMost;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
  }
  // The table's lost pictures as its reason for being left out, each by the text that shows it.
  std::string lostReason() const {
    std::string out;
    for (const auto& l : lost_) {
      std::string where = "question text";
      if (l.row >= 6) {
        const auto n = static_cast<std::size_t>(l.row - 6);
        where = n < soul_.Ops.size() && !soul_.Ops[n][0].empty() ? "option " + soul_.Ops[n][0]
                                                                  : "option row " + std::to_string(l.row - 5);
      }
      out += (out.empty() ? "" : "; ") + where + " shows " + l.what;
    }
    if (moreLost_) out += "; and more pictures";
    return out;
  }

  struct Lost {
    int row;
    std::string what;
  };

  const PageImages& images_;
  std::vector<Lost> lost_;  // of the table being read
  bool moreLost_ = false;   // and more than those
  const std::uint64_t pageBytes_, textBound_;
  std::uint64_t text_ = 0;   // bytes of question text so far
  std::uint64_t cells_ = 0;  // cell start tags so far, at every depth
  int tableDepth_ = 0, rowNum_ = 0, rowDepth_ = 0, cellNum_ = 0, cellDepth_ = 0;
  int keyRow_ = 0;            // the option row whose key cell is being read (0: none)
  std::size_t keyIndex_ = 0;  // its option
  ShownText shown_;           // the texts of the template cells of the table being read
  std::array<std::optional<ShownText::Span>, 4> values_;  // TS, KD, KJ, ABS: their cells' spans
  std::vector<std::optional<ShownText::Span>> keys_;      // each option's key: its cell's span
  dto::Soul soul_;
  std::vector<dto::Soul> souls_;
};

// The last two "/"-separated segments of a name, or "" for a name of one segment.
std::string imageKey(std::string_view name) {
  const auto last = name.rfind('/');
  if (last == std::string_view::npos) return {};
  const auto before = last == 0 ? std::string_view::npos : name.rfind('/', last - 1);
  return std::string(before == std::string_view::npos ? name : name.substr(before + 1));
}

// One reading of one archive, in a parse worker: images are planned, not stored. Every picture the
// archive gives is planned (JPEG, PNG, GIF, SVG, and WebP and AVIF as their bare copies) or named
// with why it is not (a HEIC or TIFF picture, which browsers do not show); other entries (the
// page, its styles, a word processor's lists of files) are passed over unnamed.
jobs::DocumentReading readArchive(const jobs::ArchiveJob& job, jobs::ReadingLog& log) {
  jobs::DocumentArchive archive(job.path);
  log.scanned = archive.Names();
  jobs::DocumentReading out;
  struct Given {
    const helper::ArchiveReader::Entry* entry;
    std::string storagePath, notStored;
  };
  std::vector<Given> given;
  const helper::ArchiveReader::Entry* page = nullptr;
  for (const auto& e : archive.Entries()) {
    if (!jobs::DocumentArchive::IsFile(e)) continue;
    const std::string_view ext = jobs::EntryExtension(e.name);
    if ((ext == ".html" || ext == ".htm") && e.name.rfind("__", 0) != 0 && e.name.rfind("~$", 0) != 0) {
      page = &e;
      continue;
    }
    // A camera or an old program names its pictures "FOTO.PNG": the extension is stored in
    // lower case.
    const std::string lower = util::LowerAscii(ext);
    const jobs::QuestionPicture picture =
        lower == ".svg" ? jobs::QuestionPicture{true, lower, {}} : jobs::JudgeQuestionPicture(archive.Head(e), e.name);
    if (!picture.picture) continue;
    if (!picture.ext.empty()) {
      given.push_back({&e, jobs::DocumentArchive::PlanImage(e, picture.ext, job.mediaDir, out.images), {}});
    } else {
      given.push_back({&e, {}, picture.notStored});
      // a Mac's resource forks hold no picture of the sender's: never named
      if (!jobs::IsArchiverEntry(e.name)) out.passed.push_back({e.name, picture.notStored});
    }
  }
  if (!page) throw domain::ErrImportHtmlNotFound;
  const auto slash = page->name.rfind('/');
  PageImages lookup(slash == std::string::npos ? std::string() : page->name.substr(0, slash));
  for (const auto& g : given) {
    if (g.storagePath.empty())
      lookup.AddNotStored(g.entry->name, g.notStored);
    else
      lookup.Add(g.entry->name, g.storagePath);
  }
  out.souls = ReadHtmlPage(archive.Read(*page), lookup);
  return out;
}

class htmlProcessingHelper final : public domain::HTMLProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    return jobs::ReadArchiveDocument(ctx, jobs::kHtmlPageJob, path, storageRoot, mediaDir, "[ID:1716357404]", kTags);
  }
};

}  // namespace

void PageImages::add(const std::string& entry, Picture picture) {
  byFolded_.insert_or_assign(util::LowerAscii(entry), picture);
  if (auto key = imageKey(entry); !key.empty()) byKey_.insert_or_assign(std::move(key), picture);
  byEntry_.insert_or_assign(entry, std::move(picture));
}

void PageImages::Add(const std::string& entry, const std::string& storagePath) {
  add(entry, {entry, storagePath, {}});
}

void PageImages::AddNotStored(const std::string& entry, const std::string& reason) {
  add(entry, {entry, {}, reason});
}

const PageImages::Picture* PageImages::Lookup(std::string_view src) const {
  std::string_view ref = src.substr(0, src.find_first_of("?#"));
  if (!ref.empty() && !ref.starts_with("//") && !hasScheme(ref)) {
    std::string path(ref);
    for (char& c : path)
      if (c == '\\') c = '/';
    if (auto entry = entryOf(pageDir_, pathUnescape(path))) {
      if (auto it = byEntry_.find(*entry); it != byEntry_.end()) return &it->second;
      if (auto it = byFolded_.find(util::LowerAscii(*entry)); it != byFolded_.end()) return &it->second;
    }
  }
  auto it = byKey_.find(queryUnescape(src));
  return it == byKey_.end() ? nullptr : &it->second;
}

std::vector<dto::Soul> ReadHtmlPage(std::string_view page, const PageImages& images) {
  html::Tokenizer tokenizer(page);
  PageWalk walk(images, page.size());
  Token t;
  while (tokenizer.Next(t)) walk.token(t);
  return walk.take();
}

std::shared_ptr<domain::HTMLProcessingHelper> NewHtmlProcessingHelper() {
  return std::make_shared<htmlProcessingHelper>();
}

std::string ReadHtmlPageJob(std::string_view input) { return jobs::AnswerArchiveJob(input, readArchive); }

}  // namespace cbt::reader::html
