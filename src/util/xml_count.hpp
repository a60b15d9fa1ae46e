#pragma once
// Counting what an XML text would make a tree builder build, before it is built: every start tag
// ("<" and a name) is one element, every "=" at most one attribute, and a few local names ("tc",
// "tbl") are counted apart. The text
// is fed in pieces as it is decompressed, so a reader can refuse a part that passes its bound
// after reading only as much of it as the bound allows.
//
// An over-count is possible ("<x" inside a comment or a CDATA section counts), never an
// under-count: good for a bound, not for statistics.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util {

class XmlElementCounter {
 public:
  // `names`: local names (without their namespace prefix) counted apart, in this order.
  explicit XmlElementCounter(std::vector<std::string> names = {});

  void Feed(std::string_view piece);

  std::uint64_t Elements() const { return elements_; }
  // Every "=" of the text: at least one for each attribute.
  std::uint64_t Attributes() const { return attributes_; }
  // The count of names[i].
  std::uint64_t Count(std::size_t i) const { return i < counts_.size() ? counts_[i] : 0; }

 private:
  void endName();

  enum class State { Text, AfterLess, InName };
  std::vector<std::string> names_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t elements_ = 0;
  std::uint64_t attributes_ = 0;
  State state_ = State::Text;
  std::string name_;       // the local name being read (kept short: no counted name is long)
  bool nameTooLong_ = false;
};

}  // namespace cbt::util
