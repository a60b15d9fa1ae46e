#pragma once
// URL- and file-name-safe slugs of free texts (schedule aliases, bank codes), language "en".
//
// Blanks are trimmed at both ends, "&" becomes "and" and "@" becomes "at", letters of Latin-1
// Supplement and Latin Extended-A are transliterated to ASCII by our own table, the result is
// lower-cased, every character other than a letter, a digit, "-" or "_" becomes "-", runs of "-"
// fold into one and "-" and "_" are trimmed from both ends. There is no length limit.
#include <string>
#include <string_view>

namespace cbt::slug {

struct Options {
  // Also drop straight double quotes, apostrophes and U+2019 first, and write the figure dash,
  // en dash, em dash and horizontal bar (U+2012..U+2015) as "-" (the bank-statistics workbook).
  bool punctuation = false;
};

std::string make(std::string_view text, const Options& opt = {});

}  // namespace cbt::slug
