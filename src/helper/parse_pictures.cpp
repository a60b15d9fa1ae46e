#include "helper/parse_pictures.hpp"

#include <algorithm>

#include "reader/jobs/registry.hpp"

namespace cbt::helper {
namespace {

void put_bounds(parse::Encoder& out, const util::PictureBounds& b) {
  out.u64(b.max_pixels).u64(b.max_samples).u64(b.max_whole_bytes).u64(b.max_scans);
}

util::PictureBounds get_bounds(parse::Decoder& in) {
  util::PictureBounds b;
  b.max_pixels = in.u64();
  b.max_samples = in.u64();
  b.max_whole_bytes = in.u64();
  b.max_scans = in.u64();
  return b;
}

// type, bounds, then the picture's bytes up to the end; answers the PNG alone.
std::string read_picture(std::string_view input) {
  parse::Decoder in(input);
  const std::uint64_t type = in.u64();
  if (type > 1) throw domain::Failure("image: unknown picture type");
  const util::PictureBounds bounds = get_bounds(in);
  return util::ImageToPNG(in.rest(), type == 0 ? util::ImageType::Png : util::ImageType::Jpeg, bounds);
}

std::string read_scan_crop(std::string_view input) {
  parse::Decoder in(input);
  const std::string path = in.str();
  const std::uint64_t maxPixels = in.u64();
  const ScanCrop crop = CropScan(path, maxPixels);
  parse::Encoder out;
  out.u64(static_cast<std::uint64_t>(crop.outcome)).i64(crop.width).i64(crop.height).str(crop.error);
  std::string answer = std::move(out).bytes();
  answer += crop.jpeg;
  return answer;
}

// A worker that gave no answer, as the refusal of its limit.
template <class Fn>
void in_worker(Fn&& fn) {
  try {
    fn();
  } catch (const parse::WorkerLost& e) {
    switch (e.limit()) {
      case parse::Limit::Memory: throw util::ErrPictureTooMuchMemory;
      case parse::Limit::Cpu: throw util::ErrPictureTooSlow;
      case parse::Limit::Deadline: throw util::ErrPictureOutOfTime;
      case parse::Limit::Crashed:
      case parse::Limit::Size: break;
    }
    throw util::ErrPictureUnreadable;
  } catch (const std::bad_alloc&) {
    // read in this process (no pool): the same refusal as a worker's
    throw util::ErrPictureTooMuchMemory;
  }
}

}  // namespace

void RegisterPictureReaders() {
  parse::Register(std::string(kPictureJob), read_picture);
  parse::Register(std::string(kScanCropJob), read_scan_crop);
}

std::chrono::seconds PictureCpu(std::uint64_t bytes) {
  // 4 s and 1 s more a MiB, at most 12 s: an honest photo of 8 MiB is decoded in about 4 s, and a
  // picture that needs more is one built to cost.
  constexpr std::uint64_t kBase = 4, kMost = 12;
  return std::chrono::seconds(std::min(kMost, kBase + (bytes >> 20)));
}

void DecodePictureTo(const Context& ctx, util::ImageType type, std::string_view bytes, const parse::Sink& sink,
                     const util::PictureBounds& bounds) {
  parse::Encoder head;
  head.u64(type == util::ImageType::Png ? 0 : 1);
  put_bounds(head, bounds);
  std::string job = std::move(head).bytes();
  job.append(bytes);
  in_worker([&] { parse::RunTo(ctx, kPictureJob, job, PictureCpu(bytes.size()), parse::JobClass::Picture, sink); });
}

ScanCrop CropScanInWorker(const Context& ctx, const std::string& path, std::uint64_t maxPixels,
                          std::uint64_t fileBytes) {
  std::string answer;
  in_worker([&] {
    answer = parse::RunWithFile(ctx, kScanCropJob, parse::Encoder().str(path).u64(maxPixels).bytes(), path,
                                PictureCpu(fileBytes), parse::JobClass::Picture);
  });
  parse::Decoder in(answer);
  ScanCrop crop;
  const std::uint64_t outcome = in.u64();
  if (outcome > static_cast<std::uint64_t>(ScanCrop::Outcome::NotEncoded))
    throw domain::Failure("scan: the crop ended in an unknown way");
  crop.outcome = static_cast<ScanCrop::Outcome>(outcome);
  crop.width = static_cast<int>(in.i64());
  crop.height = static_cast<int>(in.i64());
  crop.error = in.str();
  crop.jpeg = std::string(in.rest());
  return crop;
}

}  // namespace cbt::helper
