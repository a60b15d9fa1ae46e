#include "reader/pictures/picture_jobs.hpp"

#include <algorithm>

#include "reader/jobs/registry.hpp"
#include "util/json.hpp"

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

// type, bounds, then the picture's bytes up to the end; answers the PNG alone, or writes it into
// the job's output descriptor when it was handed one.
std::string read_picture(std::string_view input) {
  parse::Decoder in(input);
  const std::uint64_t type = in.u64();
  if (type > 1) throw domain::Failure("image: unknown picture type");
  const util::PictureBounds bounds = get_bounds(in);
  return util::ImageToPNG(in.rest(), type == 0 ? util::ImageType::Png : util::ImageType::Jpeg, bounds,
                          parse::JobOutput());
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
  parse::Decoder in(input);
  const bool escaped = in.boolean();
  const util::PictureBounds bounds = get_bounds(in);
  const int out = parse::JobOutput();
  if (out < 0) throw domain::Failure("image: no file to write the picture into");
  std::string storage;
  std::string_view text = in.rest();
  if (escaped) text = json_string_content(text, storage);
  util::DataURLPicture picture = util::ReadDataURL(text);
  storage = {};
  util::ImageToPNG(picture.bytes, picture.type, bounds, out);
  return picture.extension;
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
  // A picture is written into the file the job was handed: its answer is a word at most. A scan's
  // crop answers its JPEG, of at most the pixels the job allows, each at most three bytes.
  const auto small = [](const parse::JobInput&) -> std::uint64_t { return 256; };
  parse::Register(std::string(kPictureJob), read_picture, small);
  parse::Register(std::string(kScanCropJob), read_scan_crop, [](const parse::JobInput& j) -> std::uint64_t {
    parse::Decoder in(j.input);
    in.str();
    const std::uint64_t pixels = std::min<std::uint64_t>(in.u64(), 1ULL << 32);
    return 3 * pixels + (1u << 20);
  });
  parse::Register(std::string(kDataURLJob), read_data_url, small);
}

std::chrono::seconds PictureCpu(std::uint64_t bytes) {
  // 4 s and 1 s more a MiB, at most 12 s: an honest photo of 8 MiB is decoded in about 4 s, and a
  // picture that needs more is one built to cost.
  constexpr std::uint64_t kBase = 4, kMost = 12;
  return std::chrono::seconds(std::min(kMost, kBase + (bytes >> 20)));
}

std::string DecodeDataURLInto(const Context& ctx, std::string_view text, bool json_escaped, int out,
                              const util::PictureBounds& bounds) {
  parse::Encoder head;
  head.boolean(json_escaped);
  put_bounds(head, bounds);
  std::string extension;
  // The picture's bytes are about three quarters of its base64.
  in_worker([&] {
    extension = parse::RunInto(ctx, kDataURLJob, head.bytes(), text, out, PictureCpu(text.size() / 4 * 3),
                               parse::JobClass::Picture);
  });
  if (extension != "png" && extension != "jpeg") throw domain::Failure("image: the worker named no picture type");
  return extension;
}

void DecodePictureInto(const Context& ctx, util::ImageType type, std::string_view bytes, int out,
                       const util::PictureBounds& bounds) {
  parse::Encoder head;
  head.u64(type == util::ImageType::Png ? 0 : 1);
  put_bounds(head, bounds);
  in_worker([&] {
    parse::RunInto(ctx, kPictureJob, head.bytes(), bytes, out, PictureCpu(bytes.size()), parse::JobClass::Picture);
  });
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
