/*
 * Reads a multipart/form-data body as it arrives, keeping form fields in memory and writing
 * uploaded files to a temporary folder. The boundary taken from the Content-Type builds the
 * parser; the body then goes through feed() in pieces of any size, and finish() must follow to
 * catch a body that was cut short. Input waits in one buffer that a state machine consumes:
 * preamble, delimiter, part headers, part body, and round again until the closing delimiter.
 * Starting a part decides where its data goes, and that choice holds until the part ends. Failures
 * are thrown as BodyError with the HTTP status to answer.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/strings.hpp"

namespace cbt::http::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses `type; a=b; c="d"` into the type (lower case) and its parameters (names lower case).
// Quoted values honour backslash escapes of '"' and '\'; other backslashes stay (old browsers
// send Windows paths unescaped).
std::string parse_header_value(std::string_view v, std::vector<std::pair<std::string, std::string>>& params) {
  // Without a semicolon the whole value is the type, and i starts at the end so that the loop does
  // not run.
  std::size_t semi = v.find(';');
  std::string type = util::LowerAscii(trim(v.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    std::size_t eq = v.find('=', i);
    // Trailing text without "=" is ignored rather than refused.
    if (eq == std::string_view::npos) break;
    std::string name = util::LowerAscii(trim(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // Only an escaped quote or backslash loses its backslash, so "C:\dir\a.txt" is kept as it
        // stands. A missing closing quote makes the value run to the end of the header.
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        value.push_back(v[i++]);
      }
      if (i < v.size()) ++i;  // closing quote
      while (i < v.size() && v[i] != ';') ++i;
    } else {
      std::size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = std::string(trim(v.substr(i, end - i)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return type;
}

// The first of several parameters with one name wins. The pointer is into ps and is valid only
// while ps is unchanged; name must be in lower case.
const std::string* param_of(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view name) {
  for (const auto& [k, v] : ps)
    if (k == name) return &v;
  return nullptr;
}

// filename*=UTF-8''na%C3%AFve.txt
std::optional<std::string> extended_value(const std::string& v) {
  // Only UTF-8 with an empty language tag is decoded. For anything else the empty result lets
  // begin_part() fall back to the plain filename.
  std::size_t q = v.find("''");
  if (q == std::string::npos || !util::IEqualsAscii(std::string_view(v).substr(0, q), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = q + 2; i < v.size(); ++i) {
    // "%C3" becomes 12 * 16 + 3 = 195. A percent sign without two hex digits after it is kept as
    // an ordinary character.
    if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The extension we keep on our own file name, so readers that look at it still can: up to 16
// letters or digits after the last dot, nothing else.
std::string safe_extension(const std::string& name) {
  // "a.tar.gz" gives ".gz", with its dot; "a." and a name without a dot give nothing. As only
  // letters and digits pass, the result cannot add a path separator.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size() || name.size() - dot - 1 > 16) return {};
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
  }
  return name.substr(dot);
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::vector<std::pair<std::string, std::string>> params;
  if (parse_header_value(content_type, params) != "multipart/form-data") return std::nullopt;
  const std::string* b = param_of(params, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return *b;
}

std::string client_file_name(std::string_view name) {
  // Both kinds of slash are cut at, so "C:\dir\a.txt" gives "a.txt". A name that ends in a slash,
  // or is "." or "..", comes back empty.
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(name);
}

std::shared_ptr<UploadFolder> UploadFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/cbt-upload-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl itself, which is therefore the real path
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw BodyError(500, "cannot create upload folder");
  return std::shared_ptr<UploadFolder>(new UploadFolder(std::move(tmpl)));
}

UploadFolder::~UploadFolder() {
  // With an error code remove_all reports failures without throwing a filesystem error, which must
  // not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The line break belongs to the delimiter, so the one before a boundary is not taken for part
// data. The searcher holds iterators into delimiter_, so that member must be initialised first and
// must not change or move afterwards.
MultipartParser::MultipartParser(std::string boundary, Limits limits)
    : delimiter_("\r\n--" + boundary), searcher_(delimiter_.begin(), delimiter_.end()), limits_(limits) {
  // The first delimiter may open the body without a preceding line break.
  buf_ = "\r\n";
}

MultipartParser::~MultipartParser() {
  // A file is still open here when parsing stopped in the middle of a part.
  if (fd_ >= 0) ::close(fd_);
}

void MultipartParser::feed(std::string_view data) {
  if (state_ == State::Done) return;  // the epilogue is ignored
  buf_.append(data);
  process();
}

void MultipartParser::finish() {
  if (state_ != State::Done) throw BodyError(400, "multipart body ends before its closing delimiter");
}

void MultipartParser::process() {
  while (true) {
    switch (state_) {
      case State::Preamble: {
        auto it = std::search(buf_.cbegin(), buf_.cend(), searcher_);
        if (it == buf_.cend()) {
          // Keep only what may still begin a delimiter.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
          return;
        }
        buf_.erase(0, static_cast<std::size_t>(it - buf_.cbegin()) + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        std::size_t i = 0;
        while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
        // Bounds the padding, which would otherwise pile up in the buffer while the line break
        // never came.
        if (i > 256) throw BodyError(400, "malformed multipart delimiter");
        // Two more bytes are needed to tell a closing "--" from a line break, so a delimiter split
        // between two feeds waits here.
        if (buf_.size() < i + 2) return;
        if (i == 0 && buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          buf_.clear();
          return;
        }
        if (buf_.compare(i, 2, "\r\n") != 0) throw BodyError(400, "malformed multipart delimiter");
        buf_.erase(0, i + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::size_t end;
        std::size_t skip;
        // A part without headers starts with the blank line itself, which the search for a double
        // line break below would miss.
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
          end = 0;
          skip = 2;
        } else {
          end = buf_.find("\r\n\r\n");
          skip = 4;
          if (end == std::string::npos) {
            // Checked before the end of the headers is found, so endless headers cannot grow the
            // buffer without limit. The check below covers a block that arrived complete.
            if (buf_.size() > limits_.header_bytes) throw BodyError(400, "multipart part headers too large");
            return;
          }
        }
        if (end > limits_.header_bytes) throw BodyError(400, "multipart part headers too large");
        // begin_part() reads a view into buf_, so the erase has to come after it.
        begin_part(std::string_view(buf_).substr(0, end));
        buf_.erase(0, end + skip);
        state_ = State::Body;
        break;
      }
      case State::Body: {
        auto it = std::search(buf_.cbegin(), buf_.cend(), searcher_);
        if (it == buf_.cend()) {
          if (buf_.size() >= delimiter_.size()) {
            // The last bytes may be the start of a delimiter and are held back. With a delimiter
            // of 10 bytes and 100 buffered, 91 are passed on and 9 stay.
            std::size_t n = buf_.size() - (delimiter_.size() - 1);
            emit(std::string_view(buf_).substr(0, n));
            buf_.erase(0, n);
          }
          return;
        }
        std::size_t at = static_cast<std::size_t>(it - buf_.cbegin());
        emit(std::string_view(buf_).substr(0, at));
        end_part();
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Done: return;
    }
  }
}

void MultipartParser::begin_part(std::string_view headers) {
  // Parts that are skipped later count as well, so they cannot be used to get past the limit.
  if (++parts_ > limits_.max_parts) throw BodyError(413, "too many multipart parts");
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::size_t i = 0;
  while (i < headers.size()) {
    std::size_t eol = headers.find("\r\n", i);
    // The header block comes without its final line break, so the last line ends at the end of the
    // view; i then lands past it and the loop stops.
    if (eol == std::string_view::npos) eol = headers.size();
    std::string_view line = headers.substr(i, eol - i);
    i = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw BodyError(400, "malformed multipart part header");
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (util::IEqualsAscii(key, "Content-Disposition")) {
      std::vector<std::pair<std::string, std::string>> params;
      // Another disposition leaves the name empty, and the part is skipped below.
      if (parse_header_value(value, params) != "form-data") continue;
      if (const std::string* n = param_of(params, "name")) name = *n;
      // The extended form is preferred; the plain one is read only when this is absent or cannot
      // be decoded.
      if (const std::string* f = param_of(params, "filename*")) filename = extended_value(*f);
      if (!filename)
        if (const std::string* f = param_of(params, "filename")) filename = *f;
    } else if (util::IEqualsAscii(key, "Content-Type")) {
      content_type = std::string(value);
    }
  }
  // A part without a name is read through to its delimiter and its data dropped, rather than
  // failing the body.
  skipping_ = name.empty();
  if (skipping_) return;
  // An empty file name, as browsers send for a file input left blank, makes the part a plain
  // field.
  if (!filename || filename->empty()) {
    in_field_ = true;
    fields_.emplace_back(std::move(name), std::string());
    return;
  }
  // Created with the first file, so a form of fields alone leaves the disk untouched.
  if (!folder_) folder_ = UploadFolder::create();
  UploadedFile f;
  f.field = std::move(name);
  f.filename = client_file_name(*filename);
  f.content_type = std::move(content_type);
  // Our own name, created exclusively and never through a link: two parts with the same client
  // name never meet, and a client name cannot point anywhere.
  f.path = folder_->path() + "/" + std::to_string(files_.size() + 1) + safe_extension(f.filename);
  fd_ = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw BodyError(500, "cannot create upload file");
  // Added once the file is open, so emit() can rely on the last entry belonging to fd_.
  files_.push_back(std::move(f));
}

void MultipartParser::emit(std::string_view data) {
  if (data.empty() || skipping_) return;
  if (fd_ >= 0) {
    // The total runs over all files of the body and is checked before writing, so the piece that
    // passes the limit never reaches the disk.
    file_total_ += data.size();
    if (file_total_ > limits_.file_bytes) throw BodyError(413, "upload too large");
    files_.back().size += data.size();
    // write may take only part of the data, so the rest is tried again; an interrupted call is
    // repeated.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw BodyError(500, "cannot write upload file");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  } else if (in_field_) {
    // This limit too is for the fields together, not for each one.
    field_total_ += data.size();
    if (field_total_ > limits_.field_bytes) throw BodyError(413, "form fields too large");
    fields_.back().second.append(data);
  }
}

void MultipartParser::end_part() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Clearing both flags with fd_ leaves no target set, so the next begin_part() chooses afresh.
  in_field_ = false;
  skipping_ = false;
}

}  // namespace cbt::http::detail
