#pragma once
// Pictures from outside decoded in the parse workers (reader/pool/parse.hpp): every data URL a
// route stores and the crops of scanned answer papers. A decoder's cost is chosen by whoever made
// the picture (a repeated scan, a header of a huge picture decoded whole), so it never runs on a
// request thread nor in the server's memory: the worker reads the header against its bounds first
// (reader/pictures/image.hpp), then decodes and encodes, under a CPU allowance of its own and the request's
// deadline, in the workers' share for pictures.
//
//   picture.png        job: the type, the bounds, then the picture's bytes to the end; with an
//                      output descriptor (parse::RunInto) the PNG is written into it
//                      answer: the PNG's bytes, or nothing when it was written into the
//                      descriptor (the picture readers' fuzz target feeds it)
//   picture.data-url   job: whether the text is still a JSON string's content, the bounds, then
//                      the data URL's text to the end; its output descriptor (parse::RunInto)
//                      the file the PNG is written into
//                      answer: the extension of the declared type ("png" or "jpeg")
//   picture.scan-crop  job: the scan's path (the worker opens it read-only) and the bounds
//                      answer: the crop's outcome, the resized size, the encoder's text, the JPEG
//
// A worker that meets a limit is refused by name (reader/pictures/image.hpp): the CPU allowance
// ErrPictureTooSlow, its memory ErrPictureTooMuchMemory, the deadline ErrPictureOutOfTime, a
// crash ErrPictureUnreadable. A full share of the workers is parse::Busy.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/storage.hpp"
#include "reader/pictures/paper_scan.hpp"
#include "util/context.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::helper {

inline constexpr std::string_view kPictureJob = "picture.png";
inline constexpr std::string_view kScanCropJob = "picture.scan-crop";
inline constexpr std::string_view kDataURLJob = "picture.data-url";

void RegisterPictureReaders();

// The CPU a picture of `bytes` may take in its worker: a 4000 x 3000 phone photo takes about 2 s.
std::chrono::seconds PictureCpu(std::uint64_t bytes);

// The data URL `text` read in a worker from its text on (ReadDataURL's steps and refusals, then
// ImageToPNG's), its PNG written there into `out` as it is encoded: neither the base64 nor the
// picture is decoded here, and no PNG comes back. With `json_escaped` the text is a JSON string's
// content as sent (its escapes read in the worker, domain::ErrDataURLNotJSON when malformed). The
// extension of the declared type; what was written into `out` counts only when it returns.
std::string DecodeDataURLInto(const Context& ctx, std::string_view text, bool json_escaped, int out,
                              const util::PictureBounds& bounds = {});

// The picture decoded in a worker, its PNG written there into `out` as it is encoded: no PNG
// comes back. What was written into `out` counts only when it returns.
void DecodePictureInto(const Context& ctx, util::ImageType type, std::string_view bytes, int out,
                       const util::PictureBounds& bounds = {});

// CropScan of the file at `path`, read in a worker.
ScanCrop CropScanInWorker(const Context& ctx, const std::string& path, std::uint64_t maxPixels,
                          std::uint64_t fileBytes);

}  // namespace cbt::helper
