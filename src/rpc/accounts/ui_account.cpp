/*
 * Turns account data text into bytes, and gives whole-value entry points to the event-driven
 * UiAccountReader. Reading leaves the data as text in the form it was sent, and bytes come only
 * from a later decode call. Both decode paths, the one on UiAccountData and the one taken by the
 * streaming reader, meet in decode_binary_into, which does base64 itself and hands the other
 * encodings to a helper. Each size limit is tested as early as the encoding allows.
 */
#include "rpc/accounts/ui_account.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "common/debug_format.hpp"
#include "rpc/accounts/ui_account_reader.hpp"
#include "rpc/accounts/zstd_stream.hpp"
#include "rpc/json/sax_handler.hpp"

namespace ds::rpc {
namespace {

// Indexed by the numeric value of UiAccountEncoding, so the order must follow the enum: Base64Zstd
// is 4 and picks the last entry. These are debug names, not the JSON names.
constexpr std::array<std::string_view, 5> kEncodingVariants = {"Binary", "Base58", "Base64", "JsonParsed",
                                                               "Base64Zstd"};

// The read is evaluated as an argument, so the reader behind the reference is already filled when
// this body runs.
Result<UiAccount> finish(Result<void> read, const UiAccountReader& reader) {
  if (!read) return tl::unexpected(std::move(read.error()));
  return reader.ui_account();
}

std::string debug_data(const UiAccountData& data) {
  if (const auto* legacy = std::get_if<UiAccountData::LegacyBinary>(&data.value)) {
    return "LegacyBinary(" + debug_quote(legacy->text) + ")";
  }
  if (const auto* parsed = std::get_if<UiAccountData::Json>(&data.value)) {
    return fmt::format("Json(ParsedAccount {{ program: {}, parsed: {}, space: {} }})",
                       debug_quote(parsed->account.program), boost::json::serialize(parsed->account.parsed),
                       parsed->account.space);
  }
  // Only Binary is left here, so std::get finds its alternative.
  const auto& binary = std::get<UiAccountData::Binary>(data.value);
  return fmt::format("Binary({}, {})", debug_quote(binary.text),
                     kEncodingVariants[static_cast<std::size_t>(binary.encoding)]);
}

// Base64 text decoded a piece at a time straight into the decompressor: the compressed bytes are
// never held whole next to the text and the output.
Expected<void, DataFailure> decode_base64_zstd(std::string_view text, std::size_t max_data,
                                               std::vector<std::uint8_t>& out) {
  // A cut at a multiple of four characters lets each piece decode on its own: 65536 characters
  // give 49152 bytes.
  constexpr std::size_t kPieceText = std::size_t{64} << 10;  // whole 4-character groups
  const auto size = common::base64_decoded_size(text);
  if (!size) return tl::unexpected(DataFailure::Undecodable);
  // Sized for the largest piece. Unpadded text of 100000 characters takes a 49152-byte buffer,
  // used in full first and then for the 25848 bytes of the remaining 34464 characters.
  std::vector<std::uint8_t> piece(std::min(*size, kPieceText / 4 * 3));
  ZstdStreamDecoder zstd(max_data);
  while (!text.empty()) {
    const std::string_view part = text.substr(0, kPieceText);
    text.remove_prefix(part.size());
    // Padding may only end the whole text.
    if (!text.empty() && part.back() == '=') return tl::unexpected(DataFailure::Undecodable);
    // The unchecked dereference relies on the whole text having had a size and on the cut between
    // groups.
    const std::span<std::uint8_t> bytes(piece.data(), *common::base64_decoded_size(part));
    if (!common::base64_decode_into(part, bytes)) return tl::unexpected(DataFailure::Undecodable);
    if (auto written = zstd.write(bytes, out); !written) return written;
  }
  // Runs only after all the text was written. Empty text skips the loop, so this call alone
  // decides its result.
  return zstd.finish(out);
}

// Every encoding but base64, which the node is asked for: kept out of base64's way.
[[gnu::noinline]] Expected<void, DataFailure> decode_other_binary_into(std::string_view text,
                                                                       UiAccountEncoding encoding,
                                                                       std::vector<std::uint8_t>& out,
                                                                       const AccountLimits& limits) {
  switch (encoding) {
    case UiAccountEncoding::Base58: {
      // Tested before decoding because the cost of base58 conversion grows much faster than the
      // length of the text.
      if (text.size() > limits.max_base58_text) return tl::unexpected(DataFailure::Base58TooLong);
      auto decoded = chain::decode_base58(text);
      if (!decoded) return tl::unexpected(DataFailure::Undecodable);
      // The length of base58 text does not fix the size of its bytes: "1111" gives four zero
      // bytes, "zzzz" only three. The data limit is therefore tested on the result.
      if (decoded->size() > limits.max_data) return tl::unexpected(DataFailure::TooLarge);
      out = std::move(*decoded);
      return {};
    }
    case UiAccountEncoding::Base64Zstd: return decode_base64_zstd(text, limits.max_data, out);
    // Base64 is handled by the caller and is listed to keep the switch complete. The other two
    // names describe no byte encoding and end as Undecodable.
    case UiAccountEncoding::Base64:
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed: break;
  }
  return tl::unexpected(DataFailure::Undecodable);
}

}  // namespace

Expected<void, DataFailure> decode_binary_into(std::string_view text, UiAccountEncoding encoding,
                                               std::vector<std::uint8_t>& out, const AccountLimits& limits) {
  if (encoding != UiAccountEncoding::Base64) return decode_other_binary_into(text, encoding, out, limits);
  const auto size = common::base64_decoded_size(text);
  if (!size) return tl::unexpected(DataFailure::Undecodable);
  // Compared before the resize, so oversized text never makes `out` grow.
  if (*size > limits.max_data) return tl::unexpected(DataFailure::TooLarge);
  // The decoder fills exactly this many bytes: "AQID" resizes to 3 and gives 1, 2, 3. A buffer
  // that already has the capacity is not reallocated.
  out.resize(*size);
  if (!common::base64_decode_into(text, out)) return tl::unexpected(DataFailure::Undecodable);
  return {};
}

std::optional<std::vector<std::uint8_t>> decode_binary(std::string_view text, UiAccountEncoding encoding,
                                                       const AccountLimits& limits) {
  std::vector<std::uint8_t> out;
  if (!decode_binary_into(text, encoding, out, limits)) return std::nullopt;
  return out;
}

// Legacy text carries no encoding name and is taken as base58. The reason for a failure is dropped
// here; callers who need it use decode_binary_into.
std::optional<std::vector<std::uint8_t>> UiAccountData::decode(const AccountLimits& limits) const {
  if (const auto* legacy = std::get_if<LegacyBinary>(&value)) {
    return decode_binary(legacy->text, UiAccountEncoding::Base58, limits);
  }
  if (const auto* binary = std::get_if<Binary>(&value)) return decode_binary(binary->text, binary->encoding, limits);
  return std::nullopt;
}

Result<UiAccount> read_ui_account(std::string_view json_text) {
  UiAccountReader reader;
  return finish(json::read_text(json_text, reader), reader);
}

Result<UiAccount> read_ui_account(const boost::json::value& value) {
  UiAccountReader reader;
  return finish(json::read_value(value, reader), reader);
}

// Data goes first, so an owner is not parsed for an account whose data already failed.
std::optional<Account> decode_account(const UiAccount& account, const AccountLimits& limits) {
  auto data = account.data.decode(limits);
  if (!data) return std::nullopt;
  const auto owner = chain::Pubkey::from_str(account.owner);
  if (!owner) return std::nullopt;
  return Account{account.lamports, std::move(*data), *owner, account.executable, account.rent_epoch};
}

std::string debug_string(const UiAccount& account) {
  return fmt::format("UiAccount {{ lamports: {}, data: {}, owner: {}, executable: {}, rent_epoch: {}, space: {} }}",
                     account.lamports, debug_data(account.data), debug_quote(account.owner), account.executable,
                     account.rent_epoch, account.space ? fmt::format("Some({})", *account.space) : std::string("None"));
}

}  // namespace ds::rpc
