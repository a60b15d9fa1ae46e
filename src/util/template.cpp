/*
 * Swaps a public address in stored HTML for a placeholder and back. Reading splits the text into
 * literals and field names, and builds output only once every action has proved valid. Writing is
 * a plain search and replace of the address. The functions share no state and return new strings.
 */
#include "util/template.hpp"

#include <optional>
#include <vector>

namespace cbt::util {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// The field name of an action "{{ .Name }}", or nullopt when the action is anything else.
std::optional<std::string_view> field_name(std::string_view action) {
  while (!action.empty() && is_blank(action.front())) action.remove_prefix(1);
  while (!action.empty() && is_blank(action.back())) action.remove_suffix(1);
  // "{{.}}" fails here on its length, and "{{.A.B}}" in the loop below, since a dot is no
  // identifier character.
  if (action.size() < 2 || action.front() != '.' || !ident_start(action[1])) return std::nullopt;
  for (char c : action.substr(2))
    if (!ident_char(c)) return std::nullopt;
  return action.substr(1);
}

}  // namespace

std::string TemplateReplace(std::string_view text, const std::map<std::string, std::string>& values) {
  // Parse the whole text first: a single invalid action makes all of it plain text.
  struct Piece {
    // Both views point into the caller's text, so parsing copies nothing.
    std::string_view literal;
    std::string_view field;  // empty: no action after the literal
  };
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      // The rest after the last action, possibly empty. A lone "}}" in it is ordinary text, as
      // "}}" is only sought after a "{{".
      pieces.push_back({text.substr(pos), {}});
      break;
    }
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::string(text);
    auto name = field_name(text.substr(open + 2, close - open - 2));
    if (!name) return std::string(text);
    pieces.push_back({text.substr(pos, open - pos), *name});
    pos = close + 2;
  }
  std::string out;
  out.reserve(text.size());
  for (const auto& p : pieces) {
    out += p.literal;
    if (p.field.empty()) continue;
    auto it = values.find(std::string(p.field));
    // Values go straight to the output and are not scanned again, so a "{{" inside one stays as it
    // is.
    out += it == values.end() ? std::string_view("<no value>") : std::string_view(it->second);
  }
  return out;
}

std::string ReadStoredHTML(std::string_view text, std::string_view asset_url) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  return TemplateReplace(text, {{"BaseURL", std::string(asset_url)}});
}

std::string WriteStoredHTML(std::string_view text, std::string_view asset_url) {
  // An empty address would be found at every position without moving pos, and the loop would not
  // end.
  if (asset_url.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(asset_url, pos);
    if (hit == std::string_view::npos) break;
    out += text.substr(pos, hit - pos);
    out += kBaseURLPlaceholder;
    // Continues behind the match, so the placeholder just written is not searched.
    pos = hit + asset_url.size();
  }
  out += text.substr(pos);
  return out;
}

}  // namespace cbt::util
