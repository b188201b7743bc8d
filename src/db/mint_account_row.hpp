#pragma once
// The row of public.mint_accounts, described once: its columns, how each is sent (its parameter
// type) and stored (its cast), and what the upsert does with it when the address is there already.
// The statements that write or compare rows, their parameter types, the batch arrays and the binary
// COPY form of a row all follow from kMintAccountColumns; sql/mint_accounts.sql creates the table.
// Header only, so that the node double writes the rows a backfill must leave in the same form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/binary_array.hpp"

namespace ds::db {

/// One row as the writers take it; everything is borrowed.
struct MintAccountRow {
  std::string_view program_derived_address;
  std::int16_t version = 0;
  std::span<const std::uint8_t> bytes;
  /// The ledger record as compact JSON text.
  std::string_view deserialized_data;
};

/// What the upsert does with a column of a row whose address is stored already.
enum class OnConflict : std::uint8_t {
  Key,             // the conflict target: not updated
  Replace,         // takes the new value
  KeepWhenAbsent,  // takes the new value, unless that is NULL
};

struct Column {
  std::string_view name;
  /// The parameter's type as sent (binary), by name and by OID, and the OID of its array.
  std::string_view param_type;
  std::uint32_t oid = 0;
  std::uint32_t array_oid = 0;
  /// The cast that turns the parameter into the stored type ("" when it is the stored type).
  std::string_view stored_cast;
  OnConflict on_conflict = OnConflict::Replace;
};

inline constexpr std::array<Column, 4> kMintAccountColumns = {{
    {"program_derived_address", "text", kTextOid, kTextArrayOid, "", OnConflict::Key},
    {"version", "smallint", kInt2Oid, kInt2ArrayOid, "", OnConflict::Replace},
    {"bytes", "bytea", kByteaOid, kByteaArrayOid, "", OnConflict::Replace},
    {"deserialized_data", "text", kTextOid, kTextArrayOid, "::jsonb", OnConflict::KeepWhenAbsent},
}};
inline constexpr std::size_t kMintAccountColumnCount = kMintAccountColumns.size();

/// The table, the column of its conflict target, and what every update sets besides the columns.
inline constexpr std::string_view kMintAccountsTable = "public.mint_accounts";
inline constexpr std::string_view kMintAccountsKey = "program_derived_address";
inline constexpr std::string_view kUpdateStamp = "db_updated_at = NOW()";

/// The parameter types of the per-row statements and of the set-based ones (their arrays).
inline constexpr auto kRowParamTypes = [] {
  std::array<std::uint32_t, kMintAccountColumnCount> types{};
  for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) types[i] = kMintAccountColumns[i].oid;
  return types;
}();
inline constexpr auto kBatchParamTypes = [] {
  std::array<std::uint32_t, kMintAccountColumnCount> types{};
  for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) types[i] = kMintAccountColumns[i].array_oid;
  return types;
}();

/// The version in its binary parameter form (int2, big-endian).
[[nodiscard]] inline std::array<char, 2> int2_bytes(std::int16_t value) {
  const auto wire = static_cast<std::uint16_t>(value);
  return {static_cast<char>(wire >> 8), static_cast<char>(wire & 0xff)};
}

/// The values of `row`, column by column, in their binary parameter form: views into `row`, and
/// into `version` for the version's bytes.
[[nodiscard]] inline std::array<std::span<const char>, kMintAccountColumnCount> row_fields(
    const MintAccountRow& row, std::array<char, 2>& version) {
  static_assert(kMintAccountColumnCount == 4, "row_fields gives every column, in order");
  version = int2_bytes(row.version);
  return {chars(row.program_derived_address), std::span<const char>(version), chars(row.bytes),
          chars(row.deserialized_data)};
}

/// PostgreSQL's binary COPY form: the signature, then flags and the header extension's length,
/// both 0; the rows' tuples; a field count of -1.
inline constexpr std::string_view kCopyBinaryHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
inline constexpr std::string_view kCopyBinaryTrailer{"\377\377", 2};

/// Appends `row` as one tuple of PostgreSQL's binary COPY form: the field count, then each field
/// as its length and its bytes (a jsonb field leads with its format version, 1).
inline void append_copy_tuple(std::string& out, const MintAccountRow& row) {
  const auto put_be = [&out](std::uint32_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  };
  put_be(static_cast<std::uint32_t>(kMintAccountColumnCount), 2);
  std::array<char, 2> version{};
  const auto fields = row_fields(row, version);
  for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) {
    const bool jsonb = kMintAccountColumns[i].stored_cast == "::jsonb";
    put_be(static_cast<std::uint32_t>(fields[i].size() + (jsonb ? 1 : 0)), 4);
    if (jsonb) out.push_back('\1');
    out.append(fields[i].data(), fields[i].size());
  }
}

/// The columns the upsert updates (all but the key).
inline constexpr std::size_t kUpdatedColumnCount = [] {
  std::size_t count = 0;
  for (const auto& column : kMintAccountColumns) count += column.on_conflict != OnConflict::Key ? 1 : 0;
  return count;
}();
/// The verdict of a verification on a row that is not stored; below it, one bit for each updated
/// column (in order) that differs.
inline constexpr std::size_t kMissingVerdict = std::size_t{1} << kUpdatedColumnCount;

namespace sql_text {

/// Writes a statement's text, or only counts it (out == nullptr), at compile time.
class Sink {
 public:
  constexpr explicit Sink(char* out) : out_(out) {}
  constexpr Sink& operator<<(std::string_view text) {
    for (const char c : text) {
      if (out_ != nullptr) out_[size_] = c;
      ++size_;
    }
    return *this;
  }
  constexpr Sink& operator<<(std::size_t number) {
    char digits[20] = {};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (n > 0) *this << std::string_view(&digits[--n], 1);
    return *this;
  }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

using Writer = void (*)(Sink&);

template <Writer Write>
consteval std::size_t length() {
  Sink sink(nullptr);
  Write(sink);
  return sink.size();
}

/// The text `Write` writes, NUL-terminated, made at compile time.
template <Writer Write>
inline constexpr auto kText = [] {
  std::array<char, length<Write>() + 1> text{};
  Sink sink(text.data());
  Write(sink);
  return text;
}();

/// `each(sink, column)` for each column (that `keep` keeps), with `separator` between them.
template <class Each, class Keep>
constexpr void join(Sink& sink, std::string_view separator, Each each, Keep keep) {
  bool first = true;
  for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) {
    if (!keep(kMintAccountColumns[i])) continue;
    if (!first) sink << separator;
    first = false;
    each(sink, i, kMintAccountColumns[i]);
  }
}
inline constexpr auto kEveryColumn = [](const Column&) { return true; };
inline constexpr auto kUpdatedColumns = [](const Column& column) { return column.on_conflict != OnConflict::Key; };

constexpr void names(Sink& sink, std::string_view prefix = "") {
  join(
      sink, ", ", [&](Sink& s, std::size_t, const Column& c) { s << prefix << c.name; }, kEveryColumn);
}

constexpr void insert_head(Sink& sink) {
  sink << "INSERT INTO " << kMintAccountsTable << " (\n                ";
  names(sink);
  sink << "\n            )";
}

constexpr void on_conflict(Sink& sink) {
  sink << "\n            ON CONFLICT (" << kMintAccountsKey << ") DO UPDATE SET\n";
  join(
      sink, "",
      [](Sink& s, std::size_t, const Column& c) {
        s << "                " << c.name << " = ";
        if (c.on_conflict == OnConflict::KeepWhenAbsent) {
          s << "COALESCE(EXCLUDED." << c.name << ", mint_accounts." << c.name << ")";
        } else {
          s << "EXCLUDED." << c.name;
        }
        s << ",\n";
      },
      kUpdatedColumns);
  sink << "                " << kUpdateStamp;
}

constexpr void unless_unchanged(Sink& sink) {
  sink << "\n            WHERE (";
  join(
      sink, ", ", [](Sink& s, std::size_t, const Column& c) { s << "mint_accounts." << c.name; }, kUpdatedColumns);
  sink << ")\n                IS DISTINCT FROM (";
  join(
      sink, ", ", [](Sink& s, std::size_t, const Column& c) { s << "EXCLUDED." << c.name; }, kUpdatedColumns);
  sink << ")";
}

constexpr void row_values(Sink& sink) {
  sink << " VALUES (\n                ";
  join(
      sink, ", ",
      [](Sink& s, std::size_t i, const Column& c) { s << "$" << (i + 1) << "::" << c.param_type << c.stored_cast; },
      kEveryColumn);
  sink << "\n            )";
}

constexpr void unnest(Sink& sink) {
  sink << "unnest(";
  join(
      sink, ", ", [](Sink& s, std::size_t i, const Column& c) { s << "$" << (i + 1) << "::" << c.param_type << "[]"; },
      kEveryColumn);
  sink << ")";
}

constexpr void batch_select(Sink& sink) {
  sink << "\n            SELECT ";
  join(
      sink, ", ", [](Sink& s, std::size_t, const Column& c) { s << c.name << c.stored_cast; }, kEveryColumn);
  sink << "\n            FROM ";
  unnest(sink);
  sink << "\n                AS batch (";
  names(sink);
  sink << ")";
}

/// The first fill's COPY of whole rows (its data in binary COPY form, append_copy_tuple).
constexpr void copy_rows(Sink& sink) {
  sink << "COPY " << kMintAccountsTable << " (";
  names(sink);
  sink << ") FROM STDIN (FORMAT binary)";
}

constexpr void upsert_row(Sink& sink) {
  insert_head(sink);
  row_values(sink);
  on_conflict(sink);
}
constexpr void upsert_changed_row(Sink& sink) {
  upsert_row(sink);
  unless_unchanged(sink);
}
constexpr void upsert_batch(Sink& sink) {
  insert_head(sink);
  batch_select(sink);
  on_conflict(sink);
}
constexpr void upsert_changed_batch(Sink& sink) {
  upsert_batch(sink);
  unless_unchanged(sink);
}

/// The verdict on a compared row: the sum of 1 << i for each updated column i (in order) that
/// differs from the stored one, or kMissingVerdict when no row is stored.
constexpr void compare_batch(Sink& sink) {
  sink << "INSERT INTO backfill_verdicts (" << kMintAccountsKey << ", verdict) "
       << "SELECT DISTINCT ON (batch." << kMintAccountsKey << ") batch." << kMintAccountsKey << ", "
       << "CASE WHEN stored." << kMintAccountsKey << " IS NULL THEN " << kMissingVerdict << " ELSE ";
  std::size_t bit = 1;
  join(
      sink, "| ",
      [&bit](Sink& s, std::size_t, const Column& c) {
        s << "(CASE WHEN stored." << c.name << " IS DISTINCT FROM batch." << c.name << c.stored_cast << " THEN " << bit
          << " ELSE 0 END) ";
        bit *= 2;
      },
      kUpdatedColumns);
  sink << "END FROM ";
  unnest(sink);
  sink << " WITH ORDINALITY AS batch (";
  names(sink);
  sink << ", position) LEFT JOIN " << kMintAccountsTable << " AS stored ON stored." << kMintAccountsKey << " = batch."
       << kMintAccountsKey << " ORDER BY batch." << kMintAccountsKey << ", batch.position DESC "
       << "ON CONFLICT (" << kMintAccountsKey << ") DO UPDATE SET verdict = EXCLUDED.verdict";
}

/// The verdicts counted: equal, missing, differing, then differing in each updated column.
constexpr void count_verdicts(Sink& sink) {
  sink << "SELECT count(*) FILTER (WHERE verdict = 0), count(*) FILTER (WHERE verdict = " << kMissingVerdict
       << "), count(*) FILTER (WHERE verdict BETWEEN 1 AND " << (kMissingVerdict - 1) << "), ";
  std::size_t bit = 1;
  join(
      sink, ", ",
      [&bit](Sink& s, std::size_t, const Column&) {
        s << "count(*) FILTER (WHERE verdict & " << bit << " <> 0)";
        bit *= 2;
      },
      kUpdatedColumns);
  sink << " FROM backfill_verdicts";
}

/// $1: how many examples of each kind (integer): the missing rows, then the differing ones.
constexpr void verdict_examples(Sink& sink) {
  sink << "(SELECT " << kMintAccountsKey << ", verdict FROM backfill_verdicts WHERE verdict = " << kMissingVerdict
       << " ORDER BY " << kMintAccountsKey << " LIMIT $1::integer) UNION ALL (SELECT " << kMintAccountsKey
       << ", verdict FROM backfill_verdicts WHERE verdict BETWEEN 1 AND " << (kMissingVerdict - 1) << " ORDER BY "
       << kMintAccountsKey << " LIMIT $1::integer)";
}

}  // namespace sql_text

}  // namespace ds::db
