#include "util/document_job.hpp"

#include "util/parse/parse.hpp"

namespace cbt::util {

std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input) {
  try {
    return parse::Run(ctx, kind, input);
  } catch (const parse::WorkerLost& e) {
    switch (e.limit()) {
      case parse::Limit::Memory: throw parse::ErrDocumentTooLarge;
      case parse::Limit::Cpu: throw ErrDocumentTooSlow;
      case parse::Limit::Deadline: throw ErrDocumentOutOfTime;
      case parse::Limit::Crashed:
      case parse::Limit::Size: break;  // an answer past the frame cap is no reading either
    }
    throw ErrDocumentUnreadable;
  }
}

}  // namespace cbt::util
