#pragma once
// What the three archive readers of the question import share. A reading runs in a parse worker
// (reader/pool/parse.hpp) and writes nothing: it opens the uploaded archive read-only under size and
// entry caps, reads its parts, and plans each image it keeps as an archive entry to copy under a
// fresh ULID name in the bank's media folder. The server copies the planned images once the
// reading succeeded, into a list of stored files that removes them again unless the import
// commits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "helper/backup_archive.hpp"
#include "util/context.hpp"
#include "util/picture_kind.hpp"

namespace cbt::reader::jobs {

// Caps of an uploaded document: entries of the archive, bytes of one entry and of all entries read.
helper::ArchiveLimits DocumentArchiveLimits();
// Caps of a single-bank archive: a bank's media folder is filled by many documents and by the
// media library, so a document's caps scaled to that.
helper::ArchiveLimits BankArchiveLimits();

// The extension of an entry name: from its last "." on, provided no "/" follows; "" otherwise.
std::string_view EntryExtension(std::string_view name);
// ".svg", ".png", ".jpg", ".jpeg" and, when `gif`, ".gif"; compared without case (".PNG" is one,
// as cameras and some writers name their pictures).
bool IsImageExtension(std::string_view ext, bool gif = true);
// The extension with ASCII letters in lower case: the extension a stored image is named with.
std::string LowerExtension(std::string_view ext);
// The extensions a question picture is stored under: those of IsImageExtension and ".webp" and
// ".avif", in lower case.
bool IsStoredPictureExtension(std::string_view ext);
// The archivers' own entries, never a sender's file: a Mac's resource forks ("__MACOSX…") and the
// folder views' caches (".DS_Store", "Thumbs.db", "desktop.ini").
bool IsArchiverEntry(std::string_view name);

// The log tags of the four steps of storing one image.
struct ImageStepTags {
  std::string_view folder, file, entry, copy;
};

// An image a reading keeps: the archive entry (by index, and its name as a check) and the storage
// path it is copied to, "<media folder>/<ULID><ext in lower case>". An image the reading made
// itself (a picture cropped as the document shows it, a metafile drawn as SVG) carries its bytes
// instead, and names the entry it was made from.
struct PlannedImage {
  std::uint64_t index = 0;
  std::string entry;
  std::string storagePath;
  bool made = false;
  std::string bytes;  // when made
};

// A picture a document gave for a question, judged by the kind its first bytes show (by its name's
// extension when they show none): stored as it came, without its metadata, when browsers show it
// and the bare copy (reader/pictures/bare_copy.hpp) reads its format (JPEG, PNG, GIF, and WebP and
// AVIF as far as the bare copy reads them; an SVG by its name, checked when it is stored); named
// otherwise, with why (a HEIC or TIFF picture, which browsers do not show).
struct QuestionPicture {
  bool picture = false;   // the bytes or the name show a picture at all
  std::string ext;        // stored under this extension (IsStoredPictureExtension); "" when not stored
  std::string notStored;  // why not: "a HEIC picture, which browsers do not show: save it as JPEG or PNG"
};
// `head`: at least the first 32 bytes (the whole file when shorter); `name`: the entry's name, ""
// for a picture without one (a download).
QuestionPicture JudgeQuestionPicture(std::string_view head, std::string_view name);
// "a HEIC picture", "an AVIF picture": a picture kind as a reason names it.
std::string PictureKindText(std::string_view kindName);

// What the images a reading makes may weigh together: the bytes of the upload four times over,
// and 16 MiB, never more than 128 MiB. A reading that would make more is refused by name.
std::uint64_t MadeImagesBound(std::uint64_t uploadBytes);
inline const domain::DomainError ErrDocumentImagesTooLarge{
    "ErrDocumentImagesTooLarge", "the document makes more picture bytes than its size allows"};
// An SVG picture a reading would store whose bytes the server's own check does not accept.
inline const domain::DomainError ErrDocumentPictureUnsafe{
    "ErrDocumentPictureUnsafe", "the document holds an SVG picture that could not be stored as a safe picture"};

// Files stored by one operation (a reading's images, a restore's files). They are removed when
// the list is destroyed, unless the operation handed them out with Release() first.
class StoredFiles {
 public:
  explicit StoredFiles(std::string storageRoot) : root_(std::move(storageRoot)) {}
  StoredFiles(const StoredFiles&) = delete;
  StoredFiles& operator=(const StoredFiles&) = delete;
  ~StoredFiles();
  void Add(std::string storagePath) { paths_.push_back(std::move(storagePath)); }
  const std::vector<std::string>& Paths() const { return paths_; }
  std::vector<std::string> Release();

 private:
  std::string root_;
  std::vector<std::string> paths_;
};

// Removes stored files (storage paths below `storageRoot`) without following links, and their
// folders once empty; files that are already gone are no error.
void RemoveStoredFiles(const std::string& storageRoot, const std::vector<std::string>& storagePaths);

// An uploaded document archive, opened read-only, as a reading in a worker sees it.
class DocumentArchive {
 public:
  explicit DocumentArchive(const std::string& path);

  const std::vector<helper::ArchiveReader::Entry>& Entries() const { return reader_.entries(); }
  // Every entry's name, in archive order: what the server logs as scanned.
  std::vector<std::string> Names() const;
  // Regular file entries only: folders and links are never read or stored.
  static bool IsFile(const helper::ArchiveReader::Entry& e) { return !e.is_dir && !e.is_symlink; }

  // The entry's bytes, whole (within the caps); `inspect` sees each piece as it is decompressed
  // and may stop the reading by throwing. Throws domain::Failure.
  std::string Read(const helper::ArchiveReader::Entry& entry) { return reader_.Read(entry); }
  std::string Read(const helper::ArchiveReader::Entry& entry, const std::function<void(std::string_view)>& inspect) {
    return reader_.Read(entry, inspect);
  }

  // The entry's first bytes (32 at most): enough to tell its picture kind, without reading it whole.
  std::string Head(const helper::ArchiveReader::Entry& entry);
  // The picture kind of an entry: by its first bytes, else by its name's extension.
  std::optional<util::PictureKind> PictureKindOf(const helper::ArchiveReader::Entry& entry);

  // Plans the entry as an image to store, "<mediaDir>/<ULID><ext in lower case>", in `plan`;
  // returns that storage path.
  static std::string PlanImage(const helper::ArchiveReader::Entry& entry, std::string_view ext, const std::string& mediaDir,
                               std::vector<PlannedImage>& plan);
  // Plans bytes the reading made from the entry as an image to store, with the extension `ext`;
  // returns that storage path.
  static std::string PlanMadeImage(const helper::ArchiveReader::Entry& from, std::string bytes, std::string_view ext,
                                   const std::string& mediaDir, std::vector<PlannedImage>& plan);

 private:
  helper::ArchiveReader reader_;
};

// The server's half: copies the planned images of the archive at `path` below the storage root,
// in plan order, into `images`, and writes the made ones from their bytes. Each must name a file
// entry of the archive by index and name and a fresh image name directly in `mediaDir`, and the
// made ones together stay within MadeImagesBound of the upload, no name may be that of a file
// already in the folder, and an SVG picture's bytes must pass the server's own check of SVG files;
// a plan that does not is refused whole before anything is written. A JPEG, PNG, TIFF or WebP
// copied from the archive is stored as its bare copy (reader/pictures/bare_copy.hpp: its pixels as
// they are, its metadata gone, the plan made in a worker), and a raster picture the reading made
// is checked as one without metadata before it is written. A failed step is logged at ERROR with
// its tag and thrown (domain::Failure; a picture whose parts cannot be read or that holds metadata
// by its named refusal, naming the entry); what was copied before stays in `images`, which
// removes it.
void StorePlannedImages(const Context& ctx, const std::string& path, const std::string& storageRoot,
                        const std::string& mediaDir, const std::vector<PlannedImage>& plan, const ImageStepTags& tags,
                        StoredFiles& images);

}  // namespace cbt::reader::jobs
