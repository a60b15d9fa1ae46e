#pragma once
// Pictures from outside decoded in the parse workers (reader/pool/parse.hpp): every data URL a
// route stores and the crops of scanned answer papers. A decoder's cost is chosen by whoever made
// the picture (a repeated scan, a header of a huge picture decoded whole), so it never runs on a
// request thread nor in the server's memory: the worker reads the header against its bounds first
// (reader/pictures/image.hpp), then decodes and encodes, under a CPU allowance of its own and the request's
// deadline, in the workers' share for pictures.
//
//   picture.png        job: the type, the bounds, then the picture's bytes to the end; with an
//                      output descriptor (pool::RunInto) the PNG is written into it
//                      answer: the PNG's bytes, or nothing when it was written into the
//                      descriptor (the picture readers' fuzz target feeds it)
//   picture.data-url   job: whether the text is still a JSON string's content, the bounds, then
//                      the data URL's text to the end; its output descriptor (pool::RunInto)
//                      the file the PNG is written into
//                      answer: the extension of the declared type ("png" or "jpeg")
//   picture.scan-crop  job: the scan's path (the worker opens it read-only) and the bounds
//                      answer: the crop's outcome, the resized size, the encoder's text, the JPEG
//   picture.bare-copy  job: the path of a picture stored as it was sent (the worker opens it
//                      read-only)
//                      answer: the plan of its copy without metadata (reader/pictures/bare_copy.hpp):
//                      its format, orientation and pieces; the server builds the copy and checks
//                      it with its own reading before it stores it
//
// A worker that meets a limit is refused by name (reader/pictures/image.hpp): the CPU allowance
// ErrPictureTooSlow, its memory ErrPictureTooMuchMemory, the deadline ErrPictureOutOfTime, a
// crash ErrPictureUnreadable. A full share of the workers is pool::Busy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/storage.hpp"
#include "reader/pictures/paper_scan.hpp"
#include "util/context.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::pictures {

inline constexpr std::string_view kPictureJob = "picture.png";
inline constexpr std::string_view kScanCropJob = "picture.scan-crop";
inline constexpr std::string_view kDataURLJob = "picture.data-url";
inline constexpr std::string_view kBareCopyJob = "picture.bare-copy";

void RegisterPictureReaders();

// The CPU a picture of `bytes` may take in its worker: a 4000 x 3000 phone photo takes about 2 s.
std::chrono::seconds PictureCpu(std::uint64_t bytes);

// The data URL `text` read in a worker from its text on (ReadDataURL's steps and refusals, then
// ImageToPNG's), its PNG written there into `out` as it is encoded: neither the base64 nor the
// picture is decoded here, and no PNG comes back. With `json_escaped` the text is a JSON string's
// content as sent (its escapes read in the worker, domain::ErrDataURLNotJSON when malformed). The
// extension of the declared type; what was written into `out` counts only when it returns.
// The worker writes into a file made for the job alone (pool::OutputFile), and the server keeps
// its own copy in `out` once held to the bounds (KeepWrittenPng); `written`, when given, is told
// the PNG's size before it is copied and may refuse it by throwing.
std::string DecodeDataURLInto(const Context& ctx, std::string_view text, bool json_escaped, int out,
                              const pictures::PictureBounds& bounds = {},
                              const std::function<void(std::uint64_t bytes)>& written = {});

// The picture decoded in a worker, its PNG written there as it is encoded and kept in `out` as
// above: no PNG comes back. What was written into `out` counts only when it returns.
void DecodePictureInto(const Context& ctx, pictures::ImageType type, std::string_view bytes, int out,
                       const pictures::PictureBounds& bounds = {});

// CropScan of the file at `path`, read in a worker; the answer checked here: the scan resized to
// the crops' width, the outcome its height gives, and a crop of exactly the crops' size in gray
// (read from its own frame header, reader/pictures/written_picture.hpp) without metadata
// (pictures::CheckBarePicture). Anything else is ErrPictureWrittenWrong.
ScanCrop CropScanInWorker(const Context& ctx, const std::string& path, std::uint64_t maxPixels,
                          std::uint64_t fileBytes);

// The picture at `path` (a file the server holds: an upload, an entry copied from an archive)
// written into `out` as its bare copy: its pixels as they were sent, its metadata gone
// (reader/pictures/bare_copy.hpp), the plan made in a worker, the copy built and checked here.
// False, nothing written, when the file's bytes are no JPEG, PNG, TIFF, WebP, HEIF (HEIC), AVIF or
// GIF. Throws the plan's refusal (pictures::ErrPictureStructure), the check's
// (pictures::ErrPictureMetadataLeft), the worker's limits as the picture refusals above,
// pool::Busy or the deadline.
bool WriteBareCopy(const Context& ctx, const std::string& path, int out);

// The picture stored at `storagePath` below `storageRoot` replaced by its bare copy, under the
// same name; a file of another kind is left as it is. Throws as WriteBareCopy.
void BareStoredPicture(const Context& ctx, const std::string& storageRoot, const std::string& storagePath);

}  // namespace cbt::reader::pictures
