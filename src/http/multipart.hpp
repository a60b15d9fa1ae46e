#pragma once
// Streaming multipart/form-data: text fields are kept in memory (bounded), file parts go straight
// to disk in a per-request folder under TMPDIR, so an upload never sits whole in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/types.hpp"

namespace cbt::http::detail {

// A request body the server refuses: the status says why (400 malformed, 413 too large).
class BodyError : public std::runtime_error {
 public:
  BodyError(int status, std::string what) : std::runtime_error(std::move(what)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The boundary of a multipart/form-data Content-Type (quoted or not); nullopt when the type is
// another one or names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The client's file name reduced to its last path element; "" when nothing usable is left
// ("", ".", ".." or a name ending in a separator).
std::string client_file_name(std::string_view name);

// A folder of its own for one request's uploads (mkdtemp under TMPDIR, /tmp when unset); removed
// with everything in it on destruction.
class UploadFolder {
 public:
  static std::shared_ptr<UploadFolder> create();  // throws BodyError(500) when it cannot
  ~UploadFolder();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit UploadFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

class MultipartParser {
 public:
  struct Limits {
    std::uint64_t file_bytes = 512ull * 1024 * 1024;  // all file parts together
    std::size_t field_bytes = 8 * 1024 * 1024;        // all text fields together
    std::size_t max_parts = 1000;
    std::size_t header_bytes = 16 * 1024;  // headers of one part
  };

  MultipartParser(std::string boundary, Limits limits);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next bytes of the body; throws BodyError on malformed input or a limit.
  void feed(std::string_view data);
  // The body has ended; throws BodyError(400) unless the closing delimiter was seen.
  void finish();

  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }
  std::vector<UploadedFile>& files() { return files_; }
  // The folder holding the files (null while no file part came); keep it until the request ends.
  std::shared_ptr<UploadFolder> folder() const { return folder_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  void process();
  void begin_part(std::string_view headers);
  void emit(std::string_view data);
  void end_part();

  std::string delimiter_;  // "\r\n--" + boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  Limits limits_;
  State state_ = State::Preamble;
  std::string buf_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<UploadedFile> files_;
  std::shared_ptr<UploadFolder> folder_;
  int fd_ = -1;          // the file part being written
  bool in_field_ = false;  // a text part is being collected
  bool skipping_ = false;  // a part without a name
  std::size_t parts_ = 0;
  std::uint64_t file_total_ = 0;
  std::size_t field_total_ = 0;
};

}  // namespace cbt::http::detail
