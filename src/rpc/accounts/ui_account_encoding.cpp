/*
 * Converts encodings to and from their JSON names through one table, indexed by the enumerator's
 * numeric value.
 */
#include "rpc/accounts/ui_account_encoding.hpp"

#include <array>

namespace ds::rpc {
namespace {

// Must keep the enumerators' order: index 4 is Base64Zstd, so "base64+zstd" comes fifth.
constexpr std::array<std::string_view, 5> kEncodingNames = {"binary", "base58", "base64", "jsonParsed", "base64+zstd"};

}  // namespace

std::string_view to_string(UiAccountEncoding encoding) noexcept {
  return kEncodingNames[static_cast<std::size_t>(encoding)];
}

std::optional<UiAccountEncoding> encoding_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEncodingNames.size(); ++i) {
    if (kEncodingNames[i] == name) return static_cast<UiAccountEncoding>(i);
  }
  return std::nullopt;
}

}  // namespace ds::rpc
