/*
 * Writes the settings of a program accounts query as a JSON object. The first to_json builds the
 * shared members, and the paged version calls it and appends its own, so a member added to the
 * first shows up in both. Optional settings take one of two routes: through optional_json an unset
 * one becomes null, while behind a plain if it leaves no key at all. Filters are converted one by
 * one through FilterToJson, in their given order.
 */
#include "rpc/request/rpc_program_accounts_config.hpp"

#include <boost/json/array.hpp>

namespace ds::rpc {
namespace {

std::string_view commitment_word(CommitmentLevel level) {
  switch (level) {
    case CommitmentLevel::Processed: return "processed";
    case CommitmentLevel::Confirmed: return "confirmed";
    case CommitmentLevel::Finalized: return "finalized";
  }
  // Reached only by a value outside the enumerators; it gives the same word as CommitmentConfig's
  // default level.
  return "finalized";
}

// kind decides which field is read, text or bytes; the other is ignored even when filled. The key
// "bytes" holds a string for the two text encodings and an array of numbers otherwise.
boost::json::value memcmp_json(const Memcmp& memcmp) {
  boost::json::object object;
  object.emplace("offset", memcmp.offset);
  switch (memcmp.bytes.kind) {
    case MemcmpEncodedBytes::Kind::Base58:
      object.emplace("encoding", "base58");
      object.emplace("bytes", memcmp.bytes.text);
      break;
    case MemcmpEncodedBytes::Kind::Base64:
      object.emplace("encoding", "base64");
      object.emplace("bytes", memcmp.bytes.text);
      break;
    case MemcmpEncodedBytes::Kind::Bytes: {
      object.emplace("encoding", "bytes");
      boost::json::array bytes;
      // Each byte becomes a JSON number, so the bytes 0x01 0xff are written as [1,255].
      for (auto b : memcmp.bytes.bytes) bytes.emplace_back(b);
      object.emplace("bytes", std::move(bytes));
      break;
    }
  }
  return object;
}

// One overload per alternative of RpcFilterType: std::visit needs a match for each, so a new
// filter kind must be added here too.
struct FilterToJson {
  boost::json::value operator()(const DataSizeFilter& f) const { return boost::json::object{{"dataSize", f.size}}; }
  boost::json::value operator()(const Memcmp& f) const { return boost::json::object{{"memcmp", memcmp_json(f)}}; }
  boost::json::value operator()(const TokenAccountStateFilter&) const { return "tokenAccountState"; }
};

template <class T, class F>
boost::json::value optional_json(const std::optional<T>& value, F&& convert) {
  // convert runs only when a value is present, so the callbacks need no check of their own.
  if (!value) return nullptr;
  return convert(*value);
}

}  // namespace

boost::json::object to_json(const RpcProgramAccountsConfig& config) {
  boost::json::object object;
  // A list that is set but empty gives [], which differs from the null of an unset one.
  object.emplace("filters", optional_json(config.filters, [](const std::vector<RpcFilterType>& filters) {
                   boost::json::array array;
                   for (const auto& f : filters) array.push_back(std::visit(FilterToJson{}, f));
                   return boost::json::value(std::move(array));
                 }));
  const auto& account = config.account_config;
  object.emplace("encoding",
                 optional_json(account.encoding, [](UiAccountEncoding e) { return boost::json::value(to_string(e)); }));
  object.emplace("dataSlice", optional_json(account.data_slice, [](const UiDataSliceConfig& s) {
                   return boost::json::value(boost::json::object{{"offset", s.offset}, {"length", s.length}});
                 }));
  if (account.commitment) object.emplace("commitment", commitment_word(account.commitment->commitment));
  object.emplace("minContextSlot",
                 optional_json(account.min_context_slot, [](std::uint64_t slot) { return boost::json::value(slot); }));
  object.emplace("withContext", optional_json(config.with_context, [](bool b) { return boost::json::value(b); }));
  object.emplace("sortResults", optional_json(config.sort_results, [](bool b) { return boost::json::value(b); }));
  return object;
}

boost::json::object to_json(const RpcProgramAccountsV2Config& config) {
  // emplace appends a new key and leaves an existing one unchanged, so the paging members follow
  // the shared ones and cannot replace them.
  boost::json::object object = to_json(config.config);
  // Written even at its default, so a first page with nothing else set ends in "limit":1000.
  object.emplace("limit", config.limit);
  if (config.pagination_key) object.emplace("paginationKey", *config.pagination_key);
  if (config.changed_since_slot) object.emplace("changedSinceSlot", *config.changed_since_slot);
  return object;
}

}  // namespace ds::rpc
