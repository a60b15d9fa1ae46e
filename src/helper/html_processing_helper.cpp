#include "helper/html_processing_helper.hpp"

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

bool isStart(const Token& t, std::string_view name) { return t.Type == TokenType::StartTag && t.Data == name; }
bool isEnd(const Token& t, std::string_view name) { return t.Type == TokenType::EndTag && t.Data == name; }

class PageWalk {
 public:
  explicit PageWalk(const std::unordered_map<std::string, std::string>& images) : images_(images) {}

  void token(Token& t) {
    if (util::TrimSpace(html::TokenString(t)).empty()) return;
    count(t);
    const bool inCell = tableDepth_ >= 1 && rowDepth_ >= 1 && cellDepth_ >= 1;
    const bool ownCellTag = isStart(t, "td") && tableDepth_ == 1;
    if (tableDepth_ == 1 && rowDepth_ == 1 && cellDepth_ == 1 && cellNum_ == 2 && t.Type == TokenType::Text) {
      const std::string value = html::TokenString(t);
      switch (rowNum_) {
        case 1: soul_.Ts = value; break;
        case 2: soul_.Kd = value; break;
        case 3: soul_.Kj = value; break;
        case 4: soul_.Abs = value; break;
        default: break;
      }
    }
    if (!inCell) return;
    if (cellNum_ == 2 && rowNum_ == 5 && !ownCellTag) {
      soul_.Qs += copied(t);
    } else if (cellNum_ == 1 && rowNum_ >= 6 && t.Type == TokenType::Text) {
      if (rowNum_ == 6) soul_.Ops.clear();
      soul_.Ops.push_back({html::TokenString(t), std::string()});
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
    if (isStart(t, "td")) {
      if (tableDepth_ == 1) ++cellNum_;
      ++cellDepth_;
    } else if (isEnd(t, "td")) {
      lower(cellDepth_);
    }
  }

  // The token as copied into a question or option body.
  std::string copied(Token& t) {
    const bool tag = t.Type == TokenType::StartTag || t.Type == TokenType::SelfClosingTag;
    if (tag && t.Data == "img") {
      for (auto& a : t.Attr) {
        if (a.Key != "src") continue;
        auto it = images_.find(queryUnescape(a.Val));
        a.Val = util::CleanPath("{{.BaseURL}}/wormhole/" + (it == images_.end() ? std::string() : it->second));
      }
    } else if (tag) {
      for (auto& a : t.Attr)
        if (a.Key == "style") a.Val.clear();
    }
    if (t.Type == TokenType::StartTag && t.Data == "table") t.Attr.push_back({"class", "w-full"});
    if (t.Type == TokenType::StartTag && t.Data == "td") t.Attr.push_back({"class", "border border-gray-400"});
    return dropInvalidUtf8(html::TokenString(t));
  }

  const std::unordered_map<std::string, std::string>& images_;
  int tableDepth_ = 0, rowNum_ = 0, rowDepth_ = 0, cellNum_ = 0, cellDepth_ = 0;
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
    std::unordered_map<std::string, std::string> byName;  // last two segments -> storage path
    std::vector<std::pair<std::string, std::string>> byEntry;  // entry name -> storage path
    const ArchiveReader::Entry* page = nullptr;
    for (const auto& e : archive.Entries()) {
      if (!DocumentArchive::IsFile(e)) continue;
      const auto ext = EntryExtension(e.name);
      if (IsImageExtension(ext)) {
        const std::string stored = archive.StoreImage(e, ext, storageRoot, mediaDir, images, kTags);
        if (auto key = imageKey(e.name); !key.empty()) byName[key] = stored;
        byEntry.emplace_back(e.name, stored);
      } else if ((ext == ".html" || ext == ".htm") && e.name.rfind("__", 0) != 0 && e.name.rfind("~$", 0) != 0) {
        page = &e;
      }
    }
    if (!page) throw domain::ErrImportHtmlNotFound;
    // A word processor's page names its images by a folder beside it ("Soal_files/image001.png");
    // other exports put them next to the page ("Soal_html_1.png"): the src is then resolved
    // against the page's own folder.
    const auto slash = page->name.rfind('/');
    const std::string pageDir = slash == std::string::npos ? std::string() : page->name.substr(0, slash);
    for (const auto& [name, storedPath] : byEntry) {
      if (pageDir.empty() ? name.find('/') != std::string::npos : name.rfind(pageDir + "/", 0) != 0) continue;
      byName.try_emplace(pageDir.empty() ? name : name.substr(pageDir.size() + 1), storedPath);
    }
    domain::SoulDocument out;
    out.souls = ReadHtmlPage(archive.Read(*page), byName);
    out.images = images.Release();
    return out;
  }
};

}  // namespace

std::vector<dto::Soul> ReadHtmlPage(std::string_view page, const std::unordered_map<std::string, std::string>& images) {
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
