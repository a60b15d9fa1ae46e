/*
 * Serves two kinds of files: front ends held in memory and downloads read from a storage folder.
 * An embedded tree is indexed once into a map when its handler is built, then only looked up, so
 * requests share it without a lock; a path it lacks falls through to later routes. A stored file
 * goes through checks in a fixed order: the raw path, the decoded segments, then the resolved real
 * path and the file's kind. Only after these are the answer's headers and file fields set, and
 * each refusal is the same 404.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/embedded.hpp"
#include "util/picture_kind.hpp"

namespace cbt::http {
namespace {

struct Mime {
  std::string_view ext;
  std::string_view type;
};
// Extensions stand without their dot. mime_type scans from the top and takes the first match,
// whatever the letter case.
constexpr Mime kMimes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

// Matches whole path segments: "/adm" covers "/adm" and "/adm/x" but not "/admin". An empty prefix
// or "/" covers every path.
bool has_prefix_segment(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || prefix == "/") return true;
  if (prefix.back() == '/') prefix.remove_suffix(1);
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Both views borrow: data from the embedded bytes, type from the literals in kMimes or mime_type,
// so copying an Asset copies no file content.
struct Asset {
  std::string_view data;
  std::string_view type;
};

// Makes a name fit for a quoted header value: control bytes, CR and LF among them, are dropped so
// that the name cannot end the header line, and a quote or backslash gets a backslash before it,
// so a"b becomes a\"b.
std::string attachment_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // characters below; as unsigned they are kept.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  // The bound is written as a sum because the sizes are unsigned; the check above has already
  // turned away a needle longer than the text.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (::strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

// The absolute path with symlinks, "." and ".." resolved, or an empty string when that fails, as
// it does for a path that does not exist.
std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

// A stored file's type: a picture's by its first bytes, read among the picture kinds alone (a PNG
// stored under a ".jpeg" name is served as the PNG it is); anything else by its name, so that no
// file is ever served as markup because of what it holds.
std::string stored_type(const std::string& path, std::string_view name) {
  char head[32];
  ssize_t n = -1;
  // The path was resolved and checked before, but may have changed since: O_NOFOLLOW refuses a
  // symlink now in the last place, and O_NONBLOCK keeps the open from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  // A failed open or read and an empty file all end up at the name's type below.
  if (n > 0)
    if (auto kind = util::SniffPictureKind(std::string_view(head, static_cast<std::size_t>(n))))
      return std::string(kind->mime);
  return std::string(mime_type(name));
}

}  // namespace

std::string_view mime_type(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  // Sizes are compared first, so "htm" never matches "html" and strncasecmp stays within both
  // views.
  for (const auto& m : kMimes)
    if (m.ext.size() == ext.size() && ::strncasecmp(m.ext.data(), ext.data(), ext.size()) == 0) return m.type;
  return "application/octet-stream";
}

namespace {

// One embedded tree below its mount prefix.
class Site {
 public:
  Site(const std::string& tree, std::string prefix, std::int64_t cache_seconds)
      : prefix_(std::move(prefix)), cache_control_("public, max-age=" + std::to_string(cache_seconds)) {
    // The slash keeps a tree from taking in another whose name merely starts the same, as "stu"
    // would with "student/...". The embedded list ends at the entry with a null path.
    std::string root = tree + "/";
    for (const EmbeddedFile* f = embedded_files(); f->path; ++f) {
      std::string_view p(f->path);
      if (!p.starts_with(root)) continue;
      std::string rel(p.substr(root.size()));
      assets_[rel] = Asset{std::string_view(reinterpret_cast<const char*>(f->data), f->size), mime_type(rel)};
    }
  }

  // The file for a request path; nullptr when the tree has none.
  const Asset* find(std::string_view path) const {
    if (!has_prefix_segment(path, prefix_)) return nullptr;
    std::string_view rest = path.substr(prefix_ == "/" ? 0 : prefix_.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string rel(rest);
    // With the prefix "/adm", both "/adm" and "/adm/" leave nothing here and become "index.html".
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    auto it = assets_.find(rel);
    // A folder asked for without its final slash: "help" is tried as a file first, then as
    // "help/index.html".
    if (it == assets_.end()) it = assets_.find(rel + "/index.html");
    return it == assets_.end() ? nullptr : &it->second;
  }

  void serve(const Request& req, Response& res) const {
    const Asset* a = find(req.path);
    if (!a) {
      res.fall_through = true;
      return;
    }
    res.status = 200;
    res.set_header("Content-Type", std::string(a->type));
    res.set_header("Cache-Control", cache_control_);
    // The applications' pages are framed only by pages of their own origin, so another site cannot
    // lay its own page over theirs and have an administrator click through it.
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
    res.body.clear();
    // Points at the embedded bytes without copying them; they must stay in place for as long as
    // the process runs.
    res.body_view = a->data;
  }

 private:
  std::string prefix_;
  std::string cache_control_;
  std::unordered_map<std::string, Asset> assets_;
};

}  // namespace

Handler embedded_site(std::string tree, std::string mount_prefix, std::int64_t cache_seconds) {
  // Copies of the handler share this one index, which is const and so can be read from several
  // threads at once.
  auto site = std::make_shared<const Site>(tree, std::move(mount_prefix), cache_seconds);
  return [site](Request& req, Response& res) { site->serve(req, res); };
}

void serve_embedded(Router& router, std::string tree, std::string mount_prefix, std::int64_t cache_seconds) {
  std::string pattern = mount_prefix;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += '*';
  auto site = std::make_shared<const Site>(tree, std::move(mount_prefix), cache_seconds);
  RouteOptions opts;
  // The same lookup as the handler's decides whether the route answers, so a path without a file
  // goes on to later routes.
  opts.serve_inline = [site](const Request& req) { return site->find(req.path) != nullptr; };
  router.get(std::move(pattern), {}, [site](Request& req, Response& res) { site->serve(req, res); }, opts);
}

Handler stored_files(std::string storage_root, std::int64_t /*cache_seconds*/) {
  struct Root {
    std::string given;
    std::mutex mu;
    std::string real;  // resolved once the folder exists
    // A failed lookup is not remembered, so a folder created after start-up is found at a later
    // request; once resolved, the path is kept. The lock covers both the first resolving and the
    // copy returned.
    std::string get() {
      std::lock_guard lk(mu);
      if (real.empty()) real = real_path(given);
      return real;
    }
  };
  auto root = std::make_shared<Root>();
  root->given = std::move(storage_root);
  return [root](Request& req, Response& res) {
    auto refuse = [&res] { res.bare(404); };
    // The path is decoded exactly once (by the router); an encoded separator or NUL in what the
    // client sent is a trick, never a name.
    for (std::string_view bad : {"%2f", "%5c", "%00"})
      if (contains_ci(req.raw_path, bad)) return refuse();
    std::string rel = req.param_or_empty("*");
    // Checked again after decoding, which also catches a backslash sent unencoded.
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return refuse();
    // The segments are views into rel, which therefore must stay unchanged until the last header
    // is set.
    std::vector<std::string_view> parts;
    std::string_view r(rel);
    while (!r.empty()) {
      std::size_t slash = r.find('/');
      std::string_view seg = r.substr(0, slash);
      r = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
      // Empty and "." segments are skipped, so "a//./b" gives a and b; ".." is refused outright
      // rather than folded away.
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") return refuse();
      parts.push_back(seg);
    }
    if (parts.empty() || parts.front() == "violation") return refuse();

    std::string base = root->get();
    if (base.empty()) return refuse();
    std::string candidate = base;
    for (auto p : parts) {
      candidate += '/';
      candidate += p;
    }
    std::string real = real_path(candidate);
    // The slash after the base matters: with the base "/srv/files", "/srv/files2/x" has the same
    // start but lies outside.
    if (real.size() <= base.size() + 1 || real.compare(0, base.size(), base) != 0 || real[base.size()] != '/')
      return refuse();
    std::string_view inside = std::string_view(real).substr(base.size() + 1);
    // Tested again on the resolved path, because a symlink elsewhere in the storage folder can
    // lead into this one.
    if (inside == "violation" || inside.starts_with("violation/")) return refuse();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();

    res.status = 200;
    // Must come before real is moved into the response. The name is the one asked for, not that of
    // a symlink's target.
    res.set_header("Content-Type", stored_type(real, parts.back()));
    res.file_path = std::move(real);
    res.file_size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds joined into one count, so two changes within the same second can
    // still differ.
    res.file_mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    res.set_header("Content-Disposition", "attachment; filename=\"" + attachment_name(parts.back()) + "\"");
  };
}

}  // namespace cbt::http
