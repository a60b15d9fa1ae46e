#pragma once
// The HTML page reader: a zip holding one HTML page saved by a word processor, with its images,
// into parsed questions. The page is walked once as a stream of tokens (a tree builder would
// repair the unclosed cells that these pages contain); the position in the tables decides what
// a token is, and the question and option cells are copied token by token in the tokenizer's
// normal form, so an escaped "<" of the page stays escaped. End tags without a matching start tag
// change no position.
//
// The archive is read in a parse worker (reader/jobs/document_job.hpp) and the images are stored by the
// server once the reading succeeded. A page is read in one pass: each token costs its own length,
// however many tokens a cell holds.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/document_reader.hpp"

namespace cbt::reader::html {

std::shared_ptr<domain::HTMLProcessingHelper> NewHtmlProcessingHelper();

// The reader of the job kind kHtmlPageJob, as the parse workers run it.
std::string ReadHtmlPageJob(std::string_view input);

// The pictures of an archive as its page refers to them: those stored, and those it gave that
// were not (a HEIC photo), with why.
class PageImages {
 public:
  struct Picture {
    std::string entry;        // its name in the archive
    std::string storagePath;  // where it was stored; "" when it was not
    std::string notStored;    // why not
  };
  // `pageDir`: the folder of the page's entry ("" at the top of the archive).
  explicit PageImages(std::string pageDir) : pageDir_(std::move(pageDir)) {}
  // An image entry and where it was stored; of two entries of one name the later counts.
  void Add(const std::string& entry, const std::string& storagePath);
  // A picture entry that was not stored, and why.
  void AddNotStored(const std::string& entry, const std::string& reason);
  // The picture an img src names, nullptr for none. The src is resolved as a browser resolves it
  // against the page's own folder ("./Ujian_files/a.png", "Ujian_files/a%20b.png", "../a.png"
  // while it stays inside the archive; query and fragment cut off, "\" read as "/"), an entry
  // name differing only in case as the teacher's own computer would find it; failing that, by
  // the last two segments of the entry name ("Soal_files/image001.png"), so a page whose folder
  // was renamed or moved in the archive still finds its pictures.
  const Picture* Lookup(std::string_view src) const;

 private:
  void add(const std::string& entry, Picture picture);
  std::string pageDir_;
  std::unordered_map<std::string, Picture> byEntry_, byFolded_, byKey_;
};

// The records of one page. Exposed for tests.
//
// A template value (the second cell of the TS, KD, KJ and ABS rows, and the first cell of each
// option row) is the cell's text as a browser shows it: all its texts joined, runs of white space
// one blank, trimmed, line-breaking tags ("p", "br", ...) parting words; character references as
// the tokenizer writes them ("&amp;"). A th cell counts like a td cell. The question and option
// bodies are copied token by token as before.
//
// A page past the document bounds (domain/document_bounds.hpp: its cells, its question tables, the
// question text against the page's size) is refused with the bound it passed.
//
// A table that shows a picture the archive does not hold, or one it holds that was not stored (a
// HEIC photo, an address outside the archive), is left out with the picture named: no question is
// stored showing no picture where the page shows one.
std::vector<dto::Soul> ReadHtmlPage(std::string_view page, const PageImages& images);

}  // namespace cbt::reader::html
