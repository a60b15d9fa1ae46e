#include "reader/pictures/picture_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "reader/jobs/registry.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/written_picture.hpp"
#include "util/json.hpp"
#include "util/storage_path.hpp"

namespace cbt::reader::pictures {
namespace {

void put_bounds(pool::Encoder& out, const pictures::PictureBounds& b) {
  out.u64(b.max_pixels).u64(b.max_samples).u64(b.max_whole_bytes).u64(b.max_scans).u64(static_cast<std::uint64_t>(b.threads));
}

pictures::PictureBounds get_bounds(pool::Decoder& in) {
  pictures::PictureBounds b;
  b.max_pixels = in.u64();
  b.max_samples = in.u64();
  b.max_whole_bytes = in.u64();
  b.max_scans = in.u64();
  b.threads = static_cast<int>(std::clamp<std::uint64_t>(in.u64(), 1, 16));
  return b;
}

// type, bounds, then the picture's bytes up to the end; answers the PNG alone, or writes it into
// the job's output descriptor when it was handed one.
std::string read_picture(std::string_view input) {
  pool::Decoder in(input);
  const std::uint64_t type = in.u64();
  if (type > 1) throw domain::Failure("image: unknown picture type");
  const pictures::PictureBounds bounds = get_bounds(in);
  return pictures::ImageToPNG(in.rest(), type == 0 ? pictures::ImageType::Png : pictures::ImageType::Jpeg, bounds,
                          pool::JobOutput());
}

// A JSON string's content as sent, read as the request binder reads the whole body's strings;
// text without an escape or a control character is its own content.
std::string_view json_string_content(std::string_view raw, std::string& storage) {
  const bool plain = raw.find('\\') == std::string_view::npos &&
                     std::none_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (plain) return raw;
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.append(1, '"').append(raw).append(1, '"');
  auto v = json::parse(quoted);
  if (!v || !v->is_string()) throw domain::ErrDataURLNotJSON;
  storage.assign(v->get_string().data(), v->get_string().size());
  return storage;
}

// escaped, bounds, then the data URL's text; the PNG into the job's descriptor, the extension back.
std::string read_data_url(std::string_view input) {
  pool::Decoder in(input);
  const bool escaped = in.boolean();
  const pictures::PictureBounds bounds = get_bounds(in);
  const int out = pool::JobOutput();
  if (out < 0) throw domain::Failure("image: no file to write the picture into");
  std::string storage;
  std::string_view text = in.rest();
  if (escaped) text = json_string_content(text, storage);
  pictures::DataURLPicture picture = pictures::ReadDataURL(text);
  storage = {};
  pictures::ImageToPNG(picture.bytes, picture.type, bounds, out);
  return picture.extension;
}

std::string read_scan_crop(std::string_view input) {
  pool::Decoder in(input);
  const std::string path = in.str();
  const std::uint64_t maxPixels = in.u64();
  const ScanCrop crop = CropScan(path, maxPixels);
  pool::Encoder out;
  out.u64(static_cast<std::uint64_t>(crop.outcome)).i64(crop.width).i64(crop.height).str(crop.error);
  std::string answer = std::move(out).bytes();
  answer += crop.jpeg;
  return answer;
}

// The path of a picture stored as sent; answers the plan of its bare copy.
std::string read_bare_copy(std::string_view input) {
  pool::Decoder in(input);
  const std::string path = in.str();
  const MappedFile sent(pool::OpenInput(path), true);
  const pictures::BarePlan plan = pictures::PlanBareCopy(sent.bytes());
  pool::Encoder out;
  out.u64(static_cast<std::uint64_t>(plan.format)).u64(static_cast<std::uint64_t>(plan.orientation));
  out.u64(plan.pieces.size());
  for (const auto& p : plan.pieces) {
    if (p.copy)
      out.u64(0).u64(p.offset).u64(p.length);
    else
      out.u64(1).str(p.bytes);
  }
  return std::move(out).bytes();
}

// The most bytes a crop's JPEG can take: one gray frame of the crop's size.
std::uint64_t ScanCropJpegMost() {
  return JpegBytesMost(static_cast<std::uint64_t>((kScanCropWidth + 7) / 8) * ((kScanCropHeight + 7) / 8));
}

// A worker that gave no answer, as the refusal of its limit.
template <class Fn>
void in_worker(Fn&& fn) {
  try {
    fn();
  } catch (const pool::WorkerLost& e) {
    switch (e.limit()) {
      case pool::Limit::Memory: throw pictures::ErrPictureTooMuchMemory;
      case pool::Limit::Cpu: throw pictures::ErrPictureTooSlow;
      case pool::Limit::Deadline: throw pictures::ErrPictureOutOfTime;
      case pool::Limit::Crashed:
      case pool::Limit::Size: break;
    }
    throw pictures::ErrPictureUnreadable;
  } catch (const std::bad_alloc&) {
    // read in this process (no pool): the same refusal as a worker's
    throw pictures::ErrPictureTooMuchMemory;
  }
}

}  // namespace

void RegisterPictureReaders() {
  // A picture is written into the file the job was handed: its answer is a word at most. A scan's
  // crop answers its outcome, its encoder's few words and the crop's JPEG, which is of one size
  // whatever the scan.
  const auto small = [](const pool::JobInput&) -> std::uint64_t { return 256; };
  pool::Register(std::string(kPictureJob), read_picture, small);
  pool::Register(std::string(kScanCropJob), read_scan_crop, [](const pool::JobInput&) -> std::uint64_t {
    return 4 * 8 + (64u << 10) + ScanCropJpegMost();
  });
  pool::Register(std::string(kDataURLJob), read_data_url, small);
  // A bare copy's plan names parts of the sent file (24 bytes a part, each part at least a few of
  // the file's bytes) beside the few headers it writes anew.
  pool::Register(std::string(kBareCopyJob), read_bare_copy, [](const pool::JobInput& j) -> std::uint64_t {
    return 4 * j.file_bytes + (1u << 20);
  });
}

std::chrono::seconds PictureCpu(std::uint64_t bytes) {
  // 4 s and 1 s more a MiB, at most 12 s: an honest photo of 8 MiB is decoded in about 4 s, and a
  // picture that needs more is one built to cost.
  constexpr std::uint64_t kBase = 4, kMost = 12;
  return std::chrono::seconds(std::min(kMost, kBase + (bytes >> 20)));
}

std::string DecodeDataURLInto(const Context& ctx, std::string_view text, bool json_escaped, int out,
                              const pictures::PictureBounds& bounds,
                              const std::function<void(std::uint64_t bytes)>& written) {
  pool::Encoder head;
  head.boolean(json_escaped);
  put_bounds(head, bounds);
  std::string extension;
  // The worker writes into a file made for this job alone, never into `out`.
  pool::OutputFile made;
  // The picture's bytes are about three quarters of its base64.
  in_worker([&] {
    extension = pool::RunInto(ctx, kDataURLJob, head.bytes(), text, made, PictureCpu(text.size() / 4 * 3),
                               pool::JobClass::Picture);
  });
  if (extension != "png" && extension != "jpeg") throw domain::Failure("image: the worker named no picture type");
  KeepWrittenPng(made, out, bounds, written);
  return extension;
}

void DecodePictureInto(const Context& ctx, pictures::ImageType type, std::string_view bytes, int out,
                       const pictures::PictureBounds& bounds) {
  pool::Encoder head;
  head.u64(type == pictures::ImageType::Png ? 0 : 1);
  put_bounds(head, bounds);
  pool::OutputFile made;
  in_worker([&] {
    pool::RunInto(ctx, kPictureJob, head.bytes(), bytes, made, PictureCpu(bytes.size()), pool::JobClass::Picture);
  });
  KeepWrittenPng(made, out, bounds);
}

ScanCrop CropScanInWorker(const Context& ctx, const std::string& path, std::uint64_t maxPixels,
                          std::uint64_t fileBytes) {
  std::string answer;
  in_worker([&] {
    answer = pool::RunWithFile(ctx, kScanCropJob, pool::Encoder().str(path).u64(maxPixels).bytes(), path,
                                PictureCpu(fileBytes), pool::JobClass::Picture);
  });
  // The crop is what the job asks for, whatever the worker says: the scan resized to its width,
  // the outcome that height gives, and a gray JPEG of the crop's size, read from its own header.
  pool::Decoder in(answer);
  ScanCrop crop;
  const std::uint64_t outcome = in.u64();
  if (outcome > static_cast<std::uint64_t>(ScanCrop::Outcome::NotEncoded))
    throw domain::Failure("scan: the crop ended in an unknown way");
  crop.outcome = static_cast<ScanCrop::Outcome>(outcome);
  const std::int64_t width = in.i64(), height = in.i64();
  const bool tall = height >= kScanCropHeight;
  if (width != kScanWidth || height < 1 || height > INT32_MAX ||
      tall != (crop.outcome != ScanCrop::Outcome::TooSmall))
    throw PictureWrittenWrong("a scan resized to " + std::to_string(width) + " x " + std::to_string(height));
  crop.width = static_cast<int>(width);
  crop.height = static_cast<int>(height);
  crop.error = pool::PlainText(in.str(), "scan: the crop could not be encoded");
  crop.jpeg = std::string(in.rest());
  if (crop.outcome != ScanCrop::Outcome::Made) {
    if (!crop.jpeg.empty()) throw domain::Failure("scan: a crop not made came with a picture");
    return crop;
  }
  CheckWrittenJpeg(crop.jpeg, maxPixels, kScanCropWidth, kScanCropHeight, 1);
  pictures::CheckBarePicture(crop.jpeg, pictures::PictureFormat::Jpeg);
  return crop;
}

bool WriteBareCopy(const Context& ctx, const std::string& path, int out) {
  const MappedFile sent(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY), true);
  // The format is the server's own reading of the first bytes, never the worker's word.
  const pictures::PictureFormat format = pictures::SniffPictureFormat(sent.bytes().substr(0, 32));
  if (format == pictures::PictureFormat::None) return false;
  std::string answer;
  // Reading the parts walks the bytes once: 2 s, and 1 s more for each 32 MiB.
  const auto cpu = std::chrono::seconds(2 + (sent.bytes().size() >> 25));
  in_worker([&] {
    answer = pool::RunWithFile(ctx, kBareCopyJob, pool::Encoder().str(path).bytes(), path, cpu,
                                pool::JobClass::Bulk);
  });
  pool::Decoder in(answer);
  pictures::BarePlan plan;
  plan.format = static_cast<pictures::PictureFormat>(std::min<std::uint64_t>(in.u64(), 0xFF));
  plan.orientation = static_cast<int>(std::min<std::uint64_t>(in.u64(), 8));
  if (plan.format != format) throw domain::Failure("image: the worker read the picture as another format");
  plan.pieces.resize(in.count(16));
  for (auto& p : plan.pieces) {
    p.copy = in.u64() == 0;
    if (p.copy) {
      p.offset = in.u64();
      p.length = in.u64();
    } else {
      p.bytes = in.str();
    }
  }
  const std::string copy = pictures::BuildBareCopy(plan, sent.bytes());
  pictures::CheckBarePicture(copy, format);
  util::WriteAll(out, copy, "image: cannot write the picture");
  return true;
}

void BareStoredPicture(const Context& ctx, const std::string& storageRoot, const std::string& storagePath) {
  const auto slash = storagePath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : storagePath.substr(0, slash);
  const std::string name = storagePath.substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dir = util::ConfinedDir::Open(storageRoot, folder, false);
  util::AtomicFile bare(dir, name);
  if (WriteBareCopy(ctx, dir.path() + "/" + name, bare.fd())) bare.Commit();
}

}  // namespace cbt::reader::pictures
