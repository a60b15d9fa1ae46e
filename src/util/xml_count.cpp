#include "util/xml_count.hpp"

#include <algorithm>
#include <cstring>

namespace cbt::util {
namespace {

constexpr std::size_t kLongestName = 32;

bool nameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

XmlElementCounter::XmlElementCounter(std::vector<std::string> names)
    : names_(std::move(names)), counts_(names_.size(), 0) {}

void XmlElementCounter::endName() {
  state_ = State::Text;
  if (nameTooLong_ || names_.empty()) return;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name_) ++counts_[i];
}

void XmlElementCounter::Feed(std::string_view piece) {
  attributes_ += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '='));
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    switch (state_) {
      case State::Text: {
        const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p));
        if (!lt) return;
        p = static_cast<const char*>(lt) + 1;
        state_ = State::AfterLess;
        break;
      }
      case State::AfterLess: {
        const auto c = static_cast<unsigned char>(*p);
        if (!nameStart(c)) {  // an end tag, a comment, a declaration, a processing instruction
          state_ = State::Text;
          break;
        }
        ++elements_;
        state_ = State::InName;
        name_.clear();
        nameTooLong_ = false;
        break;  // the first character is read again as a name character
      }
      case State::InName: {
        const auto c = static_cast<unsigned char>(*p);
        if (!nameChar(c)) {
          endName();
          break;  // read again as text: it may open the next tag
        }
        if (c == ':') {
          name_.clear();  // the prefix ends: what follows is the local name
          nameTooLong_ = false;
        } else if (name_.size() < kLongestName) {
          name_ += static_cast<char>(c);
        } else {
          nameTooLong_ = true;
        }
        ++p;
        break;
      }
    }
  }
}

}  // namespace cbt::util
