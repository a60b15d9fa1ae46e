#include "reader/jobs/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "collection/alpha/safe_html.hpp"
#include "domain/document_bounds.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/written_picture.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "reader/pool/parse.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/storage_path.hpp"

namespace cbt::reader::jobs {
namespace {

// "<ULID><ext>": 26 characters of Crockford's base 32, then an image extension in lower case.
bool freshImageName(std::string_view name) {
  constexpr std::size_t kUlid = 26;
  if (name.size() <= kUlid) return false;
  for (std::size_t i = 0; i < kUlid; ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  const std::string_view ext = name.substr(kUlid);
  return IsStoredPictureExtension(ext) && LowerExtension(ext) == ext;
}

}  // namespace

helper::ArchiveLimits DocumentArchiveLimits() {
  helper::ArchiveLimits l;
  l.max_entries = 20000;
  l.max_payload_bytes = 128ULL << 20;  // the document part or page, read whole
  l.max_entry_bytes = 64ULL << 20;     // one image
  l.max_total_bytes = 2ULL << 30;      // everything one reading unpacks
  return l;
}

helper::ArchiveLimits BankArchiveLimits() {
  constexpr std::uint64_t kDocumentsPerBank = 8;
  helper::ArchiveLimits l = DocumentArchiveLimits();  // the payload: one bank's records, like one document part
  l.max_entries *= kDocumentsPerBank;
  l.max_total_bytes *= kDocumentsPerBank;
  l.max_entry_bytes = 512ULL << 20;  // one file as large as the media library takes (audio, video)
  return l;
}

std::string_view EntryExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string LowerExtension(std::string_view ext) {
  std::string out(ext);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsArchiverEntry(std::string_view name) {
  if (name.rfind("__MACOSX", 0) == 0) return true;
  const auto base = name.substr(name.rfind('/') + 1);
  return base == ".DS_Store" || base == "Thumbs.db" || base == "desktop.ini";
}

bool IsImageExtension(std::string_view ext, bool gif) {
  const std::string e = LowerExtension(ext);
  return e == ".svg" || e == ".png" || e == ".jpg" || e == ".jpeg" || (gif && e == ".gif");
}

bool IsStoredPictureExtension(std::string_view ext) {
  const std::string e = LowerExtension(ext);
  return IsImageExtension(e) || e == ".webp" || e == ".avif";
}

std::string PictureKindText(std::string_view kindName) {
  const bool vowel = !kindName.empty() && std::string_view("AEIOU").find(kindName.front()) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(kindName) + " picture";
}

QuestionPicture JudgeQuestionPicture(std::string_view head, std::string_view name) {
  const std::string nameExt = LowerExtension(EntryExtension(name));
  QuestionPicture out;
  auto kind = util::SniffPictureKind(head.substr(0, 32));
  if (!kind) {
    // An SVG is markup, no picture kind of its bytes; a JPEG or PNG too broken to show its kind
    // is stored as it came, by its name, as the file server serves it.
    if (IsImageExtension(nameExt)) {
      out.picture = true;
      out.ext = nameExt;
      return out;
    }
    kind = util::PictureKindByName(name);
    if (!kind) return out;
  }
  out.picture = true;
  const std::string_view k = kind->name;
  const std::string what = PictureKindText(k);
  if (k == "JPEG" || k == "PNG" || k == "GIF") {
    // the name's own extension where it is one of a picture's (".jpeg" stays), else its kind's
    const char* own = k == "JPEG" ? ".jpg" : k == "PNG" ? ".png" : ".gif";
    out.ext = IsImageExtension(nameExt) && nameExt != ".svg" ? nameExt : own;
  } else if (k == "WebP" || k == "AVIF") {
    // browsers show them; stored only where the bare copy reads their bytes, so that what tells
    // where they were taken never stays
    if (pictures::SniffPictureFormat(head.substr(0, 32)) != pictures::PictureFormat::None)
      out.ext = k == "WebP" ? ".webp" : ".avif";
    else
      out.notStored = what + ", which cannot be stored without what tells where it was taken: save it as JPEG or PNG";
  } else if (k == "HEIC" || k == "HEIF" || k == "TIFF") {
    out.notStored = what + ", which browsers do not show: save it as JPEG or PNG";
  } else {
    out.notStored = what + ", which is not stored as a question picture: save it as JPEG or PNG";
  }
  return out;
}

void RemoveStoredFiles(const std::string& storageRoot, const std::vector<std::string>& storagePaths) {
  for (const auto& p : storagePaths) {
    auto rel = util::SafeRelativePath(p);
    if (!rel) continue;
    const auto slash = rel->rfind('/');
    try {
      auto dir = util::ConfinedDir::Open(storageRoot, slash == std::string::npos ? "" : rel->substr(0, slash), false);
      ::unlinkat(dir.fd(), (slash == std::string::npos ? *rel : rel->substr(slash + 1)).c_str(), 0);
      // a folder left empty goes too (it fails harmlessly while other files are in it)
      if (slash != std::string::npos) ::rmdir((storageRoot + "/" + rel->substr(0, slash)).c_str());
    } catch (const std::exception&) {
      // the folder is gone or leads outside: nothing of ours to remove there
    }
  }
}

StoredFiles::~StoredFiles() { RemoveStoredFiles(root_, paths_); }

std::vector<std::string> StoredFiles::Release() {
  std::vector<std::string> out;
  out.swap(paths_);
  return out;
}

DocumentArchive::DocumentArchive(const std::string& path) : reader_(path, DocumentArchiveLimits()) {}

std::vector<std::string> DocumentArchive::Names() const {
  std::vector<std::string> out;
  out.reserve(reader_.entries().size());
  for (const auto& e : reader_.entries()) out.push_back(e.name);
  return out;
}

std::string DocumentArchive::Head(const helper::ArchiveReader::Entry& entry) {
  constexpr std::size_t kHead = 32;
  struct Enough {};
  std::string head;
  try {
    reader_.Read(entry, [&](std::string_view piece) {
      head.append(piece.substr(0, kHead - std::min(head.size(), kHead)));
      if (head.size() >= kHead) throw Enough{};
    });
  } catch (const Enough&) {
  }
  return head;
}

std::optional<util::PictureKind> DocumentArchive::PictureKindOf(const helper::ArchiveReader::Entry& entry) {
  if (auto kind = util::SniffPictureKind(Head(entry))) return kind;
  return util::PictureKindByName(entry.name);
}

std::string DocumentArchive::PlanImage(const helper::ArchiveReader::Entry& entry, std::string_view ext,
                                       const std::string& mediaDir, std::vector<PlannedImage>& plan) {
  // the stored name's extension in lower case, as the file server knows the types by
  std::string target = mediaDir + "/" + util::NewULID() + LowerExtension(ext);
  plan.push_back({entry.index, entry.name, target});
  return target;
}

std::uint64_t MadeImagesBound(std::uint64_t uploadBytes) {
  constexpr std::uint64_t kFloor = 16ULL << 20, kCeiling = 128ULL << 20;
  return uploadBytes > kCeiling / 4 ? kCeiling : std::min(kCeiling, uploadBytes * 4 + kFloor);
}

std::string DocumentArchive::PlanMadeImage(const helper::ArchiveReader::Entry& from, std::string bytes, std::string_view ext,
                                           const std::string& mediaDir, std::vector<PlannedImage>& plan) {
  std::string target = mediaDir + "/" + util::NewULID() + LowerExtension(ext);
  plan.push_back({from.index, from.name, target, true, std::move(bytes)});
  return target;
}

void StorePlannedImages(const Context& ctx, const std::string& path, const std::string& storageRoot,
                        const std::string& mediaDir, const std::vector<PlannedImage>& plan, const ImageStepTags& tags,
                        StoredFiles& images) {
  if (plan.empty()) return;
  helper::ArchiveReader archive(path, DocumentArchiveLimits());
  const auto& entries = archive.entries();
  // The plan comes from a worker: every image is checked before the first one is written.
  std::unordered_set<std::string_view> targets;
  std::uint64_t made = 0;
  for (const auto& img : plan) made += img.made ? img.bytes.size() : 0;
  struct stat upload {};
  const std::uint64_t uploadBytes = ::stat(path.c_str(), &upload) == 0 ? static_cast<std::uint64_t>(upload.st_size) : 0;
  if (made > MadeImagesBound(uploadBytes))
    domain::RefuseDocument(ErrDocumentImagesTooLarge, std::to_string(made) + " bytes of pictures from " +
                                                          std::to_string(uploadBytes) + " bytes uploaded");
  // The folder as it stands: a planned name of a file already in it would replace that file (a
  // picture of another question, of the media library).
  std::optional<util::ConfinedDir> folder;
  try {
    folder.emplace(util::ConfinedDir::Open(storageRoot, mediaDir, false));
  } catch (const std::exception&) {
    // not made yet: nothing in it to replace
  }
  for (const auto& img : plan) {
    const bool known = img.index < entries.size() && entries[img.index].name == img.entry &&
                       DocumentArchive::IsFile(entries[img.index]);
    const std::string_view target = img.storagePath;
    const bool fresh = target.size() > mediaDir.size() + 1 && target.starts_with(mediaDir) &&
                       target[mediaDir.size()] == '/' && freshImageName(target.substr(mediaDir.size() + 1)) &&
                       targets.insert(target).second;
    if (!known || !fresh) throw domain::Failure("the reading planned an image the archive does not give: " + img.entry);
    struct stat st {};
    const std::string name(target.substr(mediaDir.size() + 1));
    if (folder && ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      throw domain::Failure("the reading planned an image under the name of a file in the folder: " + name);
    // A picture in SVG is served as a document of its own: it is stored only when the server's
    // own check accepts its bytes, whatever the reading said of them.
    if (LowerExtension(EntryExtension(target)) == ".svg") {
      const std::string bytes = img.made ? std::string() : archive.Read(entries[img.index]);
      if (auto why = collection::alpha::html::OutsideSafeSvgFile(img.made ? img.bytes : bytes))
        domain::RefuseDocument(ErrDocumentPictureUnsafe, img.entry + ": " + *why);
    }
  }
  // A picture that cannot be stored without its metadata is refused by name, with its entry.
  auto refused = [&](const PlannedImage& img, std::string_view tag, const std::exception& e) {
    const std::string text = "the picture " + img.entry + " could not be stored: " + e.what();
    hai::Error(Context(), tag, text);
    if (const auto* named = dynamic_cast<const domain::DomainError*>(&e)) throw domain::DomainError(named->name(), text);
    throw domain::Failure(text);
  };
  for (const auto& img : plan) {
    if (img.made) {
      const auto slash = img.storagePath.rfind('/');
      if (const auto format = pictures::SniffPictureFormat(std::string_view(img.bytes).substr(0, 32));
          format != pictures::PictureFormat::None) {
        try {
          // a picture the reading cut to its crop: the size of a picture it may read, its bytes
          // what that size can take, and nothing beside the picture
          if (format == pictures::PictureFormat::Png)
            pictures::CheckWrittenPng(img.bytes, pictures::PictureBounds{});
          else if (format == pictures::PictureFormat::Jpeg)
            pictures::CheckWrittenJpeg(img.bytes, pictures::kDefaultMaxImagePixels);
          else
            throw pictures::PictureWrittenWrong(std::string("a ") + pictures::PictureFormatName(format) + " picture");
          pictures::CheckBarePicture(img.bytes, format);
        } catch (const domain::DomainError& e) {
          refused(img, tags.copy, e);
        }
      } else if (LowerExtension(EntryExtension(img.storagePath)) != ".svg") {
        // bytes of no picture the server reads (an SVG was checked above): nothing it can tell
        // is bare, so nothing it keeps on the reading's word
        refused(img, tags.copy, pictures::PictureWrittenWrong("no picture the server reads"));
      }
      try {
        const auto dir = util::ConfinedDir::Open(storageRoot, img.storagePath.substr(0, slash), true);
        util::AtomicFile file(dir, img.storagePath.substr(slash + 1));
        file.Write(img.bytes);
        file.Commit();
      } catch (const std::exception& e) {
        hai::Error(Context(), tags.file, e.what());
        throw domain::Failure(e.what());
      }
      images.Add(img.storagePath);
      continue;
    }
    auto r = archive.ExtractTo(entries[img.index], storageRoot, img.storagePath);
    using O = helper::ArchiveReader::Outcome;
    if (r.outcome == O::Written) {
      images.Add(r.storage_path);
      try {
        pictures::BareStoredPicture(ctx, storageRoot, r.storage_path);
      } catch (const pool::Busy&) {
        throw;
      } catch (const domain::DeadlineExceeded&) {
        throw;
      } catch (const std::exception& e) {
        refused(img, tags.copy, e);
      }
      continue;
    }
    std::string_view tag = tags.copy;
    switch (r.outcome) {
      case O::Skipped:
      case O::FolderFailed: tag = tags.folder; break;
      case O::FileFailed: tag = tags.file; break;
      case O::EntryFailed: tag = tags.entry; break;
      default: break;
    }
    hai::Error(Context(), tag, r.error);
    throw domain::Failure(r.error);
  }
}

}  // namespace cbt::reader::jobs
