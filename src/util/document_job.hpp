#pragma once
// Running one reading of an uploaded document (a Word package, an HTML page, an image zip, a Google
// Docs export, a workbook) in a parse worker, and the refusals a request gets when the worker gave
// no answer. The readers refuse what they can see is too much themselves, with the bound they met;
// a worker's limits are the last resort, and meeting one is refused here by name:
//
//   memory limit   parse::ErrDocumentTooLarge     "the document is too large to read"
//   CPU limit      ErrDocumentTooSlow            "the document takes too much work to read"
//   the deadline   ErrDocumentOutOfTime          "the document could not be read within the time of the request"
//   a crash        ErrDocumentUnreadable         "the document could not be read"
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "util/context.hpp"

namespace cbt::util {

inline const domain::DomainError ErrDocumentTooSlow{"ErrDocumentTooSlow", "the document takes too much work to read"};
inline const domain::DomainError ErrDocumentOutOfTime{"ErrDocumentOutOfTime",
                                                      "the document could not be read within the time of the request"};
inline const domain::DomainError ErrDocumentUnreadable{"ErrDocumentUnreadable", "the document could not be read"};

// parse::Run, with a lost worker turned into the refusal of its limit.
std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input);
// The same for a job that reads the upload at `file` (parse::RunWithFile): the worker is handed it open.
std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file);

}  // namespace cbt::util
