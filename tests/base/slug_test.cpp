#include <gtest/gtest.h>

#include "util/slug.hpp"

namespace {

using cbt::slug::make;

TEST(Slug, LanguageEnglishTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{"UTS Matematika-2024-05-06", "uts-matematika-2024-05-06"},
           Case{"  Ujian  Akhir  ", "ujian-akhir"},
           Case{"Tom & Jerry", "tom-and-jerry"},
           Case{"a@b", "aatb"},
           Case{"Crème brûlée", "creme-brulee"},
           Case{"Straße Ærø Þór", "strasse-aero-thor"},
           Case{"Łódź Œuvre Ĳssel ŉ", "lodz-oeuvre-ijssel-n"},
           Case{"Ğüşiöç İı", "gusioc-ii"},
           Case{"__x__", "x"},
           Case{"-_a_-", "a"},
           Case{"a_b-c", "a_b-c"},
           Case{"a---b...c", "a-b-c"},
           Case{"100% (A/B)", "100-a-b"},
           Case{"日本語 test", "test"},
           Case{"a\xFF\xC3z", "a-z"},
           Case{"\"Quoted\" it's", "quoted-it-s"},
           Case{"a\xE2\x80\x93" "b", "a-b"},
           Case{"", ""},
           Case{"&", "and"},
       }) {
    EXPECT_EQ(make(c.in), c.out) << c.in;
  }
}

TEST(Slug, PunctuationDropsQuotesAndWritesDashes) {
  cbt::slug::Options p{.punctuation = true};
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{"\"Quoted\" it's", "quoted-its"},
           Case{"Jum\xE2\x80\x99" "at", "jumat"},
           Case{"a\xE2\x80\x92" "b\xE2\x80\x93" "c\xE2\x80\x94" "d\xE2\x80\x95" "e", "a-b-c-d-e"},
           Case{"BK & IPA @ 10", "bk-and-ipa-at-10"},
       }) {
    EXPECT_EQ(make(c.in, p), c.out) << c.in;
  }
}

}  // namespace
