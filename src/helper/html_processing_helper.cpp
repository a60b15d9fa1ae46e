#include "helper/html_processing_helper.hpp"

#include <optional>
#include <unordered_map>

#include "collection/alpha/html_token.hpp"
#include "helper/document_archive.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"

namespace cbt::helper {
namespace {

namespace html = collection::alpha::html;
using html::Token;
using html::TokenType;

constexpr ImageStepTags kTags{"[ID:1715991496]", "[ID:1715991512]", "[ID:1715991525]", "[ID:1715991539]"};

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

// The text of a template cell as a browser shows it: runs of white space are one blank, and
// white space (no-break spaces included) is trimmed from both ends.
std::string shownText(std::string_view raw) {
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return std::string(util::TrimSpace(out));
}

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
  explicit PageWalk(const PageImages& images) : images_(images) {}

  void token(Token& t) {
    if (util::TrimSpace(html::TokenString(t)).empty()) {
      // A blank between two words of a template cell still parts them, as a browser shows it.
      if (t.Type == TokenType::Text && (inValueCell() || inOptionKey())) cellText_ += ' ';
      return;
    }
    count(t);
    const bool inCell = tableDepth_ >= 1 && rowDepth_ >= 1 && cellDepth_ >= 1;
    const bool ownCellTag = isCellStart(t) && tableDepth_ == 1;
    if (ownCellTag) cellText_.clear();
    if (inValueCell()) {
      if (t.Type == TokenType::Text) {
        cellText_ += html::TokenString(t);
        std::string value = shownText(cellText_);
        switch (rowNum_) {
          case 1: soul_.Ts = std::move(value); break;
          case 2: soul_.Kd = std::move(value); break;
          case 3: soul_.Kj = std::move(value); break;
          case 4: soul_.Abs = std::move(value); break;
          default: break;
        }
      } else if (t.Type != TokenType::Comment && breaksLine(t.Data)) {
        cellText_ += ' ';
      }
    }
    if (!inCell) return;
    if (cellNum_ == 2 && rowNum_ == 5 && !ownCellTag) {
      soul_.Qs += copied(t);
    } else if (cellNum_ == 1 && rowNum_ >= 6) {
      optionKey(t);
    } else if (cellNum_ == 2 && rowNum_ >= 6 && !ownCellTag) {
      const auto n = static_cast<std::size_t>(rowNum_ - 5);
      if (soul_.Ops.size() >= n)
        soul_.Ops[n - 1][1] += copied(t);
      else
        soul_.Ops.push_back({std::string(), copied(t)});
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
      if (inOptionKey() && t.Type != TokenType::Comment && breaksLine(t.Data)) cellText_ += ' ';
      return;
    }
    if (keyRow_ != rowNum_) {
      if (rowNum_ == 6) soul_.Ops.clear();
      soul_.Ops.push_back({std::string(), std::string()});
      keyIndex_ = soul_.Ops.size() - 1;
      keyRow_ = rowNum_;
      cellText_.clear();
    }
    cellText_ += html::TokenString(t);
    soul_.Ops[keyIndex_][0] = shownText(cellText_);
  }

  // Stray end tags (more closing than opening) leave the position alone.
  static void lower(int& depth) {
    if (depth > 0) --depth;
  }

  void count(const Token& t) {
    if (isEnd(t, "table")) {
      if (tableDepth_ == 1) {
        souls_.push_back(std::move(soul_));
        soul_ = dto::Soul{};
        rowNum_ = 0;
        keyRow_ = 0;
      }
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
      if (tableDepth_ == 1) ++cellNum_;
      ++cellDepth_;
    } else if (isCellEnd(t)) {
      lower(cellDepth_);
    }
  }

  // The token as copied into a question or option body.
  std::string copied(Token& t) {
    const bool tag = t.Type == TokenType::StartTag || t.Type == TokenType::SelfClosingTag;
    if (tag && t.Data == "img") {
      for (auto& a : t.Attr) {
        if (a.Key != "src") continue;
        a.Val = util::CleanPath("{{.BaseURL}}/wormhole/" + images_.Find(a.Val));
      }
    } else if (tag) {
      for (auto& a : t.Attr)
        if (a.Key == "style") a.Val.clear();
    }
    if (t.Type == TokenType::StartTag && t.Data == "table") t.Attr.push_back({"class", "w-full"});
    if (t.Type == TokenType::StartTag && t.Data == "td") t.Attr.push_back({"class", "border border-gray-400"});
    return dropInvalidUtf8(html::TokenString(t));
  }

  const PageImages& images_;
  int tableDepth_ = 0, rowNum_ = 0, rowDepth_ = 0, cellNum_ = 0, cellDepth_ = 0;
  int keyRow_ = 0;             // the option row whose key cell is being read (0: none)
  std::size_t keyIndex_ = 0;   // its option
  std::string cellText_;       // the texts of the template cell being read, as serialized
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

class htmlProcessingHelper final : public domain::HTMLProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context&, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    DocumentArchive archive(path, "[ID:1716357404]");
    StoredFiles images(storageRoot);
    std::vector<std::pair<std::string, std::string>> stored;  // entry name -> storage path
    const ArchiveReader::Entry* page = nullptr;
    for (const auto& e : archive.Entries()) {
      if (!DocumentArchive::IsFile(e)) continue;
      // A camera or an old program names its pictures "FOTO.PNG": the extension is stored in
      // lower case.
      const std::string ext = util::LowerAscii(EntryExtension(e.name));
      if (IsImageExtension(ext)) {
        stored.emplace_back(e.name, archive.StoreImage(e, ext, storageRoot, mediaDir, images, kTags));
      } else if ((ext == ".html" || ext == ".htm") && EntryExtension(e.name) == ext && e.name.rfind("__", 0) != 0 &&
                 e.name.rfind("~$", 0) != 0) {
        page = &e;
      }
    }
    if (!page) throw domain::ErrImportHtmlNotFound;
    const auto slash = page->name.rfind('/');
    PageImages lookup(slash == std::string::npos ? std::string() : page->name.substr(0, slash));
    for (const auto& [name, storagePath] : stored) lookup.Add(name, storagePath);
    domain::SoulDocument out;
    out.souls = ReadHtmlPage(archive.Read(*page), lookup);
    out.images = images.Release();
    return out;
  }
};

}  // namespace

void PageImages::Add(const std::string& entry, const std::string& storagePath) {
  byEntry_.insert_or_assign(entry, storagePath);
  byFolded_.insert_or_assign(util::LowerAscii(entry), storagePath);
  if (auto key = imageKey(entry); !key.empty()) byKey_.insert_or_assign(std::move(key), storagePath);
}

std::string PageImages::Find(std::string_view src) const {
  std::string_view ref = src.substr(0, src.find_first_of("?#"));
  if (!ref.empty() && !ref.starts_with("//") && !hasScheme(ref)) {
    std::string path(ref);
    for (char& c : path)
      if (c == '\\') c = '/';
    if (auto entry = entryOf(pageDir_, pathUnescape(path))) {
      if (auto it = byEntry_.find(*entry); it != byEntry_.end()) return it->second;
      if (auto it = byFolded_.find(util::LowerAscii(*entry)); it != byFolded_.end()) return it->second;
    }
  }
  auto it = byKey_.find(queryUnescape(src));
  return it == byKey_.end() ? std::string() : it->second;
}

std::vector<dto::Soul> ReadHtmlPage(std::string_view page, const PageImages& images) {
  html::Tokenizer tokenizer(page);
  PageWalk walk(images);
  Token t;
  while (tokenizer.Next(t)) walk.token(t);
  return walk.take();
}

std::shared_ptr<domain::HTMLProcessingHelper> NewHtmlProcessingHelper() {
  return std::make_shared<htmlProcessingHelper>();
}

}  // namespace cbt::helper
