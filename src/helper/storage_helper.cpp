/*
 * Writes backups and uploaded pictures below the configured storage folder and converts between
 * stored paths and asset URLs. Both backup kinds share write_archive, which stores the payload as
 * a file of its own, then zips it together with the stored files that the caller's callback
 * collects. Pictures are decoded into a temporary file and renamed once accepted. The free
 * functions at the end remove stored files and empty folders and ignore failures, so they can
 * serve in destructors.
 */
#include "helper/storage_helper.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "helper/backup_archive.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/image.hpp"
#include "util/storage_path.hpp"

namespace cbt::helper {
namespace {

// Log IDs of one archive writer's steps.
struct StepIds {
  const char* folder;
  const char* create;
  const char* write;
  const char* flush;
  const char* archive;
  const char* payload_entry;
  const char* payload_copy;
  const char* walk;
  const char* file_entry;
  const char* file_open;
  const char* file_copy;
};

constexpr StepIds kMasterIds{"1732917247", "1732917267", "1732917267", "1732917284", "1732917327", "1732917340",
                             "1732917353", "1732917480", "1732917608", "1732917627", "1732917649"};
constexpr StepIds kBankIds{"1732916870", "1732916883", "1732916897", "1732916913", "1732916944", "1732916966",
                           "1732916983", "1732916484", "1732917006", "1732917031", "1732917063"};

// Call it only from inside a catch block: the bare throw passes on the exception being handled,
// with its own type, and would end the program if there were none.
[[noreturn]] void fail(const char* id, const std::exception& e) {
  hai::Log(hai::Level::Error, e.what(), {{"ID", id}});
  throw;
}

// Runs one step; a failure is logged with the step's ID and passed on unchanged.
template <class F>
auto step(const char* id, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    fail(id, e);
  }
}

// `entry` is the name inside the zip, `fs_path` the file on disk that supplies the bytes.
struct ArchiveFile {
  std::string entry;
  std::string fs_path;
};

class StorageHelperImpl final : public domain::StorageHelper {
 public:
  explicit StorageHelperImpl(const config::Config& cfg) : cfg_(cfg) {}

  // The path is appended as given, neither cleaned nor escaped: "a/b.png" becomes the asset URL
  // followed by "/wormhole/a/b.png".
  std::string GetAssetURL(std::string_view path) const override {
    std::string url = cfg_.Server.ServerAssetURL;
    url += "/wormhole/";
    url += path;
    return url;
  }

  // Undoes GetAssetURL anywhere in a longer text: each full prefix is cut out and the rest is
  // kept, so an image address inside HTML becomes its bare stored path. The needle is never empty,
  // as it holds at least "/wormhole/", so the search moves on after every hit.
  std::string ReverseAssetPath(std::string_view text) const override {
    const std::string needle = cfg_.Server.ServerAssetURL + "/wormhole/";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(needle, pos);
      if (hit == std::string_view::npos) break;
      out += text.substr(pos, hit - pos);
      pos = hit + needle.size();
    }
    out += text.substr(pos);
    return out;
  }

  std::string StoreBackup(const Context& ctx, std::string_view target, std::string_view payload) override {
    const std::string root = util::CleanPath(cfg_.Storage.Path);
    // Made absolute so that a relative setting still yields the folder's own name, which begins
    // every entry: with "/srv/data", the file "a/b.png" is stored as "/data/a/b.png".
    std::string abs = util::CleanPath(std::filesystem::absolute(root).string());
    std::string own_name = abs.substr(abs.rfind('/') + 1);
    return write_archive(ctx, target, "data-master-" + util::NewULID() + ".qorv", payload, kMasterIds, [&] {
      std::vector<ArchiveFile> files;
      for (auto& f : CollectStoredFiles(root, kMasterIds.walk))
        files.push_back({"/" + own_name + "/" + f.rel, std::move(f.full_path)});
      return files;
    });
  }

  std::string StoreBanksoalBackup(const Context& ctx, std::string_view target, std::string_view kode,
                                  std::string_view payload, const std::vector<std::string>& folders) override {
    // A folder named twice is walked once, in first-seen order; otherwise its files would enter
    // the zip twice under equal names.
    std::vector<std::string> distinct;
    for (const auto& f : folders)
      if (std::find(distinct.begin(), distinct.end(), f) == distinct.end()) distinct.push_back(f);
    for (const auto& f : distinct) hai::Log(hai::Level::Info, "Directory scan backup: " + f, {{"ID", "1733907263"}});
    const std::string root = util::CleanPath(cfg_.Storage.Path);
    std::string name = SafeFileElement(kode) + "-banksoal-" + util::NewULID() + ".qorv";
    return write_archive(ctx, target, name, payload, kBankIds, [&] {
      std::vector<ArchiveFile> files;
      for (const auto& folder : distinct) {
        // Folder names come from stored records: one that would lead outside is not read.
        auto safe = util::SafeRelativePath(folder);
        // A folder that is refused, missing or no folder is logged and skipped, so one bad record
        // does not stop the backup of the others.
        if (!safe) {
          hai::Log(hai::Level::Info, util::PathOutside(folder).what(), {{"ID", kBankIds.walk}});
          continue;
        }
        std::string dir = root + "/" + *safe;
        struct stat st {};
        // lstat does not follow a link in the last segment, so a folder replaced by a symbolic
        // link fails the S_ISDIR test below and is skipped.
        if (::lstat(dir.c_str(), &st) != 0) {
          hai::Log(hai::Level::Info, util::ErrnoText(dir, errno), {{"ID", kBankIds.walk}});
          continue;
        }
        if (!S_ISDIR(st.st_mode)) {
          hai::Log(hai::Level::Info, dir + ": not a folder", {{"ID", kBankIds.walk}});
          continue;
        }
        for (auto& f : CollectStoredFiles(dir, kBankIds.walk)) {
          hai::Log(hai::Level::Info, f.full_path, {{"ID", "1732916351"}});
          // Entries are relative to the storage root and leave out its own name, unlike those of
          // the master backup.
          files.push_back({"/" + *safe + "/" + f.rel, std::move(f.full_path)});
        }
      }
      return files;
    });
  }

  std::string StoreBase64Image(const Context& ctx, std::string_view target, const domain::DataURLText& data,
                               const std::function<void(std::uint64_t)>& written) override {
    auto folder = util::SafeRelativePath(target, true);
    if (!folder) throw util::PathOutside(target);
    // The worker writes into a file made for its job alone; the server copies what it wrote, held to
    // the job's bounds, into a temporary file of the folder that no worker ever held, and renames
    // it into place once checked. A folder missing is made for it, and removed again when the
    // picture is refused, so that a refusal leaves no folder either.
    bool made = false;
    std::optional<util::ConfinedDir> dir;
    try {
      // Opened without creating first, to learn whether the folder was there before: only one made
      // by this call may be removed again.
      dir.emplace(util::ConfinedDir::Open(cfg_.Storage.Path, *folder, false));
    } catch (const util::PathOutside&) {
      // Handled ahead of the general failure, so a path that leads outside is never answered by
      // creating a folder.
      throw;
    } catch (const domain::Failure&) {
      dir.emplace(util::ConfinedDir::Open(cfg_.Storage.Path, *folder, true));
      made = true;
    }
    // Declared before `file`, so when an exception unwinds, the temporary file's object is
    // destroyed first and the folder is tried afterwards; a folder that still holds something
    // stays.
    struct Unmake {
      const std::string& root;
      const std::string& folder;
      bool armed;
      ~Unmake() {
        if (armed) RemoveEmptyFolder(root, folder);
      }
    } unmake{cfg_.Storage.Path, *folder, made};
    const std::string uuid = util::NewUUID();
    std::optional<util::AtomicFile> file;
    // The extension is provisional: the real one is known only after decoding, and CommitAs then
    // gives the final name.
    file.emplace(*dir, uuid + ".png");
    const std::string extension =
        reader::pictures::DecodeDataURLInto(ctx, data.text, data.json_escaped, file->fd(), {}, written);
    // Checked before the commit, so a request that ran out of time puts no picture in place.
    if (ctx.expired()) throw domain::DeadlineExceeded();
    const std::string name = uuid + "." + extension;
    file->CommitAs(name);
    unmake.armed = false;
    return folder->empty() ? name : *folder + "/" + name;
  }

 private:
  // Steps run in a fixed order: folder, payload file, zip, payload entry, collected files, close.
  // `collect` is called only once the payload is in the zip, and an exception at any point ends
  // the rest. The path returned is relative to the storage root and names the zip, not the payload
  // file.
  template <class Collect>
  std::string write_archive(const Context& ctx, std::string_view target, const std::string& side_name,
                            std::string_view payload, const StepIds& ids, Collect&& collect) {
    auto folder = step(ids.folder, [&] {
      auto safe = util::SafeRelativePath(target, true);
      if (!safe) throw util::PathOutside(target);
      return *safe;
    });
    auto dir = step(ids.folder, [&] { return util::ConfinedDir::Open(cfg_.Storage.Path, folder, true); });
    {
      std::optional<util::AtomicFile> side;
      step(ids.create, [&] { side.emplace(dir, side_name); });
      step(ids.write, [&] { side->Write(payload); });
      step(ids.flush, [&] { side->Commit(); });
    }
    const std::string zip_name = side_name + ".zip";
    std::optional<ArchiveWriter> zip;
    step(ids.archive, [&] { zip.emplace(dir.path() + "/" + zip_name); });
    step(ids.payload_entry, [&] { zip->AddBuffer(kPayloadEntry, payload); });
    for (const auto& f : collect()) {
      // Not wrapped in step(), because one call needs two log IDs: a file that cannot be opened is
      // told apart from other failures. The narrower type has to be caught first.
      try {
        zip->AddFile(f.entry, f.fs_path);
      } catch (const ArchiveOpenError& e) {
        fail(ids.file_open, e);
      } catch (const std::exception& e) {
        fail(ids.file_entry, e);
      }
    }
    step(ids.file_copy, [&] { zip->Close(ctx); });
    return folder.empty() ? zip_name : folder + "/" + zip_name;
  }

  // Held by reference, so the configuration must outlive the helper.
  const config::Config& cfg_;
};

}  // namespace

// Makes a code usable as part of one file name: separators and control bytes each become "_", so
// "A/B" gives "A_B". Different codes can therefore give equal results, and the caller adds a ULID
// to keep names apart.
std::string SafeFileElement(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  // Counted in bytes. The bank backup adds "-banksoal-", a 26-character ULID, ".qorv" and ".zip",
  // 45 bytes in all, so the longest name is 165, below the usual limit of 255.
  constexpr std::size_t kMax = 120;
  if (out.size() > kMax) {
    std::size_t cut = kMax;
    // Do not cut a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // If a two-byte character starts at 119, byte 120 is its continuation, so the cut moves back
    // to 119 and the whole character goes.
    out.resize(cut);
  }
  return out;
}

std::shared_ptr<domain::StorageHelper> NewStorageHelper(const config::Config& cfg) {
  return std::make_shared<StorageHelperImpl>(cfg);
}

UploadedFiles::~UploadedFiles() { Remove(); }

// Clearing the list makes a second call, such as the destructor's, do nothing.
void UploadedFiles::Remove() {
  for (const auto& p : paths_) RemoveStoredFile(root_, p);
  paths_.clear();
}

// Opens the parent and removes the last segment relative to it: for "a/b/c" the parent is "a/b"
// and the name "c". An empty path is refused, so the storage root itself is never removed.
void RemoveEmptyFolder(const std::string& storageRoot, std::string_view folder) {
  auto rel = util::SafeRelativePath(folder);
  if (!rel || rel->empty()) return;
  const auto slash = rel->rfind('/');
  try {
    auto parent = util::ConfinedDir::Open(storageRoot, slash == std::string::npos ? "" : rel->substr(0, slash), false);
    // Refused while another upload's file lies in it: it is then that upload's.
    ::unlinkat(parent.fd(), (slash == std::string::npos ? *rel : rel->substr(slash + 1)).c_str(), AT_REMOVEDIR);
  } catch (const std::exception&) {
  }
}

// Works like RemoveEmptyFolder, but flag 0 makes unlinkat refuse folders. Its result is ignored,
// so a file already gone is no error.
void RemoveStoredFile(const std::string& storageRoot, std::string_view storagePath) {
  auto rel = util::SafeRelativePath(storagePath);
  if (!rel || rel->empty()) return;
  const auto slash = rel->rfind('/');
  try {
    auto dir = util::ConfinedDir::Open(storageRoot, slash == std::string::npos ? "" : rel->substr(0, slash), false);
    ::unlinkat(dir.fd(), (slash == std::string::npos ? *rel : rel->substr(slash + 1)).c_str(), 0);
  } catch (const std::exception&) {
    // the folder is gone or leads outside: nothing of ours to remove there
  }
}

}  // namespace cbt::helper
