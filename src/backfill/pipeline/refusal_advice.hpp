#pragma once

// What to try when the node refuses the program-accounts query: the command's own options that
// lead round each refusal a provider makes (rpc::refusal_of tells which it is).

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/errors/failure_class.hpp"

namespace ds::backfill::pipeline {

/// How the refused query was asked.
struct RefusedQuery {
  /// Its pages (0: the one call).
  std::uint32_t page_size = 0;
  /// It carried the mints-only filter (--mints-only).
  bool mints_only = false;
  /// The operator asked for the one call whatever the node says (--page-size 0).
  bool one_call_only = false;
};

/// Words that name what to try after `refusal` of `query`, for the error's context; nothing when
/// the command has no way round it, or when the fetch takes that way itself (a one call refused
/// as too large, which it asks again in pages unless told not to).
[[nodiscard]] std::optional<std::string> what_to_try(rpc::Refusal refusal, const RefusedQuery& query);

}  // namespace ds::backfill::pipeline
