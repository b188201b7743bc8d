#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "chain/pubkey.hpp"

namespace ds::rpc {

/// One account as the client returns it, with its data decoded to bytes (owned).
struct Account {
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  chain::Pubkey owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace ds::rpc
