#pragma once
// The four document readers of the question import. Each turns one document into parsed questions
// (dto::Soul) and stores the document's images in the bank's media folder:
//
//   WordProcessingHelper   a saved ".docx" file
//   HTMLProcessingHelper   a saved ".zip" holding one HTML page and its images
//   GodocProcessingHelper  a Google Docs document id
//   ZIPProcessingHelper    a saved ".zip" of question images named <key>_<answer>_<options>.<ext>
//
// GetSoul(ctx, source, storage root, media folder name): the records in document order (the image
// zip: by key) and every stored image's storage path ("<media folder>/<ULID><ext>"), once each, in
// no fixed order. A reader throws on failure and then leaves none of the images it stored behind.
// Readers keep no state between readings: one instance serves every upload concurrently. The
// context bounds outside calls (Google Docs); readers log with a context of their own.
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "dto/skipped_dto.hpp"
#include "dto/soul.hpp"
#include "util/context.hpp"

namespace cbt::domain {

struct SoulDocument {
  std::vector<dto::Soul> souls;
  std::vector<std::string> images;  // storage paths of the stored images
  // Pictures of the archive that make no question (an image zip's HEIC photo, one misnamed), by
  // entry name and reason, in archive order: the import lists them among what it skipped.
  std::vector<dto::SkippedFile> passed;
};

// A choice question of a document has more options than there are option letters ("A" to "Z").
inline const DomainError ErrImportTooManyOptions{
    "ErrImportTooManyOptions", "soal pilihan ganda pada dokumen memiliki lebih dari 26 pilihan jawaban"};
// The HTML page import found no page in the archive.
inline const DomainError ErrImportHtmlNotFound{"ErrImportHtmlNotFound",
                                               "file .html atau .htm tidak ditemukan pada file yang diupload"};

// A level text of a Word document's list numbering is longer than any word processor writes
// (Word's own binary format holds at most 255 characters).
inline const DomainError ErrImportListTextTooLong{
    "ErrImportListTextTooLong",
    "penomoran daftar pada dokumen tidak dapat dibaca: teks nomor sebuah tingkat daftar lebih dari 255 karakter"};
// The list numbers of a Word document would make more text than the document itself holds.
inline const DomainError ErrImportListTextTooMuch{
    "ErrImportListTextTooMuch",
    "penomoran daftar pada dokumen tidak dapat dibaca: nomor daftarnya menghasilkan teks lebih banyak daripada isi "
    "dokumen"};

class WordProcessingHelper {
 public:
  virtual ~WordProcessingHelper() = default;
  virtual SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const = 0;
};

class HTMLProcessingHelper {
 public:
  virtual ~HTMLProcessingHelper() = default;
  virtual SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const = 0;
};

class GodocProcessingHelper {
 public:
  virtual ~GodocProcessingHelper() = default;
  virtual SoulDocument GetSoul(const Context& ctx, const std::string& documentId, const std::string& storageRoot,
                               const std::string& mediaDir) const = 0;
};

class ZIPProcessingHelper {
 public:
  virtual ~ZIPProcessingHelper() = default;
  virtual SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const = 0;
};

}  // namespace cbt::domain
