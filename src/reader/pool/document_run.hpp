#pragma once
// Running one reading of an uploaded document (a Word package, an HTML page, an image zip, a Google
// Docs export, a workbook) in a parse worker, and the refusals a request gets when the worker gave
// no answer. The readers refuse what they can see is too much themselves, with the bound they met;
// a worker's limits are the last resort, and meeting one is refused here by name:
//
//   memory limit   pool::ErrDocumentTooLarge     "the document is too large to read"
//   CPU limit      ErrDocumentTooSlow            "the document takes too much work to read"
//   the deadline   ErrDocumentOutOfTime          "the document could not be read within the time of the request"
//   a crash        ErrDocumentUnreadable         "the document could not be read"
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "reader/pool/parse.hpp"
#include "util/context.hpp"

namespace cbt::reader::pool {

inline const domain::DomainError ErrDocumentTooSlow{"ErrDocumentTooSlow", "the document takes too much work to read"};
inline const domain::DomainError ErrDocumentOutOfTime{"ErrDocumentOutOfTime",
                                                      "the document could not be read within the time of the request"};
inline const domain::DomainError ErrDocumentUnreadable{"ErrDocumentUnreadable", "the document could not be read"};

// The CPU a document job may spend, by the bytes uploaded (a package as it came, compressed, or
// an export as fetched): 8 s and 8 s more a MiB, never more than the pool's own allowance. What
// a reader makes of those bytes is bounded apart (the elements, cells and text of a document,
// domain/document_bounds.hpp), and a step that may cost far more than its bytes (a metafile
// drawn by its library) has an allowance of its own inside the job (pool::CpuStep), so a small
// upload built to cost is refused within seconds, not after the pool's two minutes.
std::chrono::seconds DocumentJobAllowance(std::uint64_t bytes);

// The bound of a document job's answer (pool::AnswerBound), by the bytes uploaded as they came
// (the file handed with the job, else the job's own input, which then carries them): the records
// its reader holds itself to (domain::DocumentHeldBound), `made` of them more for what it makes
// (the pictures a metafile becomes, MadeImagesBound), and its log of a few lines per entry.
pool::AnswerBound DocumentAnswerBound(std::uint64_t (*made)(std::uint64_t uploadBytes) = nullptr);

// pool::Run under the allowance of `sourceBytes`, with a lost worker turned into the refusal of
// its limit.
std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input,
                           std::uint64_t sourceBytes);
// The same for a job that reads the upload at `file` (pool::RunWithFile): the worker is handed it open.
std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file,
                           std::uint64_t sourceBytes);

}  // namespace cbt::reader::pool
