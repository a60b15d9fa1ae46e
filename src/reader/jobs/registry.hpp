#pragma once
// The readers that run in the parse workers (reader/pool/parse.hpp), registered by job kind. The
// server and its worker mode both call RegisterReaders() once, before the pool starts and before a
// worker reads its first job.
namespace cbt::helper {

void RegisterReaders();

// In a worker, before it is confined: loads what the readers would otherwise open from disk at
// their first job (libvips and its modules, glibc's character-set converters), and turns off
// libvips' run-time code generation, so that no worker writes code it then runs.
void PrepareReaders();

// Question, option and support texts: the active-content judge and the image-source scan.
void RegisterTextReaders();
// Word documents, HTML pages, image zips, Google Docs exports and workbooks.
void RegisterDocumentReaders();
// Pictures from outside: data URLs as PNG, and the crops of scanned answer papers.
void RegisterPictureReaders();

}  // namespace cbt::helper
