#pragma once

// What the account readers' tests put in their JSON: the owner and two keys.
#include <cstdint>
#include <string>
#include <vector>

#include "chain/base58.hpp"

namespace ds::rpc::testing {

/// A valid owner key: the token-2022 program.
inline constexpr const char* kOwner = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
inline const std::string kKeyA = ds::chain::encode_base58(std::vector<std::uint8_t>(32, 1));
inline const std::string kKeyB = ds::chain::encode_base58(std::vector<std::uint8_t>(32, 2));

}  // namespace ds::rpc::testing
