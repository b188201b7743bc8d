/*
 * Converts 32-byte keys to and from base58 text in fixed buffers, using the base58 codec.
 */
#include "chain/pubkey.hpp"

#include <algorithm>

#include "chain/base58.hpp"

namespace ds::chain {

Pubkey Pubkey::from_slice(std::span<const std::uint8_t, kBytes> bytes) noexcept {
  Bytes copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Pubkey(copy);
}

PubkeyText Pubkey::to_base58() const noexcept {
  PubkeyText text;
  text.length_ = encode_base58(bytes_, text.chars_);
  return text;
}

Expected<Pubkey, PubkeyTextError> Pubkey::from_str(std::string_view text) noexcept {
  // Tested before decoding, so overlong text is BadLength even when it also holds bad characters.
  if (text.size() > PubkeyText::kMaxLen) return tl::unexpected(PubkeyTextError::BadLength);
  Bytes bytes{};
  const auto decoded = decode_base58_into(text, bytes);
  if (decoded.error) return tl::unexpected(PubkeyTextError::BadBase58);
  // The text "2" decodes without error to count 1, behind 31 zero bytes; this check rejects it.
  if (decoded.count != kBytes) return tl::unexpected(PubkeyTextError::BadLength);
  return Pubkey(bytes);
}

}  // namespace ds::chain
