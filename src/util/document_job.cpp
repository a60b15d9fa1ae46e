/*
 * Runs a reading through parse::Run or parse::RunWithFile and hands back its text; both overloads
 * share asDocument, which turns a lost worker into a refusal and lets other exceptions pass
 * unchanged.
 */
#include "util/document_job.hpp"

#include "util/parse/parse.hpp"

namespace cbt::util {

namespace {

template <class Fn>
std::string asDocument(Fn&& run) {
  try {
    return run();
  } catch (const parse::WorkerLost& e) {
    switch (e.limit()) {
      case parse::Limit::Memory: throw parse::ErrDocumentTooLarge;
      case parse::Limit::Cpu: throw ErrDocumentTooSlow;
      case parse::Limit::Deadline: throw ErrDocumentOutOfTime;
      case parse::Limit::Crashed:
      case parse::Limit::Size: break;  // an answer past the frame cap is no reading either
    }
    // Standing after the switch, this throw serves both break cases and also a limit the switch
    // does not list.
    throw ErrDocumentUnreadable;
  }
}

}  // namespace

std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input) {
  return asDocument([&] { return parse::Run(ctx, kind, input); });
}

std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file) {
  return asDocument([&] { return parse::RunWithFile(ctx, kind, input, file); });
}

}  // namespace cbt::util
