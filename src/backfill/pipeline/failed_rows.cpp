/*
 * Groups failures under a key of SQLSTATE and message, which index_ maps to a position in causes_.
 * Positions stay valid because causes are only appended; sorting works on a copy.
 */
#include "backfill/pipeline/failed_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ds::backfill {

void FailedRows::add(const Error& error, std::string_view address) {
  ++rows_;
  std::string words = error.cause_count() == 0 ? error.message() : fmt::format("{}: {}", error.message(), error.gist());
  std::string key = error.code() + '\n' + words;
  auto at = index_.find(key);
  if (at == index_.end()) {
    // With 32 causes known, a failure with a new key goes to a shared entry, which becomes the
    // 33rd; failures of known causes still count under their own.
    if (causes_.size() >= kMostCauses) {
      words = std::string(kOtherCauses);
      key = "\n" + words;
      at = index_.find(key);
    }
    if (at == index_.end()) {
      const bool other = words == kOtherCauses;
      at = index_.emplace(std::move(key), causes_.size()).first;
      causes_.push_back(Cause{std::move(words), other ? std::string() : error.code(), 0, std::string(address)});
    }
  }
  auto& cause = causes_[at->second];
  ++cause.rows;
  // An earlier failure may have come without an address, so the first one known is filled in
  // later.
  if (cause.first_address.empty()) cause.first_address = address;
}

std::vector<FailedRows::Cause> FailedRows::by_rows() const {
  auto sorted = causes_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Cause& a, const Cause& b) { return a.rows > b.rows; });
  return sorted;
}

std::string FailedRows::describe(const Cause& cause) {
  auto line = fmt::format("{} {}: {}", cause.rows, cause.rows == 1 ? "row" : "rows", cause.words);
  if (!cause.sqlstate.empty()) line += fmt::format(" (SQLSTATE {})", cause.sqlstate);
  if (!cause.first_address.empty()) line += fmt::format("; the first: {}", cause.first_address);
  return line;
}

}  // namespace ds::backfill
