#pragma once
// The placeholder that keeps stored HTML independent of the server's public address: stored texts
// name files "{{.BaseURL}}/wormhole/<storage path>", and readers put SERVER_ASSET_URL in its place.
//
// Stored text is never run as a program: the only action understood is a field reference
// "{{.Name}}" (blanks around it allowed). A text holding any other action, or a "{{" without its
// "}}", is not a valid template and comes back unchanged.
#include <map>
#include <string>
#include <string_view>

namespace cbt::util {

inline constexpr std::string_view kBaseURLPlaceholder = "{{.BaseURL}}";

// Every "{{.Name}}" becomes values[Name] verbatim (no HTML escaping); a name missing from the map
// prints "<no value>". An invalid text is returned unchanged. Never fails.
std::string TemplateReplace(std::string_view text, const std::map<std::string, std::string>& values);

// Reading rule of stored HTML: TemplateReplace with the single value BaseURL = asset_url.
std::string ReadStoredHTML(std::string_view text, std::string_view asset_url);

// Writing rule of stored HTML: every occurrence of asset_url becomes "{{.BaseURL}}"; an empty
// asset_url leaves the text as it is.
std::string WriteStoredHTML(std::string_view text, std::string_view asset_url);

}  // namespace cbt::util
