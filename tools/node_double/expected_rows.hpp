#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/c_handle.hpp"
#include "common/error.hpp"
#include "node_double/mint_generator.hpp"

namespace ds::tools {

/// Writes the rows a backfill of the generated accounts must leave in `public.mint_accounts`, one
/// per mint with metadata, in PostgreSQL's binary COPY form, columns (program_derived_address,
/// version, bytes, deserialized_data):
///
///   \copy t (program_derived_address, version, bytes, deserialized_data) FROM 'PATH' (FORMAT binary)
///
/// The version is the data's byte at offset 2, the document the JSON form of the generator's own
/// ledger record. Rows go out as they come, so any number of them takes bounded memory.
class ExpectedRowsWriter {
 public:
  /// Creates (or replaces) `path` and writes the header.
  [[nodiscard]] static Result<ExpectedRowsWriter> create(const std::filesystem::path& path);

  /// Writes the row of `account` when it is a mint with metadata (its ledger record generated);
  /// any other account is left out.
  [[nodiscard]] Result<void> add(const GeneratedAccount& account);
  /// Writes the trailer and closes the file.
  [[nodiscard]] Result<void> close();

  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }

 private:
  ExpectedRowsWriter() = default;
  [[nodiscard]] Result<void> put(std::string_view bytes);

  std::filesystem::path path_;
  UniqueFile file_;
  std::string row_;
  std::uint64_t rows_ = 0;
};

}  // namespace ds::tools
