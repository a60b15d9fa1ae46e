#include "reader/godoc/export.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "collection/alpha/html_token.hpp"
#include "domain/document_bounds.hpp"
#include "reader/jobs/document_job.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "helper/outbound_http.hpp"
#include "reader/pool/document_run.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace cbt::reader::godoc {
namespace {

namespace bj = boost::json;
namespace html = collection::alpha::html;

constexpr const char* kScope = "https://www.googleapis.com/auth/drive.readonly";
constexpr const char* kDefaultTokenURL = "https://oauth2.googleapis.com/token";
constexpr std::chrono::milliseconds kDocumentTimeout{60000};
constexpr std::chrono::milliseconds kImageTimeout{30000};
constexpr std::uint64_t kMaxDocumentBytes = 64ULL << 20;
constexpr std::uint64_t kMaxImageBytes = 20ULL << 20;
// Positions a document's merged cells may cover, over all its tables: each merged cell marks the
// positions of its block, so a few cells spanning a thousand rows and columns must not cost a
// thousand times a thousand steps each.
constexpr std::uint64_t kMostCoveredPositions = 4'000'000;

// ---- JSON access that never throws: a missing or mistyped member reads as empty --------------------

const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}
const bj::value* path(const bj::value* v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) v = member(v, k);
  return v;
}
std::string text(const bj::value* v) {
  if (!v || !v->is_string()) return {};
  const auto& s = v->get_string();
  return json::sanitize_utf8(std::string_view(s.data(), s.size()));
}
std::int64_t integer(const bj::value* v, std::int64_t fallback) {
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    // A value past what an integer holds reads as the nearest one that it does; one that is not a
    // number reads as missing.
    const double d = v->get_double();
    if (std::isnan(d)) return fallback;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}
double number(const bj::value* v) {
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}
bool flag(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }
const bj::array& items(const bj::value* v) {
  static const bj::array empty;
  return v && v->is_array() ? v->get_array() : empty;
}

// ---- the service-account credential ---------------------------------------------------------------

struct Credential {
  std::string email, keyId, tokenURL;
  std::shared_ptr<EVP_PKEY> key;
};

Credential loadCredential(const config::GoogleDocConf& conf) {
  std::ifstream in(conf.CredentialJson, std::ios::binary);
  if (!in) throw domain::Failure("unable to read client secret file: " + conf.CredentialJson);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v || !v->is_object()) throw domain::Failure("unable to parse client secret file to config: not JSON");
  if (text(member(&*v, "type")) != "service_account")
    throw domain::Failure("unable to parse client secret file to config: not a service account key");
  Credential c;
  c.email = text(member(&*v, "client_email"));
  c.keyId = text(member(&*v, "private_key_id"));
  c.tokenURL = !conf.TokenURL.empty() ? conf.TokenURL : text(member(&*v, "token_uri"));
  if (c.tokenURL.empty()) c.tokenURL = kDefaultTokenURL;
  const std::string pem = text(member(&*v, "private_key"));
  if (c.email.empty() || pem.empty())
    throw domain::Failure("unable to parse client secret file to config: client_email or private_key missing");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    if (key) EVP_PKEY_free(key);
    throw domain::Failure("unable to parse client secret file to config: private_key is no RSA key");
  }
  c.key.reset(key, EVP_PKEY_free);
  return c;
}

std::string signRS256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw domain::Failure("unable to sign the token request");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw domain::Failure("unable to sign the token request");
  sig.resize(len);
  return sig;
}

std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The access tokens of the one credential, shared by every reading.
class TokenSource {
 public:
  TokenSource(Credential cred, bool allowHttp) : cred_(std::move(cred)), allowHttp_(allowHttp) {}

  std::string Token(const Context& ctx) {
    const auto now = timeutil::now_us() / 1000000;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!token_.empty() && now < expires_) return token_;
    }
    // Fetched without the lock: two readings may both fetch, and the later one is kept.
    json::Writer head;
    head.begin_object().key("alg").value("RS256").key("typ").value("JWT");
    if (!cred_.keyId.empty()) head.key("kid").value(cred_.keyId);
    head.end_object();
    json::Writer claims;
    claims.begin_object()
        .key("iss").value(cred_.email)
        .key("scope").value(kScope)
        .key("aud").value(cred_.tokenURL)
        .key("iat").value(now)
        .key("exp").value(now + 3600)
        .end_object();
    std::string unsigned_ = util::Base64URLEncode(head.str()) + "." + util::Base64URLEncode(claims.str());
    const std::string jwt = unsigned_ + "." + util::Base64URLEncode(signRS256(cred_.key.get(), unsigned_));

    helper::OutboundRequest req;
    req.method = "POST";
    req.url = cred_.tokenURL;
    req.headers = {"Content-Type: application/x-www-form-urlencoded"};
    req.body = "grant_type=" + formEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + jwt;
    req.total_timeout = kDocumentTimeout;
    req.max_bytes = 1 << 20;
    req.allow_http = allowHttp_;
    auto res = helper::Fetch(ctx, req);
    auto v = json::parse(res.body);
    const std::string token = v ? text(member(&*v, "access_token")) : "";
    if (res.status < 200 || res.status > 299 || token.empty())
      throw domain::Failure("oauth2: cannot fetch token: status " + std::to_string(res.status));
    const auto life = std::clamp<std::int64_t>(v ? integer(member(&*v, "expires_in"), 3600) : 3600, 0, 86400);
    std::lock_guard<std::mutex> l(mu_);
    token_ = token;
    expires_ = now + std::max<std::int64_t>(0, life - 60);
    return token;
  }

 private:
  Credential cred_;
  bool allowHttp_;
  std::mutex mu_;
  std::string token_;
  std::int64_t expires_ = 0;
};

struct Image {
  std::string path, height, width;
};

std::string sizeText(const bj::value* dim) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", number(member(dim, "magnitude")));
  return buf + text(member(dim, "unit"));
}

// One reading of one document.
class Reading {
 public:
  // `lost`: the pictures the server could not store, by inline object id, and why.
  Reading(const bj::value& doc, std::map<std::string, Image> images, std::map<std::string, std::string> lost)
      : doc_(doc), images_(std::move(images)), lost_(std::move(lost)) {}

  std::vector<dto::Soul> records() {
    std::vector<dto::Soul> out;
    for (const auto& el : items(path(&doc_, {"body", "content"}))) {
      const bj::value* table = member(&el, "table");
      if (!table) continue;
      countTable();
      const auto& rows = items(member(table, "tableRows"));
      if (integer(member(table, "columns"), 0) != 2 || integer(member(table, "rows"), 0) < 5 || rows.size() < 5)
        continue;
      dto::Soul s;
      s.Ts = cellText(cell(rows[0], 1));
      s.Kd = cellText(cell(rows[1], 1));
      s.Kj = cellText(cell(rows[2], 1));
      s.Abs = cellText(cell(rows[3], 1));
      where_ = "question text";
      s.Qs = cellHTML(cell(rows[4], 1));
      for (std::size_t r = 5; r < rows.size(); ++r) {
        std::string key = cellText(cell(rows[r], 0));
        where_ = key.empty() ? "option row " + std::to_string(r - 4) : "option " + key;
        s.Ops.push_back({std::move(key), cellHTML(cell(rows[r], 1))});
      }
      // a question is never stored without a picture the document shows in it
      if (!notes_.empty()) {
        for (const auto& n : notes_) s.LeftOut += (s.LeftOut.empty() ? "" : "; ") + n;
        s.LeftOut += "; the table was not stored";
      }
      notes_.clear();
      where_.clear();
      if (out.size() >= domain::DocumentBounds::kQuestions)
        domain::RefuseDocument(domain::ErrDocumentTooManyQuestions,
                               "more than " + std::to_string(domain::DocumentBounds::kQuestions) + " question tables");
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  static const bj::value* cell(const bj::value& row, std::size_t i) {
    const auto& cells = items(member(&row, "tableCells"));
    return i < cells.size() ? &cells[i] : nullptr;
  }

  // The first text run of the paragraph that opens the cell, trimmed; "" when the cell opens
  // with anything else.
  static std::string cellText(const bj::value* cell) {
    const auto& content = items(member(cell, "content"));
    if (content.empty()) return {};
    const auto& elements = items(path(&content[0], {"paragraph", "elements"}));
    if (elements.empty()) return {};
    const bj::value* run = member(&elements[0], "textRun");
    if (!run) return {};
    return std::string(util::TrimSpace(text(member(run, "content"))));
  }

  std::string cellHTML(const bj::value* cell) {
    struct ListState {
      long number = 0;
      std::string glyph;
    };
    std::map<std::string, ListState> lists;  // per list id, for this cell only
    std::string out;
    for (const auto& el : items(member(cell, "content"))) {
      if (const bj::value* p = member(&el, "paragraph")) {
        const bj::value* bullet = member(p, "bullet");
        if (!bullet) {
          out += paragraphHTML(*p);
          continue;
        }
        const std::string listId = text(member(bullet, "listId"));
        auto [it, first] = lists.try_emplace(listId);
        if (first) {
          it->second.number = 1;
          const auto& levels = items(path(&doc_, {"lists", listId, "listProperties", "nestingLevels"}));
          if (!levels.empty()) it->second.glyph = text(member(&levels[0], "glyphType"));
        } else {
          ++it->second.number;
        }
        out += "<ul class='space-y-1'><li class='flex items-center'>";
        if (it->second.glyph.empty())
          out += "<div>";
        else if (it->second.glyph == "DECIMAL")
          out += "<div class='w-4'>" + std::to_string(it->second.number) + ". </div><div>";
        else
          out += "<div class='w-4'>&#x2022;</div><div>";
        out += paragraphHTML(*p) + "</div></li></ul>";
      } else if (const bj::value* t = member(&el, "table")) {
        countTable();
        out += tableHTML(*t);
      }
    }
    return out;
  }

  void countTable() {
    if (++tables_ > domain::DocumentBounds::kTables)
      domain::RefuseDocument(domain::ErrDocumentTooManyTables,
                             "more than " + std::to_string(domain::DocumentBounds::kTables) + " tables");
  }

  std::string paragraphHTML(const bj::value& p) {
    std::string out;
    for (const auto& el : items(member(&p, "elements"))) {
      if (const bj::value* run = member(&el, "textRun")) {
        const bj::value* style = member(run, "textStyle");
        const std::string offset = text(member(style, "baselineOffset"));
        const bool b = flag(member(style, "bold")), u = flag(member(style, "underline")),
                   i = flag(member(style, "italic")), sub = offset == "SUBSCRIPT", sup = offset == "SUPERSCRIPT";
        if (b) out += "<b>";
        if (u) out += "<u>";
        if (i) out += "<i>";
        if (sub) out += "<sub>";
        if (sup) out += "<sup>";
        for (char c : html::EscapeString(text(member(run, "content")))) {
          if (c == '\n')
            out += "<br />";
          else if (c == '\t')
            out += "&emsp;";
          else
            out += c;
        }
        if (b) out += "</b>";
        if (u) out += "</u>";
        if (i) out += "</i>";
        if (sub) out += "</sub>";
        if (sup) out += "</sup>";
      } else if (const bj::value* obj = member(&el, "inlineObjectElement")) {
        const std::string id = text(member(obj, "inlineObjectId"));
        auto it = images_.find(id);
        if (it == images_.end()) {
          if (auto why = lost_.find(id); why != lost_.end()) lostPicture(id, why->second);
          continue;
        }
        out += "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(it->second.path) + "' height='" +
               html::EscapeString(it->second.height) + "' width='" + html::EscapeString(it->second.width) +
               "' alt='gambar'/>";
      }
    }
    return out;
  }

  std::string tableHTML(const bj::value& t) {
    const auto& rows = items(member(&t, "tableRows"));
    std::size_t width = 0;  // the most cells of a row: positions beyond it are never asked for
    for (const auto& row : rows) width = std::max(width, items(member(&row, "tableCells")).size());
    // Rows are written in order, so a position is covered while the row is below the end of the
    // lowest merged block over it that began in an earlier row or further left in this one.
    std::vector<std::size_t> coveredUntil(width, 0);
    std::string out = "<table>";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out += "<tr>";
      const auto& cells = items(member(&rows[r], "tableCells"));
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (coveredUntil[c] > r) continue;
        const bj::value* style = member(&cells[c], "tableCellStyle");
        const auto rs = std::clamp<std::int64_t>(integer(member(style, "rowSpan"), 1), 1, 1000);
        const auto cs = std::clamp<std::int64_t>(integer(member(style, "columnSpan"), 1), 1, 1000);
        if (rs > 1 || cs > 1) {
          const std::size_t last = std::min(width, c + static_cast<std::size_t>(cs));
          covered_ += last - c;
          if (covered_ > kMostCoveredPositions)
            domain::RefuseDocument(domain::ErrDocumentTooManyCells,
                                   "merged cells covering more than " + std::to_string(kMostCoveredPositions) +
                                       " positions");
          for (std::size_t k = c; k < last; ++k)
            coveredUntil[k] = std::max(coveredUntil[k], r + static_cast<std::size_t>(rs));
        }
        out += "<td style='border: 0.5px solid' rowspan='" + std::to_string(rs) + "' colspan='" + std::to_string(cs) + "'>";
        for (const auto& el : items(member(&cells[c], "content")))
          if (const bj::value* p = member(&el, "paragraph")) out += paragraphHTML(*p);
        out += "</td>";
      }
      out += "</tr>";
    }
    return out + "</table>";
  }

  // A picture the cell being read shows that was not stored: the table is left out, naming it
  // (once per cell, and the first few of a table).
  void lostPicture(const std::string& id, const std::string& why) {
    constexpr std::size_t kNamed = 16;
    std::string note = where_ + " shows the picture " + id + " (" + why + ")";
    if (where_.empty() || notes_.size() >= kNamed || std::find(notes_.begin(), notes_.end(), note) != notes_.end())
      return;
    notes_.push_back(std::move(note));
  }

  const bj::value& doc_;
  std::map<std::string, Image> images_;
  std::map<std::string, std::string> lost_;
  std::string where_;               // the cell being read ("question text", "option A"), "" for none
  std::vector<std::string> notes_;  // the pictures of the table being read that were not stored
  std::uint64_t tables_ = 0;   // tables read so far, nested ones included
  std::uint64_t covered_ = 0;  // positions merged cells covered so far
};

// The values a JSON text holds: the root, every member's value (after its ":") and every element
// of an array (the first after its "[", the others after their ","), strings skipped. Counted
// before the text is parsed, so that an export of a few megabytes of empty arrays is refused
// before it becomes a tree of gigabytes. Deeper than the parser goes, the count stops caring.
std::uint64_t jsonValues(std::string_view text) {
  constexpr std::size_t kDeepest = 64;
  std::uint64_t n = 1;
  std::vector<char> open;  // the containers around the position, '[' or '{'
  bool inString = false, firstInArray = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (firstInArray) {
      firstInArray = false;
      if (c != ']') ++n;  // the array's first element
    }
    switch (c) {
      case '"': inString = true; break;
      case ':': ++n; break;
      case ',':
        if (!open.empty() && open.back() == '[') ++n;
        break;
      case '[':
        firstInArray = true;
        [[fallthrough]];
      case '{':
        if (open.size() < kDeepest) open.push_back(c);
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      default: break;
    }
  }
  return n;
}

// The export as the worker reads it: counted, then parsed.
bj::value parseExport(std::string_view body) {
  if (jsonValues(body) > domain::DocumentBounds::kJsonValues)
    domain::RefuseDocument(domain::ErrDocumentTooManyElements,
                           "more than " + std::to_string(domain::DocumentBounds::kJsonValues) + " JSON values");
  auto v = json::parse(body);
  if (!v || !v->is_object()) throw domain::Failure("unable to retrieve data from document, the document answer is not JSON");
  return std::move(*v);
}

// Job kGodocImagesJob: the export's JSON in; out, the images it shows, each its inline object id,
// its content address and its height and width texts ("" without a size).
std::string readImages(std::string_view input) {
  return jobs::AnswerJob([&](jobs::ReadingLog&, pool::Encoder& out) {
    const bj::value doc = parseExport(input);
    std::vector<std::array<std::string, 4>> found;
    if (const bj::value* objects = member(&doc, "inlineObjects"); objects && objects->is_object()) {
      for (const auto& [id, obj] : objects->get_object()) {
        const bj::value* embedded = path(&obj, {"inlineObjectProperties", "embeddedObject"});
        const bj::value* props = member(embedded, "imageProperties");
        if (!props) continue;
        if (found.size() >= domain::DocumentBounds::kImages)
          domain::RefuseDocument(domain::ErrDocumentTooManyImages,
                                 "more than " + std::to_string(domain::DocumentBounds::kImages) + " images");
        std::array<std::string, 4> img{std::string(id), text(member(props, "contentUri")), {}, {}};
        if (const bj::value* size = member(embedded, "size")) {
          img[2] = sizeText(member(size, "height"));
          img[3] = sizeText(member(size, "width"));
        }
        found.push_back(std::move(img));
      }
    }
    std::uint64_t held = 8;
    for (const auto& img : found)
      for (const auto& t : img) held += sizeof(std::string) + 8 + 2 * t.size();
    jobs::CheckHeld(held, input.size());
    out.u64(found.size());
    for (const auto& img : found) out.str(img[0]).str(img[1]).str(img[2]).str(img[3]);
  });
}

// Job kGodocReadJob: the export's JSON, the images the server stored (inline object id, storage
// path, height, width) and those it could not (inline object id, why) in; out, the records.
std::string readTables(std::string_view input) {
  return jobs::AnswerJob([&](jobs::ReadingLog&, pool::Encoder& out) {
    pool::Decoder in(input);
    const std::string body = in.str();
    std::map<std::string, Image> images;
    for (std::size_t i = 0, n = in.count(4 * 8); i < n; ++i) {
      std::string id = in.str();
      Image img;
      img.path = in.str();
      img.height = in.str();
      img.width = in.str();
      images.insert_or_assign(std::move(id), std::move(img));
    }
    std::map<std::string, std::string> lost;
    for (std::size_t i = 0, n = in.count(2 * 8); i < n; ++i) {
      std::string id = in.str();
      lost.insert_or_assign(std::move(id), in.str());
    }
    const bj::value doc = parseExport(body);
    const auto souls = Reading(doc, std::move(images), std::move(lost)).records();
    jobs::CheckQuestionText(souls, body.size());
    jobs::CheckHeld(jobs::HeldBytes(souls), body.size());
    jobs::EncodeSouls(out, souls);
  });
}

// The addresses the export names as its pictures' ("contentUri": "..."), found in one pass over
// its bytes and JSON's escapes of them read: the server fetches no address a worker names unless
// the export itself holds it.
std::unordered_set<std::string> contentUris(std::string_view body) {
  std::unordered_set<std::string> out;
  constexpr std::string_view kKey = "\"contentUri\"";
  for (std::size_t at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    std::size_t p = at + kKey.size();
    while (p < body.size() && (body[p] == ' ' || body[p] == '\n' || body[p] == '\r' || body[p] == '\t')) ++p;
    if (p >= body.size() || body[p] != ':') continue;
    ++p;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\n' || body[p] == '\r' || body[p] == '\t')) ++p;
    if (p >= body.size() || body[p] != '"') continue;
    std::string uri;
    bool whole = false;
    for (++p; p < body.size(); ++p) {
      const char c = body[p];
      if (c == '"') {
        whole = true;
        break;
      }
      if (c != '\\') {
        uri += c;
        continue;
      }
      if (++p >= body.size()) break;
      const char e = body[p];
      if (e == 'u' && p + 4 < body.size()) {
        const unsigned long v = std::strtoul(std::string(body.substr(p + 1, 4)).c_str(), nullptr, 16);
        if (v == 0 || v > 0x7f) break;  // an address of ASCII only
        uri += static_cast<char>(v);
        p += 4;
      } else if (e == '/' || e == '\\' || e == '"') {
        uri += e;
      } else {
        break;
      }
    }
    if (whole) out.insert(std::move(uri));
  }
  return out;
}

bool validDocumentId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

class godocProcessingHelper final : public domain::GodocProcessingHelper {
 public:
  godocProcessingHelper(std::shared_ptr<TokenSource> tokens, config::GoogleDocConf conf)
      : tokens_(std::move(tokens)), conf_(std::move(conf)) {}

  // The export is fetched and its images downloaded here; reading the export's JSON is work of
  // the parse workers (once for its images, once for its tables, given where the images went).
  domain::SoulDocument GetSoul(const Context& ctx, const std::string& documentId, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    if (!tokens_) throw domain::Failure("unable to retrieve data from document, google docs client is not active");
    const std::string body = fetchDocument(ctx, documentId);

    const std::string found = pool::RunDocumentJob(ctx, jobs::kGodocImagesJob, body, body.size());
    pool::Decoder in(found);
    jobs::OpenJobAnswer(in, {});
    jobs::StoredFiles stored(storageRoot);
    pool::Encoder job;
    job.str(body);
    pool::Encoder images;  // each stored image: inline object id, storage path, height, width
    std::uint64_t kept = 0;
    pool::Encoder lost;  // each image not stored: inline object id, why
    domain::SoulDocument out;
    const std::size_t n = in.count(4 * 8);
    // each one the server fetches: no more than an export may hold
    if (n > domain::DocumentBounds::kImages)
      domain::RefuseDocument(domain::ErrDocumentTooManyImages, std::to_string(n) + " images");
    const auto named = contentUris(body);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = in.str(), uri = in.str(), height = in.str(), width = in.str();
      if (!named.count(uri)) throw domain::Failure("parse: a reading named a picture the export does not hold");
      auto got = download(ctx, uri, storageRoot, mediaDir);
      if (got.storagePath.empty()) {
        // named, and the table that shows it left out: never a question showing no picture
        out.passed.push_back({id.substr(0, 512), got.notStored});  // an id a worker read: a bounded name
        lost.str(id).str(got.notStored);
        continue;
      }
      stored.Add(got.storagePath);
      images.str(id).str(got.storagePath).str(height).str(width);
      ++kept;
    }
    job.u64(kept);
    const std::string input =
        job.bytes() + images.bytes() + pool::Encoder().u64(out.passed.size()).bytes() + lost.bytes();
    const std::string tables = pool::RunDocumentJob(ctx, jobs::kGodocReadJob, input, body.size());
    pool::Decoder read(tables);
    jobs::OpenJobAnswer(read, {});
    out.souls = jobs::DecodeSouls(read);
    jobs::CheckReading(out.souls, {}, body.size());
    out.images = stored.Release();
    return out;
  }

 private:
  std::string fetchDocument(const Context& ctx, const std::string& documentId) const {
    try {
      if (!validDocumentId(documentId)) throw domain::Failure("invalid document id");
      helper::OutboundRequest req;
      // the id holds only unreserved characters, so it is its own percent-encoding
      req.url = conf_.DocsURL + "/v1/documents/" + documentId;
      req.headers = {"Authorization: Bearer " + tokens_->Token(ctx), "Accept: application/json"};
      req.total_timeout = kDocumentTimeout;
      req.max_bytes = kMaxDocumentBytes;
      req.allow_http = conf_.AllowHttp;
      auto res = helper::Fetch(ctx, req);
      if (res.status < 200 || res.status > 299)
        throw domain::Failure("googleapi: Error " + std::to_string(res.status));
      return std::move(res.body);
    } catch (const domain::DeadlineExceeded&) {
      throw;
    } catch (const std::exception& e) {
      throw domain::Failure(std::string("unable to retrieve data from document, ") + e.what());
    }
  }

  // A picture of the document: where it was stored, or why it was not.
  struct Downloaded {
    std::string storagePath;  // "<mediaDir>/<ULID><ext>"; "" when not stored
    std::string notStored;
  };

  // The image at `uri`, stored when it is a picture a question may show (jobs::JudgeQuestionPicture
  // of its bytes), without what tells where it was taken; otherwise why not: no 2xx answer, no
  // picture, a picture of a kind not stored, too large, too slow.
  Downloaded download(const Context& ctx, const std::string& uri, const std::string& storageRoot,
                      const std::string& mediaDir) const {
    constexpr std::size_t kMostText = 200;
    try {
      helper::OutboundRequest req;
      req.url = uri;
      req.total_timeout = kImageTimeout;
      req.max_bytes = kMaxImageBytes;
      req.allow_http = conf_.AllowHttp;
      auto res = helper::Fetch(ctx, req);
      if (res.status < 200 || res.status > 299)
        return {{}, "the picture could not be downloaded: its address answered " + std::to_string(res.status)};
      const jobs::QuestionPicture picture = jobs::JudgeQuestionPicture(std::string_view(res.body).substr(0, 32), {});
      if (!picture.picture) return {{}, "the picture could not be downloaded: its address answered no picture"};
      if (picture.ext.empty()) return {{}, picture.notStored};
      const std::string rel = mediaDir + "/" + util::NewULID() + picture.ext;
      util::WriteFileInside(storageRoot, rel, res.body);
      try {
        // stored without what tells where and with what it was made, as every picture kept as sent
        pictures::BareStoredPicture(ctx, storageRoot, rel);
      } catch (const domain::DeadlineExceeded&) {
        jobs::RemoveStoredFiles(storageRoot, {rel});
        throw;
      } catch (const pool::Busy&) {
        jobs::RemoveStoredFiles(storageRoot, {rel});
        throw;
      } catch (const std::exception& e) {
        jobs::RemoveStoredFiles(storageRoot, {rel});
        return {{}, "the picture could not be stored without its metadata: " +
                        std::string(e.what()).substr(0, kMostText)};
      }
      return {rel, {}};
    } catch (const domain::DeadlineExceeded&) {
      throw;
    } catch (const pool::Busy&) {
      throw;
    } catch (const std::exception& e) {
      return {{}, "the picture could not be downloaded: " + std::string(e.what()).substr(0, kMostText)};
    }
  }

  std::shared_ptr<TokenSource> tokens_;
  config::GoogleDocConf conf_;
};

}  // namespace

std::string ReadGodocImagesJob(std::string_view input) { return readImages(input); }
std::string ReadGodocTablesJob(std::string_view input) { return readTables(input); }

std::shared_ptr<domain::GodocProcessingHelper> NewGodocProcessing(const config::Config& cfg) {
  if (!cfg.Google.Active) return std::make_shared<godocProcessingHelper>(nullptr, cfg.Google);
  auto tokens = std::make_shared<TokenSource>(loadCredential(cfg.Google), cfg.Google.AllowHttp);
  return std::make_shared<godocProcessingHelper>(std::move(tokens), cfg.Google);
}

}  // namespace cbt::reader::godoc
