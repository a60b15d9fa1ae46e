#pragma once
// One reading of a question document as a job of the parse workers (reader/pool/parse.hpp): what
// crosses from the server to the worker and back, the worker's half that runs a reader over the
// upload, and the server's half that logs what the worker saw, stores the images it planned and
// hands the records to the import.
//
//   job     the upload's path (the worker opens it read-only) and the bank's media folder name
//   answer  the archive's entry names (the server logs each as scanned) and the reading's
//           warnings (logged at WARN), then one of
//             a reading: the records, the images to copy from the archive, and the
//             pictures that make no question (name, reason);
//             a refusal: a named domain error (ErrInvalidTemplateDocx, a bound of the document);
//             a failed step: the step's log tag and the failure's text.
//
// A job that fails in any way, the worker's limits included, stores nothing.
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/document_reader.hpp"
#include "dto/soul.hpp"
#include "reader/jobs/archive.hpp"
#include "util/context.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::jobs {

// Job kinds of the question documents.
inline constexpr std::string_view kWordJob = "document.word";
inline constexpr std::string_view kHtmlPageJob = "document.html-page";
inline constexpr std::string_view kImageZipJob = "document.image-zip";
inline constexpr std::string_view kGodocImagesJob = "document.godoc-images";
inline constexpr std::string_view kGodocReadJob = "document.godoc-read";

// The records across the pipe, field by field in the order of their field table.
void EncodeSouls(pool::Encoder& out, const std::vector<dto::Soul>& souls);
std::vector<dto::Soul> DecodeSouls(pool::Decoder& in);
// The images a reading planned, after its records.
void EncodePlannedImages(pool::Encoder& out, const std::vector<PlannedImage>& plan);
std::vector<PlannedImage> DecodePlannedImages(pool::Decoder& in);

// ---- the worker's half ----------------------------------------------------------------------------

struct ArchiveJob {
  std::string path;      // the saved upload
  std::string mediaDir;  // the bank's media folder, relative to the storage root
};

// What a reading has the server log for it: a worker writes no log lines of its own.
struct ReadingLog {
  std::vector<std::string> scanned;   // every entry name of the archive, in archive order
  std::vector<std::string> warnings;  // "[ID:...] text": what the reading passed over
};

struct DocumentReading {
  std::vector<dto::Soul> souls;
  std::vector<PlannedImage> images;
  std::vector<dto::SkippedFile> passed;  // domain::SoulDocument::passed
};

// A step of a reading that failed for a reason other than a named refusal, with the tag the
// server logs it under ("" for none).
class ReadingStepFailure : public std::runtime_error {
 public:
  ReadingStepFailure(std::string_view tag, const std::string& text) : std::runtime_error(text), tag_(tag) {}
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

// Runs a step: a failure other than a named refusal (or running out of memory, which the worker
// answers as its memory limit) becomes a ReadingStepFailure under the tag.
template <class Fn>
decltype(auto) ReadingStep(std::string_view tag, Fn&& fn) {
  try {
    return fn();
  } catch (const domain::DomainError&) {
    throw;
  } catch (const ReadingStepFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw ReadingStepFailure(tag, e.what());
  }
}

// The reader of an archive job; it notes the archive's entry names in `log.scanned` once it has
// opened the archive.
using ArchiveReading = std::function<DocumentReading(const ArchiveJob& job, ReadingLog& log)>;
// A registered reader's body: decodes the job, runs `read`, encodes its reading, refusal or
// failed step.
std::string AnswerArchiveJob(std::string_view input, const ArchiveReading& read);

// The XML parts of one document read against the document's bounds: the elements of every part
// together, and the elements of a few local names (cells, tables) apart, counted while each part
// is decompressed; a part that passes a bound is refused as soon as it does, with the bound's
// refusal naming the part.
class XmlPartBudget {
 public:
  struct Named {
    std::string local;                   // "tc"
    std::uint64_t most;                  // domain::DocumentBounds::kCells
    const domain::DomainError* refusal;  // &domain::ErrDocumentTooManyCells
    std::string what;                    // "table cells"
  };
  XmlPartBudget(std::vector<Named> named, std::uint64_t mostElements, std::uint64_t mostAttributes);

  std::string Read(DocumentArchive& archive, const helper::ArchiveReader::Entry& entry);
  // Bytes of every part read so far, decompressed.
  std::uint64_t Bytes() const { return bytes_; }

 private:
  std::vector<Named> named_;
  std::uint64_t mostElements_, mostAttributes_;
  std::uint64_t elements_ = 0, attributes_ = 0, bytes_ = 0;
  std::vector<std::uint64_t> counts_;
};

// The question text a reading gave, every text of every record, checked against the bytes it was
// read from (domain/document_bounds.hpp); past the bound the document is refused.
void CheckQuestionText(const std::vector<dto::Soul>& souls, std::uint64_t sourceBytes);

// What a reading's records and planned images make the server hold once decoded (beside the
// answer's bytes they are decoded from), and the refusal past the bound of the upload's size
// (domain::DocumentHeldBound): the server never holds much more than the bytes it was sent.
std::uint64_t HeldBytes(const std::vector<dto::Soul>& souls);
std::uint64_t HeldBytes(const std::vector<PlannedImage>& images);
void CheckHeld(std::uint64_t held, std::uint64_t uploadedBytes);

// ---- the server's half ----------------------------------------------------------------------------

// A worker's reading checked again where it is decoded: no more records than a document has tables,
// every option row a key and a body, and what the records and planned images make the server hold
// within CheckHeld's bound of the upload. A reading past them is refused, nothing stored.
void CheckReading(const std::vector<dto::Soul>& souls, const std::vector<PlannedImage>& plan,
                  std::uint64_t uploadedBytes);

// Runs the archive job of `kind` over the upload at `path`, logs its entries as `scanTag` +
// " scanned file name: " + name (with a logging context of its own), rethrows a refusal, logs a
// failed step under its tag and throws it as domain::Failure, and stores the planned images.
// Returns the records with the stored images' paths, in the order the reading planned them.
domain::SoulDocument ReadArchiveDocument(const Context& ctx, std::string_view kind, const std::string& path,
                                         const std::string& storageRoot, const std::string& mediaDir,
                                         std::string_view scanTag, const ImageStepTags& tags);

// The framing every document job answers in: the reading's log, then either the reading's own
// fields or how it ended. The worker's half runs `read`, which fills `log` as it goes (the entries
// as soon as it has opened the archive) and writes its fields into `out`.
std::string AnswerJob(const std::function<void(ReadingLog& log, pool::Encoder& out)>& read);
// The server's half: logs the scanned entries as `scanTag` + " scanned file name: " + name and the
// warnings, throws a refusal as the named domain error and a failed step as domain::Failure
// (logged under its tag), and otherwise leaves `in` at the reading's fields.
void OpenJobAnswer(pool::Decoder& in, std::string_view scanTag);

}  // namespace cbt::reader::jobs
