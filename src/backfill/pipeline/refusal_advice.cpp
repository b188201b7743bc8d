/*
 * Turns a refusal and the way the query was asked into one sentence of advice, or nothing. The
 * refusal picks the case, then the query's settings pick the wording, so that an option is
 * suggested only where it would change the query that was refused.
 */
#include "backfill/pipeline/refusal_advice.hpp"

#include <vector>

#include <fmt/format.h>

namespace ds::backfill::pipeline {

std::optional<std::string> what_to_try(rpc::Refusal refusal, const RefusedQuery& query) {
  const bool one_call = query.page_size == 0;
  switch (refusal) {
    case rpc::Refusal::None: return std::nullopt;
    case rpc::Refusal::TooLarge:
      if (!one_call) {
        return std::string(
            "the node refused a page as too large for it; a smaller --page-size asks for fewer accounts at a time");
      }
      if (!query.one_call_only) return std::nullopt;
      return std::string(
          "the node will not list the program's accounts in one call; without --page-size 0 the run asks for them "
          "in pages, as --page-size N does");
    case rpc::Refusal::Forbidden: {
      // Gathers only the options that would alter this query. A one call with the mints filter
      // gets both, joined by ", or "; a paged query without the filter gets neither, and the text
      // points to the plan instead.
      std::vector<std::string> ways;
      if (query.mints_only) ways.emplace_back("leaving out --mints-only, which sends the query without a filter");
      if (one_call) ways.emplace_back("--page-size N, which asks in pages");
      const std::string why =
          "the node refused the query (HTTP 403): providers refuse program-account queries that their plan or their "
          "filter rules do not allow";
      if (ways.empty()) return why + "; see what the plan of the URL's key allows";
      return fmt::format("{}; try {}", why, fmt::join(ways, ", or "));
    }
    case rpc::Refusal::FilterRule:
      if (!query.mints_only) return std::nullopt;
      return std::string(
          "the node refused the query's filter (--mints-only asks for mints with a memcmp filter); leaving out "
          "--mints-only sends the query without one");
    case rpc::Refusal::Deprioritized:
      if (one_call) {
        return std::string(
            "the node put off the one call as too heavy for it now; --page-size 5000 asks for the accounts in pages");
      }
      return std::string(
          "the node put off a page as too heavy for it now; a smaller --page-size, or fewer requests a second "
          "(--rpc-rate), may pass");
  }
  // Each case above returns, so this is reached only by a value that none of them names, which
  // gets no advice.
  return std::nullopt;
}

}  // namespace ds::backfill::pipeline
