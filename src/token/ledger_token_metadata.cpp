#include "token/ledger_token_metadata.hpp"

#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace ds::ledger {
namespace {

boost::json::value optional_text(const std::optional<std::string>& text) {
  if (text) return boost::json::value(*text);
  return nullptr;
}

}  // namespace

Result<boost::json::value> to_json(const TokenMetadata& record) noexcept {
  try {
    boost::json::array pairs;
    pairs.reserve(record.additional_metadata.size());
    for (const auto& [key, value] : record.additional_metadata) {
      pairs.emplace_back(boost::json::array{boost::json::string(key), boost::json::string(value)});
    }
    boost::json::object object;
    object.reserve(11);
    object.emplace("name", record.name);
    object.emplace("mint", record.mint);
    object.emplace("symbol", record.symbol);
    object.emplace("uri", record.uri);
    object.emplace("decimals", record.decimals);
    object.emplace("mintAuthority", optional_text(record.mint_authority));
    object.emplace("freezeAuthority", optional_text(record.freeze_authority));
    object.emplace("supply", record.supply);
    object.emplace("originChainId", record.origin_chain_id);
    object.emplace("originChainMint", record.origin_chain_mint);
    object.emplace("additionalMetadata", std::move(pairs));
    return boost::json::value(std::move(object));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ds::ledger
