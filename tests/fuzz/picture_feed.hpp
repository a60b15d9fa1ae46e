#pragma once
// One input through the picture readers as a parse worker runs them: the first byte picks the
// reader (bit 0: PNG or JPEG data URL picture; bit 1: a scanned paper's crop, of a page named
// ".tif" with bit 2, ".png" with bit 3, else ".jpg"), the rest is the picture. Pixel bounds are lower than the server's so that the fuzzer's time goes to the header
// and the decoders' edges, not to big honest pictures.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "reader/pictures/picture_jobs.hpp"

namespace cbt::fuzz {

inline std::string Picture(std::string_view input) {
  if (input.empty()) return "empty";
  const auto how = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  (void)reader::pictures::ReadPictureHeader(input);
  if (how & 2) {
    const std::string& path = Scratch((how & 4) ? ".tif" : (how & 8) ? ".png" : ".jpg");
    WriteFile(path, input);
    return reader::pool::Run(Context(), reader::pictures::kScanCropJob, reader::pool::Encoder().str(path).u64(4'000'000).bytes());
  }
  reader::pictures::PictureBounds b;
  b.max_pixels = 4'000'000;
  b.max_samples = 12'000'000;
  b.max_whole_bytes = 16ULL << 20;
  std::string job = reader::pool::Encoder().u64(how & 1).u64(b.max_pixels).u64(b.max_samples).u64(b.max_whole_bytes)
                        .u64(b.max_scans).u64(1).bytes();
  job.append(input);
  return reader::pool::Run(Context(), reader::pictures::kPictureJob, job);
}

}  // namespace cbt::fuzz
