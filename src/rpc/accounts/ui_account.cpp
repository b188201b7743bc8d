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

constexpr std::array<std::string_view, 5> kEncodingVariants = {"Binary", "Base58", "Base64", "JsonParsed",
                                                               "Base64Zstd"};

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
  const auto& binary = std::get<UiAccountData::Binary>(data.value);
  return fmt::format("Binary({}, {})", debug_quote(binary.text),
                     kEncodingVariants[static_cast<std::size_t>(binary.encoding)]);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_binary(std::string_view text, UiAccountEncoding encoding) {
  switch (encoding) {
    case UiAccountEncoding::Base58: return chain::decode_base58(text);
    case UiAccountEncoding::Base64: return common::base64_decode(text);
    case UiAccountEncoding::Base64Zstd: {
      const auto compressed = common::base64_decode(text);
      if (!compressed) return std::nullopt;
      return zstd_decompress_stream(*compressed);
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed: return std::nullopt;
  }
  return std::nullopt;
}

bool decode_binary_into(std::string_view text, UiAccountEncoding encoding, std::vector<std::uint8_t>& out) {
  if (encoding == UiAccountEncoding::Base64) {
    const auto size = common::base64_decoded_size(text);
    if (!size) return false;
    out.resize(*size);
    return common::base64_decode_into(text, out);
  }
  auto decoded = decode_binary(text, encoding);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

std::optional<std::vector<std::uint8_t>> UiAccountData::decode() const {
  if (const auto* legacy = std::get_if<LegacyBinary>(&value))
    return decode_binary(legacy->text, UiAccountEncoding::Base58);
  if (const auto* binary = std::get_if<Binary>(&value)) return decode_binary(binary->text, binary->encoding);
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

std::optional<Account> decode_account(const UiAccount& account) {
  auto data = account.data.decode();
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
