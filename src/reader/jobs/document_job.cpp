/*
 * Carries the result of a document reading from the parse worker to the server and bounds it on
 * both sides. In the worker, AnswerArchiveJob runs the reading, weighs what it would make the
 * server hold and encodes it, while AnswerJob puts the ending and the log lines in front. On the
 * server, ReadArchiveDocument runs the job, lets OpenJobAnswer replay the log and throw on a bad
 * ending, then decodes, checks again and stores the images. The encoding names no fields, so each
 * decoder must read exactly in the order its encoder wrote.
 */
#include "reader/jobs/document_job.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "domain/document_bounds.hpp"
#include "reader/pool/document_run.hpp"
#include "util/fields.hpp"
#include "util/hai/hai.hpp"
#include "util/xml_count.hpp"

namespace cbt::reader::jobs {
namespace {

// The first number of an answer, followed by the scanned names and the warnings. After those come
// the encoded fields for kRead, a refusal's name and text for kRefused, or a log tag and text for
// kStepFailed.
enum Ending : std::uint64_t { kRead = 0, kRefused = 1, kStepFailed = 2 };

// One put and one get for each type a Soul field has; the field loops below choose by overload, so
// a field of a new type needs a matching pair.
void put(pool::Encoder& out, const std::string& v) { out.str(v); }
void put(pool::Encoder& out, const std::vector<std::vector<std::string>>& v) {
  out.u64(v.size());
  for (const auto& row : v) out.strs(row);
}
void put(pool::Encoder& out, const std::vector<std::string>& v) { out.strs(v); }
void get(pool::Decoder& in, std::string& v) { v = in.str(); }
void get(pool::Decoder& in, std::vector<std::string>& v) { v = in.strs(); }
void get(pool::Decoder& in, std::vector<std::vector<std::string>>& v) {
  const std::size_t n = in.count(8);
  v.clear();
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(in.strs());
}

// Counts only the characters of a record, without objects or lengths, because CheckQuestionText
// compares text with the bytes it was read from. HeldBytes measures memory instead.
std::uint64_t textBytes(const dto::Soul& s) {
  std::uint64_t n = s.Ts.size() + s.Kd.size() + s.Qs.size() + s.Kj.size() + s.Abs.size() + s.LeftOut.size();
  for (const auto& c : s.Changed) n += c.size();
  for (const auto& op : s.Ops)
    for (const auto& part : op) n += part.size();
  return n;
}

// A text as the server holds it decoded (its object, and its bytes when they do not fit inside it),
// beside its length and bytes in the answer it is decoded from.
std::uint64_t heldText(std::size_t n) {
  constexpr std::size_t kInline = 15;  // what a std::string holds without an allocation of its own
  // The 8 is the length in the answer, the first n the bytes there, and n + 1 the separate
  // allocation with its closing null. Where a std::string object takes 32 bytes, 15 characters
  // count 32 + 8 + 15 = 55, and 16 count 32 + 8 + 16 + 17 = 73.
  return sizeof(std::string) + 8 + n + (n > kInline ? n + 1 : 0);
}

}  // namespace

std::uint64_t HeldBytes(const std::vector<dto::Soul>& souls) {
  std::uint64_t n = 8;
  for (const auto& s : souls) {
    // heldText counts the string object of each of the five texts again, so those objects are
    // taken out of the record's size here.
    n += sizeof(dto::Soul) - 5 * sizeof(std::string);
    for (const std::string* t : {&s.Ts, &s.Kd, &s.Qs, &s.Kj, &s.Abs}) n += heldText(t->size());
    n += 8;
    for (const auto& op : s.Ops) {
      n += sizeof(op) + 8;
      for (const auto& part : op) n += heldText(part.size());
    }
  }
  return n;
}

// The bytes of made images are not part of this sum; StorePlannedImages holds them to
// MadeImagesBound.
std::uint64_t HeldBytes(const std::vector<PlannedImage>& images) {
  std::uint64_t n = 8;
  for (const auto& img : images)
    n += sizeof(PlannedImage) + 8 + heldText(img.entry.size()) + heldText(img.storagePath.size());
  return n;
}

// A total equal to the bound still passes. The worker calls this before encoding, and the server
// again on what it decoded.
void CheckHeld(std::uint64_t held, std::uint64_t uploadedBytes) {
  const std::uint64_t bound = domain::DocumentHeldBound(uploadedBytes);
  if (held > bound)
    domain::RefuseDocument(domain::ErrDocumentTooMuchToHold,
                           std::to_string(held) + " bytes of records from " + std::to_string(uploadedBytes) +
                               " bytes uploaded (at most " + std::to_string(bound) + ")");
}

void EncodeSouls(pool::Encoder& out, const std::vector<dto::Soul>& souls) {
  out.u64(souls.size());
  for (const auto& s : souls) fields::for_each<dto::Soul>([&](const auto& f) { put(out, s.*(f.ptr)); });
}

std::vector<dto::Soul> DecodeSouls(pool::Decoder& in) {
  // Must follow the number of fields in dto::Soul: an empty text or list still takes the 8 bytes
  // of its length or count, so a record takes at least 64.
  constexpr std::size_t kLeastBytes = 8 * 8;  // eight fields, each at least its length
  const std::size_t n = in.count(kLeastBytes);
  std::vector<dto::Soul> souls(n);
  for (auto& s : souls) fields::for_each<dto::Soul>([&](const auto& f) { get(in, s.*(f.ptr)); });
  return souls;
}

void EncodePlannedImages(pool::Encoder& out, const std::vector<PlannedImage>& plan) {
  out.u64(plan.size());
  // An image copied from the archive gets an empty text for its bytes, so that every image has the
  // same five values for the decoder.
  for (const auto& img : plan)
    out.u64(img.index).str(img.entry).str(img.storagePath).u64(img.made ? 1 : 0).str(img.made ? img.bytes : "");
}

std::vector<PlannedImage> DecodePlannedImages(pool::Decoder& in) {
  std::vector<PlannedImage> plan(in.count(5 * 8));
  for (auto& img : plan) {
    img.index = in.u64();
    img.entry = in.str();
    img.storagePath = in.str();
    img.made = in.u64() != 0;
    img.bytes = in.str();
  }
  return plan;
}

// counts_ takes its size from the member named_, since the parameter has been moved from by then;
// named_ must therefore stay declared before counts_.
XmlPartBudget::XmlPartBudget(std::vector<Named> named, std::uint64_t mostElements, std::uint64_t mostAttributes)
    : named_(std::move(named)), mostElements_(mostElements), mostAttributes_(mostAttributes), counts_(named_.size(), 0) {}

// One budget spans all parts read through the same object. With at most 1000 elements and 700 from
// earlier parts, the piece that brings this part to 301 is refused.
std::string XmlPartBudget::Read(DocumentArchive& archive, const helper::ArchiveReader::Entry& entry) {
  std::vector<std::string> names;
  // The order matters: Count(i) of the counter belongs to named_[i] and counts_[i].
  for (const auto& n : named_) names.push_back(n.local);
  util::XmlElementCounter counter(std::move(names));
  // The checks run on each decompressed piece, so a refusal thrown here stops the part before the
  // rest is unpacked.
  std::string part = archive.Read(entry, [&](std::string_view piece) {
    counter.Feed(piece);
    if (elements_ + counter.Elements() > mostElements_)
      domain::RefuseDocument(domain::ErrDocumentTooManyElements,
                             "more than " + std::to_string(mostElements_) + " XML elements, in " + entry.name);
    if (attributes_ + counter.Attributes() > mostAttributes_)
      domain::RefuseDocument(domain::ErrDocumentTooManyElements,
                             "more than " + std::to_string(mostAttributes_) + " XML attributes, in " + entry.name);
    for (std::size_t i = 0; i < named_.size(); ++i)
      if (counts_[i] + counter.Count(i) > named_[i].most)
        domain::RefuseDocument(*named_[i].refusal,
                               "more than " + std::to_string(named_[i].most) + " " + named_[i].what + ", in " + entry.name);
  });
  // The counter's figures are running totals for this part, so they are added once, after the last
  // piece; adding them per piece would count elements repeatedly.
  elements_ += counter.Elements();
  attributes_ += counter.Attributes();
  for (std::size_t i = 0; i < named_.size(); ++i) counts_[i] += counter.Count(i);
  bytes_ += part.size();
  return part;
}

void CheckQuestionText(const std::vector<dto::Soul>& souls, std::uint64_t sourceBytes) {
  std::uint64_t total = 0;
  for (const auto& s : souls) total += textBytes(s);
  const std::uint64_t bound = domain::DocumentTextBound(sourceBytes);
  if (total > bound)
    domain::RefuseDocument(domain::ErrDocumentTextTooLarge, std::to_string(total) + " bytes of text from " +
                                                                std::to_string(sourceBytes) + " bytes read (at most " +
                                                                std::to_string(bound) + ")");
}

// The fields go into an encoder of their own, so a reading that fails halfway leaves none of them
// in the answer. The log lives outside the try block, so lines gathered before a failure are still
// sent.
std::string AnswerJob(const std::function<void(ReadingLog& log, pool::Encoder& out)>& read) {
  ReadingLog log;
  pool::Encoder fields;
  pool::Encoder head;
  try {
    read(log, fields);
    head.u64(kRead).strs(log.scanned).strs(log.warnings);
  } catch (const std::bad_alloc&) {
    throw;  // the worker answers it as its memory limit
  } catch (const domain::DomainError& e) {
    head.u64(kRefused).strs(log.scanned).strs(log.warnings).str(e.name()).str(e.what());
    return std::move(head).bytes();
  } catch (const ReadingStepFailure& e) {
    head.u64(kStepFailed).strs(log.scanned).strs(log.warnings).str(e.tag()).str(e.what());
    return std::move(head).bytes();
  } catch (const std::exception& e) {
    // The empty tag tells OpenJobAnswer that no step was named: it throws the text without logging
    // it under a tag.
    head.u64(kStepFailed).strs(log.scanned).strs(log.warnings).str("").str(e.what());
    return std::move(head).bytes();
  }
  std::string out = std::move(head).bytes();
  out.reserve(out.size() + fields.bytes().size());
  out += fields.bytes();
  return out;
}

// Returns only for kRead, leaving the decoder at the first field. The log lines are replayed
// before the ending is judged, so a refused or failed reading shows them too.
void OpenJobAnswer(pool::Decoder& in, std::string_view scanTag) {
  const std::uint64_t ending = in.u64();
  const std::vector<std::string> scanned = in.strs();
  const std::vector<std::string> warnings = in.strs();
  const Context own;
  for (const auto& name : scanned) hai::Info(own, std::string(scanTag) + " scanned file name: " + name);
  for (const auto& text : warnings) hai::Warn(own, text);
  if (ending == kRead) return;
  if (ending == kRefused) {
    // Read in a statement of its own: the order in which call arguments are evaluated is not
    // fixed, and two reads inside the call could swap name and text.
    const std::string name = in.str();
    pool::ThrowRefusal(name, in.str(), &pool::ErrDocumentUnreadable);
  }
  if (ending != kStepFailed) throw domain::Failure("parse: a document reading ended in an unknown way");
  const std::string tag = in.str();
  std::string text = in.str();
  if (!tag.empty()) hai::Error(own, tag, text);
  throw domain::Failure(std::move(text));
}

std::string AnswerArchiveJob(std::string_view input, const ArchiveReading& read) {
  pool::Decoder in(input);
  ArchiveJob job;
  job.path = in.str();
  job.mediaDir = in.str();
  return AnswerJob([&](ReadingLog& log, pool::Encoder& out) {
    const DocumentReading reading = read(job, log);
    // What the answer makes the server hold, against the upload as it came (compressed); a
    // reading past it is refused here, in the worker, before a byte of it is sent.
    const std::uint64_t uploaded = pool::InputSize(job.path);
    std::uint64_t passed = 0;
    // Each passed part counts its two texts and a flat 64 bytes; a name of 20 and a reason of 30
    // make 114.
    for (const auto& p : reading.passed) passed += p.Name.size() + p.Reason.size() + 64;
    CheckHeld(HeldBytes(reading.souls) + HeldBytes(reading.images) + passed, uploaded);
    EncodeSouls(out, reading.souls);
    EncodePlannedImages(out, reading.images);
    out.u64(reading.passed.size());
    for (const auto& p : reading.passed) out.str(p.Name).str(p.Reason);
  });
}

// The server's own check of the decoded answer, made before any image is stored.
void CheckReading(const std::vector<dto::Soul>& souls, const std::vector<PlannedImage>& plan,
                  std::uint64_t uploadedBytes) {
  if (souls.size() > domain::DocumentBounds::kTables)
    domain::RefuseDocument(domain::ErrDocumentTooManyTables, std::to_string(souls.size()) + " records");
  for (const auto& s : souls)
    for (const auto& op : s.Ops)
      if (op.size() != 2) throw domain::Failure("parse: a reading answered an option row that is no key and body");
  CheckHeld(HeldBytes(souls) + HeldBytes(plan), uploadedBytes);
}

domain::SoulDocument ReadArchiveDocument(const Context& ctx, std::string_view kind, const std::string& path,
                                         const std::string& storageRoot, const std::string& mediaDir,
                                         std::string_view scanTag, const ImageStepTags& tags) {
  struct stat st {};
  // An upload whose size cannot be read counts as 0 bytes, which gives CheckHeld the bound of an
  // empty upload.
  const std::uint64_t uploaded = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string answer =
      pool::RunDocumentJob(ctx, kind, pool::Encoder().str(path).str(mediaDir).bytes(), path,
                          uploaded);
  pool::Decoder in(answer);
  OpenJobAnswer(in, scanTag);
  domain::SoulDocument out;
  out.souls = DecodeSouls(in);
  const std::vector<PlannedImage> plan = DecodePlannedImages(in);
  out.passed.resize(in.count(2 * 8));
  for (auto& p : out.passed) {
    // named by the worker: bounded texts for the answer
    p.Name = in.str().substr(0, 512);
    p.Reason = in.str().substr(0, 512);
  }
  CheckReading(out.souls, plan, uploaded);
  // Owns the copied images until Release: if storing throws midway, its destructor removes those
  // already added. After Release the caller answers for the files.
  StoredFiles images(storageRoot);
  StorePlannedImages(ctx, path, storageRoot, mediaDir, plan, tags, images);
  out.images = images.Release();
  return out;
}

}  // namespace cbt::reader::jobs
