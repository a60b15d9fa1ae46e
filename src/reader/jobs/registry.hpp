#pragma once
// The readers that run in the parse workers (reader/pool/parse.hpp), registered by job kind. The
// server and its worker mode both call RegisterReaders() once, before the pool starts and before a
// worker reads its first job.
namespace cbt::reader::jobs {

void RegisterReaders();

// In a worker, before it is confined: loads what the readers would otherwise open from disk at
// their first job (libvips and its modules, glibc's character-set converters), and turns off
// libvips' run-time code generation, so that no worker writes code it then runs.
void PrepareReaders();

// Word documents, HTML pages, image zips, Google Docs exports and workbooks.
void RegisterDocumentReaders();

}  // namespace cbt::reader::jobs

namespace cbt::reader::html {
// Question, option and support texts: the active-content judge and the image-source scan.
void RegisterTextReaders();
}  // namespace cbt::reader::html

namespace cbt::reader::pictures {
// Pictures from outside: data URLs as PNG, and the crops of scanned answer papers.
void RegisterPictureReaders();
}  // namespace cbt::reader::pictures
