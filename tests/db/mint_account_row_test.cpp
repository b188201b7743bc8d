// The row described once: the statements made from the column table are the texts the command has
// always sent, byte for byte, and the values go out in the forms the server reads.
#include "db/mint_account_row.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/row_arrays.hpp"
#include "db/upsert_mint_account.hpp"
#include "db/verify_mint_accounts.hpp"

namespace ds::db {
namespace {

// Each text is compared whole, so a changed space, line break or column order fails as surely as
// changed SQL. In the comparing statements a verdict is a sum of bits: 1 for the version, 2 for
// the bytes, 4 for the document, and 8 alone for an address with no stored row. A row whose
// version and document differ gets 1 | 4 = 5, so it falls in the range 1 to 7 and in the counts
// for bits 1 and 4, but not in the count for bit 2.
TEST(MintAccountRow, TheStatementsAreTheTextsTheCommandHasAlwaysSent) {
  // Pairs the text built from the column table with the literal it has to equal; the name tells
  // the long texts apart when a comparison fails.
  struct Case {
    const char* name;
    std::string_view made;
    std::string_view sent;
  };
  // The batch upserts take the rows of unnest as they come, and PostgreSQL refuses an ON CONFLICT
  // DO UPDATE that would touch one row twice, so the addresses within a batch must differ. The
  // comparing statement accepts repeats: DISTINCT ON with position DESC keeps the last occurrence.
  // If "A" stands at positions 1 and 3, the verdict is that of position 3.
  const Case cases[] = {
      {"kUpsertMintAccountSql", kUpsertMintAccountSql,

       "INSERT INTO public.mint_accounts (\n"
       "                program_derived_address, version, bytes, deserialized_data\n"
       "            ) VALUES (\n"
       "                $1::text, $2::smallint, $3::bytea, $4::text::jsonb\n"
       "            )\n"
       "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
       "                version = EXCLUDED.version,\n"
       "                bytes = EXCLUDED.bytes,\n"
       "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, mint_accounts.deserialized_data),\n"
       "                db_updated_at = NOW()"},
      {"kUpsertChangedMintAccountSql", kUpsertChangedMintAccountSql,

       "INSERT INTO public.mint_accounts (\n"
       "                program_derived_address, version, bytes, deserialized_data\n"
       "            ) VALUES (\n"
       "                $1::text, $2::smallint, $3::bytea, $4::text::jsonb\n"
       "            )\n"
       "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
       "                version = EXCLUDED.version,\n"
       "                bytes = EXCLUDED.bytes,\n"
       "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, mint_accounts.deserialized_data),\n"
       "                db_updated_at = NOW()\n"
       "            WHERE (mint_accounts.version, mint_accounts.bytes, mint_accounts.deserialized_data)\n"
       "                IS DISTINCT FROM (EXCLUDED.version, EXCLUDED.bytes, EXCLUDED.deserialized_data)"},
      {"kUpsertMintAccountBatchSql", kUpsertMintAccountBatchSql,

       "INSERT INTO public.mint_accounts (\n"
       "                program_derived_address, version, bytes, deserialized_data\n"
       "            )\n"
       "            SELECT program_derived_address, version, bytes, deserialized_data::jsonb\n"
       "            FROM unnest($1::text[], $2::smallint[], $3::bytea[], $4::text[])\n"
       "                AS batch (program_derived_address, version, bytes, deserialized_data)\n"
       "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
       "                version = EXCLUDED.version,\n"
       "                bytes = EXCLUDED.bytes,\n"
       "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, mint_accounts.deserialized_data),\n"
       "                db_updated_at = NOW()"},
      {"kUpsertChangedMintAccountBatchSql", kUpsertChangedMintAccountBatchSql,

       "INSERT INTO public.mint_accounts (\n"
       "                program_derived_address, version, bytes, deserialized_data\n"
       "            )\n"
       "            SELECT program_derived_address, version, bytes, deserialized_data::jsonb\n"
       "            FROM unnest($1::text[], $2::smallint[], $3::bytea[], $4::text[])\n"
       "                AS batch (program_derived_address, version, bytes, deserialized_data)\n"
       "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
       "                version = EXCLUDED.version,\n"
       "                bytes = EXCLUDED.bytes,\n"
       "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, mint_accounts.deserialized_data),\n"
       "                db_updated_at = NOW()\n"
       "            WHERE (mint_accounts.version, mint_accounts.bytes, mint_accounts.deserialized_data)\n"
       "                IS DISTINCT FROM (EXCLUDED.version, EXCLUDED.bytes, EXCLUDED.deserialized_data)"},
      {"kCompareBatchSql", kCompareBatchSql,

       "INSERT INTO backfill_verdicts (program_derived_address, verdict) "
       "SELECT DISTINCT ON (batch.program_derived_address) batch.program_derived_address, "
       "CASE WHEN stored.program_derived_address IS NULL THEN 8 "
       "ELSE (CASE WHEN stored.version IS DISTINCT FROM batch.version THEN 1 ELSE 0 END) "
       "| (CASE WHEN stored.bytes IS DISTINCT FROM batch.bytes THEN 2 ELSE 0 END) "
       "| (CASE WHEN stored.deserialized_data IS DISTINCT FROM batch.deserialized_data::jsonb THEN 4 ELSE 0 END) END "
       "FROM unnest($1::text[], $2::smallint[], $3::bytea[], $4::text[]) WITH ORDINALITY "
       "AS batch (program_derived_address, version, bytes, deserialized_data, position) "
       "LEFT JOIN public.mint_accounts AS stored ON stored.program_derived_address = batch.program_derived_address "
       "ORDER BY batch.program_derived_address, batch.position DESC "
       "ON CONFLICT (program_derived_address) DO UPDATE SET verdict = EXCLUDED.verdict"},
      {"kCountVerdictsSql", kCountVerdictsSql,

       "SELECT count(*) FILTER (WHERE verdict = 0), count(*) FILTER (WHERE verdict = 8), "
       "count(*) FILTER (WHERE verdict BETWEEN 1 AND 7), count(*) FILTER (WHERE verdict & 1 <> 0), "
       "count(*) FILTER (WHERE verdict & 2 <> 0), count(*) FILTER (WHERE verdict & 4 <> 0) FROM backfill_verdicts"},
      {"kVerdictExamplesSql", kVerdictExamplesSql,

       "(SELECT program_derived_address, verdict FROM backfill_verdicts WHERE verdict = 8 "
       "ORDER BY program_derived_address LIMIT $1::integer) UNION ALL "
       "(SELECT program_derived_address, verdict FROM backfill_verdicts WHERE verdict BETWEEN 1 AND 7 "
       "ORDER BY program_derived_address LIMIT $1::integer)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.made, c.sent) << c.name;
}

// The type at index i belongs to parameter $i+1 in the statements above. The document is declared
// as text, not jsonb, because the upserts cast it themselves ($4::text::jsonb for a row,
// deserialized_data::jsonb for a batch).
TEST(MintAccountRow, ParametersHaveTheColumnsTypes) {
  EXPECT_EQ(kRowParamTypes, (std::array<std::uint32_t, 4>{kTextOid, kInt2Oid, kByteaOid, kTextOid}));
  EXPECT_EQ(kBatchParamTypes,
            (std::array<std::uint32_t, 4>{kTextArrayOid, kInt2ArrayOid, kByteaArrayOid, kTextArrayOid}));
}

// Writes the low `width` bytes of the value, highest first, which is network byte order as
// PostgreSQL's binary formats use it. be(0xfffe, 2) shifts by 8 and then 0 and gives ff fe; be(1,
// 4) gives 00 00 00 01. The width may be at most 4, since a 32-bit value cannot be shifted by 32
// or more.
std::string be(std::uint32_t value, int width) {
  std::string out;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  return out;
}

// The zero and the 255 in the middle and at the end would show a value cut at a terminator or
// treated as text. It stands before kRow, which is built from it, because objects at namespace
// scope are initialised in their order within the file.
const std::vector<std::uint8_t> kData = {1, 2, 0, 255};
// The negative version checks the sign: -2 as a 16-bit two's complement number is 0xfffe, the
// value the expectations below spell out.
const MintAccountRow kRow{"Addr1", -2, kData, R"({"a":1})"};

TEST(MintAccountRow, OneRowGoesAsItsFourParametersInBinary) {
  // Expected values are written out by hand instead of being read back through the code under
  // test. The length 4 given with the bytes literal matters, as a string made without it would end
  // at the zero byte.
  const RowParams params(kRow);
  ASSERT_EQ(params.params().size(), 4u);
  const std::vector<std::string> expected = {"Addr1", be(0xfffe, 2), std::string("\x01\x02\x00\xff", 4), R"({"a":1})"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& param = params.params()[i];
    EXPECT_EQ(param.type_oid, kRowParamTypes[i]) << i;
    EXPECT_EQ(std::string(param.bytes.data(), param.bytes.size()), expected[i]) << i;
    EXPECT_FALSE(param.null) << i;
  }
}

// A binary array as the server reads it: dimensions, no NULLs, the element type, the count and
// lower bound, then each element as its length and bytes.
std::string array_of(std::uint32_t oid, const std::vector<std::string>& elements) {
  // The header is five 4-byte numbers, 20 bytes in all. Two smallint elements then add 2 * (4 + 2)
  // = 12 bytes, so the version array in the test below is 32 bytes long.
  std::string out = be(1, 4) + be(0, 4) + be(oid, 4) + be(static_cast<std::uint32_t>(elements.size()), 4) + be(1, 4);
  for (const auto& e : elements) out += be(static_cast<std::uint32_t>(e.size()), 4) + e;
  return out;
}

TEST(MintAccountRow, RowsGoAsOneArrayPerColumnInTheirOrder) {
  // Empty bytes and an empty document must arrive as elements of length 0, not as NULLs, which the
  // binary format marks with length -1. The second row carries both cases.
  const std::vector<std::uint8_t> empty;
  const std::vector<MintAccountRow> rows = {kRow, {"B", 7, empty, ""}};
  const RowArrays arrays(rows);
  const auto params = arrays.params();
  const std::vector<std::string> expected = {
      array_of(kTextOid, {"Addr1", "B"}),
      array_of(kInt2Oid, {be(0xfffe, 2), be(7, 2)}),
      array_of(kByteaOid, {std::string("\x01\x02\x00\xff", 4), ""}),
      array_of(kTextOid, {R"({"a":1})", ""}),
  };
  // Index i picks the same column in the parameters, the types and the expected arrays, so two
  // columns swapped in any one of them fail here.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(params[i].type_oid, kBatchParamTypes[i]) << i;
    EXPECT_EQ(std::string(params[i].bytes.data(), params[i].bytes.size()), expected[i]) << i;
  }
}

TEST(MintAccountRow, ACopyTupleHoldsEachFieldWithItsLengthAndTheDocumentAsJsonb) {
  std::string tuple;
  append_copy_tuple(tuple, kRow);
  // A tuple of COPY's binary format opens with its field count in 2 bytes, here 4. The document's
  // length is 8, not 7, because binary jsonb puts a version byte of 1 before the 7 characters of
  // text. The whole tuple has 2 + 9 + 6 + 8 + 12 = 37 bytes.
  const std::string expected = be(4, 2) + be(5, 4) + "Addr1" + be(2, 4) + be(0xfffe, 2) + be(4, 4) +
                               std::string("\x01\x02\x00\xff", 4) + be(8, 4) + "\x01" + R"({"a":1})";
  EXPECT_EQ(tuple, expected);
}

}  // namespace
}  // namespace ds::db
