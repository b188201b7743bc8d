#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

/// Secrets at least this long are hidden wherever they occur; a shorter one only where it stands
/// on its own (stands_alone), so that a password "12" leaves "127.0.0.1" as it is.
inline constexpr std::size_t kHiddenAnywhereLength = 8;

/// Hides secrets in one text: marks the characters that must not be shown on the text as given,
/// then shows it with each marked stretch replaced once. Marking first means that neither one
/// secret's replacement nor a secret that holds the replacement text can bring a piece of another
/// back.
class Redaction {
 public:
  explicit Redaction(std::string_view text) : text_(text), hidden_(text.size(), false) {}

  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  /// Marks `count` characters from `at`.
  void hide(std::size_t at, std::size_t count);
  /// Marks every occurrence of `secret`: anywhere when it has kHiddenAnywhereLength characters or
  /// more, else where it stands on its own. An empty secret marks nothing.
  void hide_occurrences(std::string_view secret);

  /// The text with each marked stretch replaced by `replacement`.
  [[nodiscard]] std::string shown(std::string_view replacement) const;

 private:
  std::string_view text_;
  std::vector<bool> hidden_;
};

/// `text` with every occurrence of each of `secrets` hidden as Redaction::hide_occurrences does.
[[nodiscard]] std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets,
                                       std::string_view replacement);

/// Where the user info of a URL-like text may start: just past its scheme, a name (a letter, then
/// letters, digits, "+", "-" or ".") in any spelling and case, its ":" and any slashes after it
/// ("pgsql://", "POSTGRESQL:/", "https:"); white space before the name is passed over. 0 when the
/// text does not start so.
[[nodiscard]] std::size_t after_url_scheme(std::string_view text) noexcept;

/// The user name and password of a URL-like text, whatever its scheme's spelling: the user info
/// starts after the scheme (after_url_scheme; at the start when there is none, and in both places
/// when no slash follows the scheme's ":", since "name:" may then be a user name) and ends at an
/// "@"; its user is what stands before its first ":", its password the rest. A password may hold
/// an unescaped "@" or "/", so two readings are given: up to the last "@" of the text, and up to
/// the first one when it comes before any "/". Nothing when the text has no "@".
struct UserInfo {
  std::string_view user;
  std::string_view password;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
[[nodiscard]] std::vector<UserInfo> find_user_info(std::string_view url);

}  // namespace ds
