/*
 * Hides secrets by marking characters of a text, then writing it out with each run of marks
 * replaced once. There is one mark per character, so the finds of several secrets pile up and
 * overlapping ones merge. The URL functions locate the end of a scheme and collect the possible
 * readings of the user info; these are views into the given text, which must outlive them.
 */
#include "common/redaction.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ds {
namespace {

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_character(char c) noexcept {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UserInfo split_user_info(std::string_view user_info) {
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos) return {user_info, {}};
  return {user_info.substr(0, colon), user_info.substr(colon + 1)};
}

}  // namespace

void Redaction::hide(std::size_t at, std::size_t count) {
  if (at >= hidden_.size()) return;
  // The count is cut by subtraction because `at + count` could wrap for a huge count; `at` is
  // below the size here.
  count = std::min(count, hidden_.size() - at);
  std::fill(hidden_.begin() + static_cast<std::ptrdiff_t>(at),
            hidden_.begin() + static_cast<std::ptrdiff_t>(at + count), true);
}

void Redaction::hide_occurrences(std::string_view secret) {
  if (secret.empty()) return;
  const bool anywhere = secret.size() >= kHiddenAnywhereLength;
  // The search moves on by one character, not by the secret's length, so overlapping finds count:
  // "abababab" in "ababababab" is found at 0 and 2, and all ten characters are marked.
  for (auto at = text_.find(secret); at != std::string_view::npos; at = text_.find(secret, at + 1)) {
    if (anywhere || stands_alone(text_, at, secret.size())) hide(at, secret.size());
  }
}

std::string Redaction::shown(std::string_view replacement) const {
  std::string out;
  out.reserve(text_.size());
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (!hidden_[i]) {
      out.push_back(text_[i]);
    } else if (i == 0 || !hidden_[i - 1]) {
      // Only the first character of a marked run writes the replacement.
      out += replacement;
    }
  }
  return out;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view replacement) {
  Redaction redaction(text);
  for (const auto& secret : secrets) redaction.hide_occurrences(secret);
  return redaction.shown(replacement);
}

std::size_t after_url_scheme(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  // 0 can mean "no scheme" because a real one ends at 2 or later: a letter and its ":".
  if (at == text.size() || !is_letter(text[at])) return 0;
  while (at < text.size() && is_scheme_character(text[at])) ++at;
  if (at == text.size() || text[at] != ':') return 0;
  ++at;
  while (at < text.size() && text[at] == '/') ++at;
  return at;
}

std::vector<UserInfo> find_user_info(std::string_view url) {
  std::vector<UserInfo> found;
  const auto add = [&](std::string_view user_info) {
    const auto reading = split_user_info(user_info);
    if (std::find(found.begin(), found.end(), reading) == found.end()) found.push_back(reading);
  };
  const auto read_from = [&](std::string_view text) {
    // "u:p@h/x@y" gives "u:p" here and "u:p@h/x" below; "u:p/q@h" gives only the latter reading,
    // as its "/" comes first.
    if (const auto first = text.find_first_of("@/"); first != std::string_view::npos && text[first] == '@') {
      add(text.substr(0, first));
    }
    if (const auto last = text.rfind('@'); last != std::string_view::npos) add(text.substr(0, last));
  };
  const auto start = url.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return found;
  const auto scheme_end = after_url_scheme(url);
  // "bob:pw@host" ends its supposed scheme right on the ":", so it is read from the start as user
  // "bob" with password "pw", and below once more as user "pw".
  if (scheme_end == 0 || url[scheme_end - 1] == ':') read_from(url.substr(start));
  if (scheme_end > 0) read_from(url.substr(scheme_end));
  return found;
}

}  // namespace ds
