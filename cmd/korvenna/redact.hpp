#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// Every secret a run knows (the key, the password of the base URL, of each
// proxy URL), replaced by "***" in any text before it leaves the tool,
// whichever layer wrote the text.
class redactor {
public:
  // Adds `secret` as given, percent-decoded, and in the escaped forms that
  // escapeControls and quote give it. An empty secret is ignored.
  void addSecret(std::string_view secret);
  // Adds the password of `url`'s user-info, if it has one.
  void addUrl(std::string_view url);

  std::string apply(std::string_view text) const;

private:
  void addForm(std::string form);
  std::vector<std::string> secrets_;
};

} // namespace korvenna
