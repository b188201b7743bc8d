#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace ds::backfill {

/// The failed rows of a run grouped by their cause, for the end of the run: the log's lines and
/// the run report. A cause is the failure's outermost message with the gist of what caused it
/// (the server's or libpq's words) and its SQLSTATE where there is one, so that rows refused for
/// one reason are one cause whatever details their errors carry.
class FailedRows {
 public:
  struct Cause {
    std::string words;     // "failed inserting mint account db: ERROR: cannot execute INSERT in a ..."
    std::string sqlstate;  // empty when the cause has none
    std::uint64_t rows = 0;
    std::string first_address;  // of the first row that failed for it; empty when not known
  };

  /// Causes kept apart at most; the rows of further ones count under kOtherCauses.
  static constexpr std::size_t kMostCauses = 32;
  static constexpr std::string_view kOtherCauses = "other causes";

  /// Counts one failed row at `address` (empty when the account had no row to write).
  void add(const Error& error, std::string_view address);

  /// The causes, most rows first (of two with as many rows, the one met first).
  [[nodiscard]] std::vector<Cause> by_rows() const;
  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  [[nodiscard]] bool empty() const noexcept { return rows_ == 0; }

  /// One line for `cause`: "69025 rows: {words} (SQLSTATE 25006); the first: {address}".
  [[nodiscard]] static std::string describe(const Cause& cause);

 private:
  std::vector<Cause> causes_;  // in the order they were met
  std::unordered_map<std::string, std::size_t> index_;
  std::uint64_t rows_ = 0;
};

}  // namespace ds::backfill
