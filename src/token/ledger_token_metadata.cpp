/*
 * Builds the JSON form of a token record: first the metadata pairs, then the object that takes
 * them over. The same `storage` goes to every container, so moving a finished part into its parent
 * hands over its memory instead of copying it.
 */
#include "token/ledger_token_metadata.hpp"

#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace ds::ledger {
namespace {

// The null is built with `storage` too, so both outcomes share the parent's memory resource.
boost::json::value optional_text(const std::optional<std::string>& text, const boost::json::storage_ptr& storage) {
  if (text) return boost::json::value(boost::json::string_view(*text), storage);
  return boost::json::value(nullptr, storage);
}

}  // namespace

Result<boost::json::value> to_json(const TokenMetadata& record, boost::json::storage_ptr storage) noexcept {
  // The function is `noexcept`: an exception leaving it would end the process, so it becomes a
  // failed result.
  try {
    boost::json::array pairs(storage);
    pairs.reserve(record.additional_metadata.size());
    // Pairs become two-element arrays, not object members, so order and repeated keys survive:
    // (a,1), (a,2) gives [["a","1"],["a","2"]].
    for (const auto& [key, value] : record.additional_metadata) {
      boost::json::array pair(storage);
      pair.reserve(2);
      pair.emplace_back(boost::json::string_view(key));
      pair.emplace_back(boost::json::string_view(value));
      pairs.emplace_back(std::move(pair));
    }
    boost::json::object object(storage);
    object.reserve(11);
    object.emplace("name", boost::json::string_view(record.name));
    object.emplace("mint", boost::json::string_view(record.mint));
    object.emplace("symbol", boost::json::string_view(record.symbol));
    object.emplace("uri", boost::json::string_view(record.uri));
    object.emplace("decimals", record.decimals);
    object.emplace("mintAuthority", optional_text(record.mint_authority, storage));
    object.emplace("freezeAuthority", optional_text(record.freeze_authority, storage));
    object.emplace("supply", boost::json::string_view(record.supply));
    object.emplace("originChainId", record.origin_chain_id);
    object.emplace("originChainMint", boost::json::string_view(record.origin_chain_mint));
    object.emplace("additionalMetadata", std::move(pairs));
    return boost::json::value(std::move(object));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ds::ledger
