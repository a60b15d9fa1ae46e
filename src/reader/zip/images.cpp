#include "reader/zip/images.hpp"

#include <charconv>
#include <map>

#include "domain/document_bounds.hpp"
#include "reader/jobs/document_job.hpp"
#include "util/strings.hpp"

namespace cbt::reader::zip {
namespace {

constexpr jobs::ImageStepTags kTags{"[ID:1725973106]", "[ID:1725973111]", "[ID:1725973115]", "[ID:1725973119]"};

// The option count of a file name; a count that is no decimal number, or below 1, gives none,
// and the letters end at "Z".
std::size_t optionCount(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 0;
  return n > 26 ? 26 : static_cast<std::size_t>(n);
}

constexpr const char* kNotNamed =
    "not named <number>_<answer>_<options> (as 07_C_4.png), so it makes no question: rename it and send the zip "
    "again";

// One reading of one archive, in a parse worker: images are planned, not stored. A picture that
// makes no question (by its extension or its bytes: HEIC, WebP, GIF…, or one misnamed) is named
// with the reason; other entries (folders, texts, the archivers' own) are passed over unnamed.
jobs::DocumentReading readArchive(const jobs::ArchiveJob& job, jobs::ReadingLog& log) {
  jobs::DocumentArchive archive(job.path);
  log.scanned = archive.Names();
  jobs::DocumentReading out;
  std::map<std::string, dto::Soul> byKey;  // byte order of the keys: "1" < "10" < "2"
  for (const auto& e : archive.Entries()) {
    if (!jobs::DocumentArchive::IsFile(e) || jobs::IsArchiverEntry(e.name)) continue;
    // A camera names its pictures "3_D_4.JPG": the extension counts without case and is stored
    // in lower case.
    const std::string ext = util::LowerAscii(jobs::EntryExtension(e.name));
    if (!jobs::IsImageExtension(ext, false)) {
      if (auto kind = archive.PictureKindOf(e)) {
        const std::string what = jobs::PictureKindText(kind->name);
        // a JPEG or PNG without the extension of its kind, or a picture of a kind not read
        out.passed.push_back({e.name, kind->name == "JPEG" || kind->name == "PNG"
                                          ? what + " without the extension .png, .jpg or .jpeg, so it makes no "
                                                   "question: rename it and send the zip again"
                                          : what + ", which makes no question: send the question images as PNG, "
                                                   "JPEG or SVG named <number>_<answer>_<options>"});
      }
      continue;
    }
    std::string_view file = e.name;
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    file.remove_suffix(ext.size());
    auto parts = util::Split(file, '_');
    if (parts.size() != 3) {
      out.passed.push_back({e.name, kNotNamed});
      continue;
    }

    if (out.images.size() >= domain::DocumentBounds::kQuestions)
      domain::RefuseDocument(domain::ErrDocumentTooManyQuestions,
                             "more than " + std::to_string(domain::DocumentBounds::kQuestions) + " question images");
    const std::string stored = jobs::DocumentArchive::PlanImage(e, ext, job.mediaDir, out.images);
    dto::Soul s;
    s.Ts = "PGC";
    s.Qs = "{{.BaseURL}}/wormhole/" + stored;
    s.Kj = parts[1];
    for (std::size_t i = 0, n = optionCount(parts[2]); i < n; ++i) {
      std::string letter(1, static_cast<char>('A' + i));
      s.Ops.push_back({letter, letter});
    }
    byKey.insert_or_assign(parts[0], std::move(s));
  }
  for (auto& [key, soul] : byKey) out.souls.push_back(std::move(soul));
  return out;
}

class zipProcessingHelper final : public domain::ZIPProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    return jobs::ReadArchiveDocument(ctx, jobs::kImageZipJob, path, storageRoot, mediaDir, "[ID:1725973067]", kTags);
  }
};

}  // namespace

std::shared_ptr<domain::ZIPProcessingHelper> NewZipProcessingHelper() {
  return std::make_shared<zipProcessingHelper>();
}

std::string ReadImageZipJob(std::string_view input) { return jobs::AnswerArchiveJob(input, readArchive); }

}  // namespace cbt::reader::zip
