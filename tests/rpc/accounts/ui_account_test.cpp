/*
 * Checks the reading of one account from JSON and the decoding of its data into bytes.
 * Table-driven tests come first: the shape cases run whole texts through read_ui_account() and
 * compare error messages, and the decode cases start from UiAccountData values built in memory.
 * Limit tests then call decode_binary_into() just at and just beyond what an account may cost. The
 * remaining tests join both halves, reading and then decoding, and drive UiAccountReader through a
 * chunked parser, through reset() and with its own limits. Reading keeps the data as text, so bad
 * content does not show until decoding.
 */
#include "rpc/accounts/ui_account.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>
#include <boost/json/parse.hpp>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "rpc/accounts/test_accounts.hpp"
#include "rpc/accounts/ui_account_reader.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/streamed_read.hpp"
#include "support/zstd_bomb.hpp"

namespace {

using ds::rpc::Account;
using ds::rpc::AccountLimits;
using ds::rpc::DataFailure;
using ds::rpc::UiAccount;
using ds::rpc::UiAccountData;
using ds::rpc::UiAccountEncoding;
using Bytes = std::vector<std::uint8_t>;

using ds::rpc::testing::kOwner;

// `data` is raw JSON. `extra` is appended after the last member and therefore has to begin with a
// comma. The rentEpoch is the largest 64-bit value, so a successful read also shows that the full
// unsigned range is taken.
std::string account_json(const std::string& data, const std::string& extra = "") {
  return R"({"lamports":5,"data":)" + data + R"(,"owner":")" + kOwner +
         R"(","executable":false,"rentEpoch":18446744073709551615)" + extra + "}";
}

Bytes zstd_compress(const Bytes& input) {
  // ZSTD_compressBound() is the worst-case size, so one call has room enough; the vector is cut to
  // the real size below.
  Bytes out(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3);
  // ZSTD_compress() returns either a length or an error code in the same type, so it has to be
  // tested before it is used as a size.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string b64(const Bytes& bytes) { return ds::common::base64_encode(bytes); }

// Nothing is escaped, so this suits text such as base58 that has no quotes or backslashes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// ---- shapes: what reads, and what fails the whole reply with which message ----------------------

struct ShapeCase {
  // Used as the test's name as well, so it must be unique in its table and made of letters and
  // digits.
  const char* name;
  std::string json;
  std::string error;  // empty: reads
};

class UiAccountShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(UiAccountShapeTest, ReadsOrFailsWithTheReadersMessage) {
  const auto& c = GetParam();
  const auto read = ds::rpc::read_ui_account(std::string_view(c.json));
  if (c.error.empty()) {
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
  } else {
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// Any failure inside "data" gives this one message, because the value is tried against several
// forms and no single form's reason is reported.
const std::string kDataMismatch = "data did not match any variant of untagged enum UiAccountData";

// A parsed value of `items` small strings: 32 bytes each as the value reader counts them, plus
// their text.
std::string parsed_list(std::size_t items) {
  std::string list = "[";
  // The items are empty strings, so parsed_list(3) is ["","",""] and parsed_list(0) is []. With no
  // text of their own, their cost is just the fixed amount per item.
  for (std::size_t i = 0; i < items; ++i) list += i == 0 ? R"("")" : R"(,"")";
  return list + "]";
}
// A list of kKept / 32 items is refused below and one item fewer is read, since the array itself
// costs something on top of its items. A lone string is tried at exactly kKept characters and at
// one more.
constexpr std::size_t kKept = ds::rpc::json::kMaxKeptValueBytes;

// The first problem met decides the message: {"lamports":"5","data":""} fails on the type, not on
// the members it lacks. Of several missing members, lamports is named before rentEpoch. An object
// may leave out "space", but the array form needs all six elements, with null for no space. A
// number of 2^64 no longer fits an integer and is reported as floating point, and 1.0 is refused
// although it is whole. An owner such as "x" is no shape error; the messages come from elsewhere
// in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UiAccountShapeTest,
    ::testing::Values(
        ShapeCase{"Base64Pair", account_json(R"(["AQID","base64"])"), ""},
        ShapeCase{"LegacyString", account_json(R"("")"), ""},
        ShapeCase{"ParsedObject", account_json(R"({"program":"spl","parsed":{"a":[1,{"b":null}]},"space":3})"), ""},
        ShapeCase{"ParsedObjectWithExtraKey", account_json(R"({"x":1,"program":"spl","parsed":1,"space":3})"), ""},
        ShapeCase{"ParsedAsArray", account_json(R"(["spl",{"a":1},3])"), ""},
        ShapeCase{"SpaceNull", account_json(R"(["","base64"])", R"(,"space":null)"), ""},
        ShapeCase{"SpaceNumber", account_json(R"(["","base64"])", R"(,"space":0)"), ""},
        ShapeCase{"ExtraKeyIgnored", account_json(R"(["","base64"])", R"(,"unknown":{"deep":[1,2,{"x":"y"}]})"), ""},
        ShapeCase{"AsSixElementArray", std::string(R"([1,["AQID","base64"],")") + kOwner + R"(",true,2,null])", ""},
        ShapeCase{"EveryEncodingName", account_json(R"(["","base64+zstd"])"), ""},
        ShapeCase{"BinaryName", account_json(R"(["","binary"])"), ""},
        ShapeCase{"JsonParsedName", account_json(R"(["","jsonParsed"])"), ""},
        ShapeCase{"Base58Name", account_json(R"(["","base58"])"), ""},
        ShapeCase{"EscapedText", account_json(R"(["\u0041QID","base64"])"), ""},
        ShapeCase{"UnknownEncodingBase32", account_json(R"(["","base32"])"), kDataMismatch},
        ShapeCase{"EncodingWrongCase", account_json(R"(["","Base64"])"), kDataMismatch},
        ShapeCase{"EncodingUpperCase", account_json(R"(["","BASE64"])"), kDataMismatch},
        ShapeCase{"DataNumber", account_json("5"), kDataMismatch},
        ShapeCase{"DataNull", account_json("null"), kDataMismatch},
        ShapeCase{"DataOneElement", account_json(R"(["AQID"])"), kDataMismatch},
        ShapeCase{"DataEmptyArray", account_json("[]"), kDataMismatch},
        ShapeCase{"DataFourElements", account_json(R"(["spl",1,3,4])"), kDataMismatch},
        ShapeCase{"DataTextNotString", account_json(R"([1,"base64"])"), kDataMismatch},
        ShapeCase{"DataSecondNotEncoding", account_json(R"(["AQID",5])"), kDataMismatch},
        ShapeCase{"ParsedMissingSpace", account_json(R"({"program":"spl","parsed":1})"), kDataMismatch},
        ShapeCase{"ParsedDuplicateKey", account_json(R"({"program":"a","program":"b","parsed":1,"space":3})"),
                  kDataMismatch},
        ShapeCase{"ParsedNegativeSpace", account_json(R"({"program":"spl","parsed":1,"space":-3})"), kDataMismatch},
        ShapeCase{"ParsedStringAtTheKeptLimit", account_json("[\"spl\",\"" + std::string(kKept, 'a') + "\",3]"), ""},
        ShapeCase{"ParsedStringBeyondTheKeptLimit", account_json("[\"spl\",\"" + std::string(kKept + 1, 'a') + "\",3]"),
                  kDataMismatch},
        ShapeCase{"ParsedValueWithinTheKeptLimit",
                  account_json(R"({"program":"spl","parsed":)" + parsed_list(kKept / 32 - 1) + R"(,"space":3})"), ""},
        ShapeCase{"ParsedValueBeyondTheKeptLimit",
                  account_json(R"({"program":"spl","parsed":)" + parsed_list(kKept / 32) + R"(,"space":3})"),
                  kDataMismatch},
        ShapeCase{"ParsedArrayFormBeyondTheKeptLimit", account_json(R"(["spl",)" + parsed_list(kKept / 32) + ",3]"),
                  kDataMismatch},
        ShapeCase{"MissingRentEpoch", std::string(R"({"lamports":5,"data":"","owner":"x","executable":false})"),
                  "missing field `rentEpoch`"},
        ShapeCase{"MissingLamportsFirst", std::string(R"({"data":"","owner":"x","executable":false})"),
                  "missing field `lamports`"},
        ShapeCase{"DuplicateLamports", std::string(R"({"lamports":5,"lamports":6})"), "duplicate field `lamports`"},
        ShapeCase{"DuplicateSpace", account_json(R"("")", R"(,"space":null,"space":1)"), "duplicate field `space`"},
        ShapeCase{"LamportsString", R"({"lamports":"5","data":""})", "invalid type: string \"5\", expected u64"},
        ShapeCase{"LamportsNegative", R"({"lamports":-1})", "invalid type: integer `-1`, expected u64"},
        ShapeCase{"LamportsMinusZero", R"({"lamports":-0})", "invalid type: integer `-0`, expected u64"},
        ShapeCase{"LamportsFraction", R"({"lamports":1.5})", "invalid type: floating point `1.5`, expected u64"},
        ShapeCase{"LamportsWholeFloat", R"({"lamports":1.0})", "invalid type: floating point `1`, expected u64"},
        ShapeCase{"LamportsExponent", R"({"lamports":1e3})", "invalid type: floating point `1000`, expected u64"},
        ShapeCase{"LamportsOverflow", R"({"lamports":18446744073709551616})",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ShapeCase{"OwnerNumber", R"({"lamports":1,"data":"","owner":5})",
                  "invalid type: integer `5`, expected a string"},
        ShapeCase{"ExecutableString", R"({"executable":"true"})", "invalid type: string \"true\", expected a boolean"},
        ShapeCase{"SpaceString", R"({"space":"1"})", "invalid type: string \"1\", expected u64"},
        ShapeCase{"NotAnObject", R"("account")", "invalid type: string \"account\", expected struct UiAccount"},
        ShapeCase{"FiveElements", std::string(R"([1,"",")") + kOwner + R"(",true,2])",
                  "invalid length 5, expected struct UiAccount with 6 elements"},
        ShapeCase{"EightElements", std::string(R"([1,"",")") + kOwner + R"(",true,2,null,[1,2],{"a":1}])",
                  "invalid length 8, expected struct UiAccount with 6 elements"},
        ShapeCase{"ArrayWrongTypeInside", R"([1,"","x","no",2,null])",
                  "invalid type: string \"no\", expected a boolean"},
        ShapeCase{"TrailingText", account_json(R"("")") + " x", "trailing characters"},
        ShapeCase{"NotJson", R"({"lamports":1,})", "syntax error"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- content: decoding to bytes, or to nothing --------------------------------------------------

struct DecodeCase {
  const char* name;
  UiAccountData data;
  // Nothing means that decoding failed, which is different from an empty vector, the right answer
  // for an account without data.
  std::optional<Bytes> expected;
};

class UiAccountDataDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UiAccountDataDecodeTest, DecodesOrGivesNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(c.data.decode(), c.expected);
}

UiAccountData binary(std::string text, UiAccountEncoding encoding) {
  return UiAccountData{UiAccountData::Binary{std::move(text), encoding}};
}
// The older form, a bare string with no encoding name, which is read as base58.
UiAccountData legacy(std::string text) { return UiAccountData{UiAccountData::LegacyBinary{std::move(text)}}; }

// In base58 each leading 1 is a zero byte. "15T" gives 0 and then 4 * 58 + 26 = 258 = 0x0102, so
// the bytes 0, 1, 2. Empty text is zero bytes in base64 and base58, but nothing at all in
// base64+zstd, where at least one frame is needed. Binary and JsonParsed are names a reply may
// carry, so they pass the shape cases above, yet they yield no bytes here.
INSTANTIATE_TEST_SUITE_P(
    Cases, UiAccountDataDecodeTest,
    ::testing::Values(DecodeCase{"Base64", binary("AQID", UiAccountEncoding::Base64), Bytes{1, 2, 3}},
                      DecodeCase{"Base64MissingPadding", binary("AQI", UiAccountEncoding::Base64), std::nullopt},
                      DecodeCase{"Base64NonZeroBits", binary("AQJ=", UiAccountEncoding::Base64), std::nullopt},
                      DecodeCase{"Base64Empty", binary("", UiAccountEncoding::Base64), Bytes{}},
                      DecodeCase{"LegacyEmpty", legacy(""), Bytes{}},
                      DecodeCase{"LegacyLeadingOnes", legacy("11"), Bytes{0, 0}},
                      DecodeCase{"LegacyValue", legacy("15T"), Bytes{0, 1, 2}},
                      DecodeCase{"LegacyBadCharacter", legacy("0"), std::nullopt},
                      DecodeCase{"Base58Pair", binary("5T", UiAccountEncoding::Base58), Bytes{1, 2}},
                      DecodeCase{"Base58PairEmpty", binary("", UiAccountEncoding::Base58), Bytes{}},
                      DecodeCase{"Base58PairBadCharacter", binary("AQI=", UiAccountEncoding::Base58), std::nullopt},
                      DecodeCase{"BinaryGivesNothing", binary("AQID", UiAccountEncoding::Binary), std::nullopt},
                      DecodeCase{"JsonParsedGivesNothing", binary("AQID", UiAccountEncoding::JsonParsed), std::nullopt},
                      DecodeCase{"ParsedGivesNothing",
                                 UiAccountData{UiAccountData::Json{{"spl", boost::json::object{}, 3}}}, std::nullopt},
                      DecodeCase{"ZstdEmptyInput", binary("", UiAccountEncoding::Base64Zstd), std::nullopt},
                      DecodeCase{"ZstdBadBase64", binary("AQJ=", UiAccountEncoding::Base64Zstd), std::nullopt},
                      DecodeCase{"ZstdNotAFrame", binary("AQID", UiAccountEncoding::Base64Zstd), std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// 300 bytes make roughly 410 base58 characters, much longer than the text of a 32-byte key and
// still well below the default text limit of 16 KiB.
TEST(UiAccountDataDecode, LongBase58HasNoLengthLimit) {
  Bytes bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Two leading zeros become two leading 1s in the text, and decoding must bring both back; the
  // number alone would lose them.
  bytes[0] = 0;
  bytes[1] = 0;
  const auto text = ds::chain::encode_base58(bytes);
  EXPECT_EQ(legacy(text).decode(), bytes);
}

class ZstdDataTest : public ::testing::Test {
 protected:
  // Parentheses make 1000 bytes of 0xab; braces would be taken as a list of elements.
  Bytes first_ = Bytes(1000, 0xab);
  Bytes second_ = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Members are initialised in the order of their declaration, so the frames must stay below the
  // contents they compress.
  Bytes frame1_ = zstd_compress(first_);
  Bytes frame2_ = zstd_compress(second_);
};

TEST_F(ZstdDataTest, OneFrameDecompresses) {
  EXPECT_EQ(binary(b64(frame1_), UiAccountEncoding::Base64Zstd).decode(), first_);
}

// The format allows frames to follow one another, so a decoder that stops at the end of the first
// would drop the last nine bytes without an error.
TEST_F(ZstdDataTest, TwoFramesInARowDecompressToBothContentsInOrder) {
  Bytes both = frame1_;
  both.insert(both.end(), frame2_.begin(), frame2_.end());
  Bytes expected = first_;
  expected.insert(expected.end(), second_.begin(), second_.end());
  EXPECT_EQ(binary(b64(both), UiAccountEncoding::Base64Zstd).decode(), expected);
}

TEST_F(ZstdDataTest, InputEndingInsideAFrameGivesNothing) {
  // Starts at 1 because empty input has its own case in the table above, and stops one byte short
  // of the complete frame.
  for (std::size_t cut = 1; cut < frame1_.size(); ++cut) {
    const Bytes truncated(frame1_.begin(), frame1_.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(binary(b64(truncated), UiAccountEncoding::Base64Zstd).decode(), std::nullopt) << cut;
  }
  // A complete frame followed by the start of a second one.
  Bytes partial = frame1_;
  // Six bytes take in the four-byte magic number and two bytes more, so a second frame has clearly
  // begun but cannot end. The 1000 bytes of the first frame must not be handed out alone.
  partial.insert(partial.end(), frame2_.begin(), frame2_.begin() + 6);
  EXPECT_EQ(binary(b64(partial), UiAccountEncoding::Base64Zstd).decode(), std::nullopt);
}

// One zero byte after a complete frame is enough to refuse the whole text, including the part that
// decompressed.
TEST_F(ZstdDataTest, TrailingBytesThatAreNotAFrameGiveNothing) {
  Bytes trailing = frame1_;
  trailing.push_back(0);
  EXPECT_EQ(binary(b64(trailing), UiAccountEncoding::Base64Zstd).decode(), std::nullopt);
}

TEST_F(ZstdDataTest, LargeOutputWithoutDeclaredSizeGrowsTheBuffer) {
  // A streamed frame has no content size in its header; 1 MiB forces several buffer growths.
  Bytes big(1 << 20);
  // A pattern that changes along the buffer, so bytes lost, repeated or moved while the output
  // grows would show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(big.size()));
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  ZSTD_inBuffer src{big.data(), big.size(), 0};
  // With ZSTD_e_end a return of 0 means that the frame is finished and fully written; any other
  // value would leave `out` with an incomplete one. dst.pos is then the frame's length.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(dst.pos);
  EXPECT_EQ(binary(b64(out), UiAccountEncoding::Base64Zstd).decode(), big);
}

// ---- limits: what one account's data may cost ---------------------------------------------------

// The bytes of `text` in `encoding`, or why there are none.
tl::expected<Bytes, DataFailure> decoded(const std::string& text, UiAccountEncoding encoding,
                                         const AccountLimits& limits = {}) {
  Bytes out;
  // On failure the reason is returned and whatever `out` may hold by then is dropped with it.
  if (auto done = ds::rpc::decode_binary_into(text, encoding, out, limits); !done) {
    return tl::unexpected(done.error());
  }
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AccountDataLimits, EachEncodingIsRefusedJustBeyondItsLimit) {
  const AccountLimits limits{/*max_data=*/16, /*max_base58_text=*/12};
  // The base64 text of a frame that expands to n bytes of 7.
  const auto rle = [](std::size_t n) { return b64(ds::testing::zstd_run_length_frame(n, 7)); };
  const auto too_large = tl::unexpected(DataFailure::TooLarge);
  struct Case {
    const char* name;
    std::string text;
    UiAccountEncoding encoding;
    tl::expected<Bytes, DataFailure> expected;
  };
  // 16, 17 and 18 bytes all take 24 base64 characters, so the limit has to allow for padding: 24
  // exclamation marks without any stand for 18 bytes and are too large, before anyone asks whether
  // they are base64. Frames are added up, so 8 + 8 bytes pass and 8 + 9 do not. Where two failures
  // are possible, the limit is reported: 13 zeros are too long rather than bad base58, and 17
  // bytes followed by a stray byte are too large.
  const std::vector<Case> cases = {
      {"base64 at the limit", b64(Bytes(16, 7)), UiAccountEncoding::Base64, Bytes(16, 7)},
      {"base64 beyond", b64(Bytes(17, 7)), UiAccountEncoding::Base64, too_large},
      {"base64 beyond, refused before its content is read", std::string(24, '!'), UiAccountEncoding::Base64, too_large},
      {"zstd at the limit", rle(16), UiAccountEncoding::Base64Zstd, Bytes(16, 7)},
      {"zstd beyond", rle(17), UiAccountEncoding::Base64Zstd, too_large},
      {"zstd far beyond", rle(std::size_t{1} << 30), UiAccountEncoding::Base64Zstd, too_large},
      {"zstd frames at the limit together",
       b64(concat(ds::testing::zstd_run_length_frame(8, 7), ds::testing::zstd_run_length_frame(8, 7))),
       UiAccountEncoding::Base64Zstd, Bytes(16, 7)},
      {"zstd frames beyond it together",
       b64(concat(ds::testing::zstd_run_length_frame(8, 7), ds::testing::zstd_run_length_frame(9, 7))),
       UiAccountEncoding::Base64Zstd, too_large},
      {"zstd beyond, then not a frame", b64(concat(ds::testing::zstd_run_length_frame(17, 7), Bytes{0})),
       UiAccountEncoding::Base64Zstd, too_large},
      {"base58 text at the limit", std::string(12, '2'), UiAccountEncoding::Base58,
       ds::chain::decode_base58(std::string(12, '2')).value()},
      {"base58 text beyond", std::string(13, '2'), UiAccountEncoding::Base58,
       tl::unexpected(DataFailure::Base58TooLong)},
      {"base58 text beyond, whatever it holds", std::string(13, '0'), UiAccountEncoding::Base58,
       tl::unexpected(DataFailure::Base58TooLong)},
      {"base58 of leading ones at the text limit", std::string(12, '1'), UiAccountEncoding::Base58, Bytes(12, 0)},
      {"not base64 within the limit", "AQJ=", UiAccountEncoding::Base64, tl::unexpected(DataFailure::Undecodable)},
      {"no bytes in this encoding", "AQID", UiAccountEncoding::Binary, tl::unexpected(DataFailure::Undecodable)},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text, c.encoding, limits), c.expected) << c.name;

  // Leading 1s give a whole byte for each character, so 12 of them fit the text limit and still
  // decode to 12 bytes, one over the data limit. Base58 therefore needs both limits.
  const AccountLimits small_data{/*max_data=*/11, /*max_base58_text=*/12};
  EXPECT_EQ(decoded(std::string(12, '1'), UiAccountEncoding::Base58, small_data), too_large);
  // decode() takes the same limits but returns an optional, so the reason seen above is lost and
  // just the missing value remains.
  EXPECT_EQ(legacy(std::string(13, '2')).decode(limits), std::nullopt);
  EXPECT_EQ(binary(rle(17), UiAccountEncoding::Base64Zstd).decode(limits), std::nullopt);
}

// The limits a reply is read with: 10 MiB of data in any encoding, 16 KiB of base58 text.
TEST(AccountDataLimits, DefaultsTakeTheLargestAccountAndNoMore) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string at_limit = b64(Bytes(10 * kMiB, 1));
  EXPECT_EQ(decoded(at_limit, UiAccountEncoding::Base64)->size(), 10 * kMiB);
  // 10 MiB and one byte more both encode to 13981016 characters, so here too it is the padding
  // that tells them apart.
  EXPECT_EQ(decoded(b64(Bytes(10 * kMiB + 1, 1)), UiAccountEncoding::Base64), tl::unexpected(DataFailure::TooLarge));
  // The JSON layer has a limit for strings of its own. If it were below this length, the largest
  // account would be refused before its data could be decoded.
  EXPECT_LE(at_limit.size(), ds::rpc::json::kMaxStringBytes);

  EXPECT_EQ(decoded(b64(ds::testing::zstd_run_length_frame(10 * kMiB)), UiAccountEncoding::Base64Zstd)->size(),
            10 * kMiB);
  // A 256 KiB frame that expands to 8 GiB stops at the limit.
  const auto bomb = ds::testing::zstd_run_length_frame(std::uint64_t{8} << 30);
  // A run-length block takes 4 bytes and covers up to 128 KiB, so 8 GiB needs 65536 blocks, or 256
  // KiB. The small input is the point of the case: its size gives no hint of the output.
  EXPECT_LT(bomb.size(), std::size_t{300} << 10);
  EXPECT_EQ(decoded(b64(bomb), UiAccountEncoding::Base64Zstd), tl::unexpected(DataFailure::TooLarge));

  // 'z' is the highest base58 digit, and 16384 of them still come to only about 12 KB, so the text
  // limit is what stops the longer string below.
  const std::string base58(std::size_t{16} << 10, 'z');
  EXPECT_TRUE(decoded(base58, UiAccountEncoding::Base58).has_value());
  EXPECT_EQ(decoded(base58 + "z", UiAccountEncoding::Base58), tl::unexpected(DataFailure::Base58TooLong));
}

// ---- account decoding ---------------------------------------------------------------------------

TEST(DecodeAccount, BuildsTheAccountFromEveryMember) {
  // The view refers to a temporary string and is valid just for this statement.
  const auto ui = ds::rpc::read_ui_account(std::string_view(account_json(R"(["AQID","base64"])", R"(,"space":3)")));
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(ui->lamports, 5u);
  EXPECT_EQ(ui->rent_epoch, 18446744073709551615ull);
  EXPECT_EQ(ui->space, 3u);
  // At this stage the data is still the text and its encoding; decode_account() below turns it
  // into bytes and the owner into a key.
  EXPECT_EQ(ui->data, binary("AQID", UiAccountEncoding::Base64));
  const auto account = ds::rpc::decode_account(*ui);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->lamports, 5u);
  EXPECT_EQ(account->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(account->owner.to_base58().view(), kOwner);
  EXPECT_FALSE(account->executable);
  EXPECT_EQ(account->rent_epoch, 18446744073709551615ull);
}

TEST(DecodeAccount, ContentErrorsGiveNothing) {
  struct Case {
    const char* name;
    std::string owner;
    std::string data;
  };
  // In each case the owner or the data is well formed as JSON but has no usable content: an owner
  // that is not base58 for exactly 32 bytes, base64 with stray bits, or a data form that gives no
  // bytes.
  const std::vector<Case> cases = {
      {"Owner45Characters", std::string(kOwner) + "1", R"(["","base64"])"},
      {"Owner31Bytes", ds::chain::encode_base58(Bytes(31, 7)), R"(["","base64"])"},
      {"OwnerBadCharacter", "0okenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf", R"(["","base64"])"},
      {"DataBadBase64", kOwner, R"(["AQJ=","base64"])"},
      {"DataBinary", kOwner, R"(["AQID","binary"])"},
      {"DataParsed", kOwner, R"({"program":"spl","parsed":{},"space":0})"},
  };
  for (const auto& c : cases) {
    const std::string text =
        R"({"lamports":1,"data":)" + c.data + R"(,"owner":")" + c.owner + R"(","executable":true,"rentEpoch":0})";
    const auto ui = ds::rpc::read_ui_account(std::string_view(text));
    // The read has to succeed first, or the case would be testing the shape instead of the
    // decoding.
    ASSERT_TRUE(ui.has_value()) << c.name;
    EXPECT_EQ(ds::rpc::decode_account(*ui), std::nullopt) << c.name;
  }
}

TEST(DecodeAccount, ReadsFromAnInMemoryValueAlike) {
  const auto text = account_json(R"(["AQID","base64"])", R"(,"space":null)");
  const auto from_text = ds::rpc::read_ui_account(std::string_view(text));
  const auto from_value = ds::rpc::read_ui_account(boost::json::parse(text));
  ASSERT_TRUE(from_text && from_value);
  EXPECT_EQ(*from_text, *from_value);
  // A parsed value holds -1 as a signed integer, and the reader must refuse it just as it does in
  // text.
  EXPECT_FALSE(ds::rpc::read_ui_account(boost::json::parse(R"({"lamports":-1})")).has_value());
}

// ---- streaming: the same account, cut into chunks at every position -----------------------------

// Feeds `text` to a chunked parser and returns the decoded account or the reader's error.
struct ChunkedResult {
  // Starts as a failure, so a read that stops with an error never looks like a decoded account;
  // `error` then says why and `ui` stays as constructed.
  tl::expected<Account, ds::rpc::DataFailure> account = tl::unexpected(ds::rpc::DataFailure::Undecodable);
  UiAccount ui;
  std::string error;
};

ChunkedResult read_in_chunks(const std::string& text, std::size_t cut) {
  ds::rpc::UiAccountReader reader;
  boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::UiAccountReader>> parser(
      ds::rpc::json::reader_parse_options(), reader);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  ChunkedResult result;
  if (read.ec) {
    // The parser's code alone does not carry the message; the handler turns it into the text that
    // the tests compare.
    result.error = parser.handler().failure(read.ec).message();
    return result;
  }
  EXPECT_TRUE(parser.handler().done());
  result.ui = reader.ui_account();
  result.account = reader.decode_account();
  return result;
}

TEST(UiAccountReaderStreaming, EveryChunkBoundaryGivesTheSameAccount) {
  // Begins with a zero and has values on both sides of 128, so a lost leading zero in base58 or a
  // signed byte would change the result.
  const Bytes data = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255, 9, 8, 7};
  const std::vector<std::string> texts = {
      account_json(R"([")" + b64(data) + R"(","base64"])", R"(,"space":13)"),
      account_json(R"([")" + b64(zstd_compress(data)) + R"(","base64+zstd"])"),
      account_json(quoted(ds::chain::encode_base58(data))),
      std::string(R"([5,[")") + b64(data) + R"(","base64"],")" + kOwner + R"(",false,18446744073709551615,null])",
  };
  for (const auto& text : texts) {
    // The result for cut = text.size() is the yardstick. It is checked against `data` first, so
    // the comparisons below cannot agree on a wrong account.
    const auto whole = read_in_chunks(text, text.size());
    ASSERT_TRUE(whole.account.has_value()) << text << whole.error;
    EXPECT_EQ(whole.account->data, data);
    // The cuts fall inside keys, encoded text and the 20-digit rentEpoch too, so the reader must
    // join pieces of strings and numbers correctly.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const auto split = read_in_chunks(text, cut);
      ASSERT_TRUE(split.error.empty()) << cut << ": " << split.error;
      EXPECT_EQ(split.ui, whole.ui) << cut;
      EXPECT_EQ(split.account, whole.account) << cut;
    }
  }
}

// An integer has no negative zero, so the minus survives only in the number's text. A cut between
// '-' and '0' puts the two in different chunks, and the message must still show both.
TEST(UiAccountReaderStreaming, SplitNumbersKeepTheirSign) {
  const std::string text = R"({"lamports":-0,"data":""})";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(read_in_chunks(text, cut).error, "invalid type: integer `-0`, expected u64") << cut;
  }
}

// The first account has a space and some data, the second has neither. Anything reset() failed to
// clear would appear as space 3 or as the bytes 1, 2, 3.
TEST(UiAccountReaderStreaming, ResetReadsTheNextAccountWithoutLeftovers) {
  ds::rpc::UiAccountReader reader;
  const std::string first = account_json(R"(["AQID","base64"])", R"(,"space":3)");
  const std::string second = account_json(R"(["","base64"])");
  ASSERT_TRUE(ds::rpc::json::read_text(first, reader).has_value());
  reader.reset();
  ASSERT_TRUE(ds::rpc::json::read_text(second, reader).has_value());
  const auto account = reader.decode_account();
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->data.empty());
  EXPECT_EQ(reader.ui_account().space, std::nullopt);
}

TEST(UiAccountReaderLimits, KeepsNoMoreOfAnOwnerThanTellsItIsNoKey) {
  ds::rpc::UiAccountReader reader;
  const std::string owner(std::size_t{1} << 20, '2');
  const std::string text =
      R"({"lamports":1,"data":["AQID","base64"],"owner":")" + owner + R"(","executable":false,"rentEpoch":0})";
  // The owner is nearly the whole text, so the second cut falls inside it, and the reader must
  // count both pieces towards the same limit.
  for (const std::size_t cut : {text.size(), text.size() / 2}) {
    // One reader serves both passes, so it has to be cleared before each new parser starts on it.
    reader.reset();
    boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::UiAccountReader>> parser(
        ds::rpc::json::reader_parse_options(), reader);
    boost::json::error_code ec;
    parser.write_some(true, text.data(), cut, ec);
    parser.write_some(false, text.data() + cut, text.size() - cut, ec);
    ASSERT_FALSE(ec) << cut;
    // One character more than a key can have is kept: enough to see that the owner is too long,
    // while the rest of the 1 MiB is not stored. Cutting at kMaxKeyText itself could make an
    // overlong owner look like one of allowed length.
    EXPECT_EQ(reader.ui_account().owner, std::string(ds::rpc::kMaxKeyText + 1, '2')) << cut;
    EXPECT_EQ(reader.decode_account(), tl::unexpected(DataFailure::Undecodable)) << cut;
  }
}

TEST(UiAccountReaderLimits, DecodeSaysWhyThereAreNoBytes) {
  const std::string text = account_json(R"(["AQID","base64"])");
  // The limits are fixed when the reader is made. With room for 2 bytes the 3-byte account still
  // reads, and the refusal comes from decode_account() with its reason.
  ds::rpc::UiAccountReader small(AccountLimits{/*max_data=*/2, /*max_base58_text=*/4});
  ASSERT_TRUE(ds::rpc::json::read_text(text, small).has_value());
  EXPECT_EQ(small.decode_account(), tl::unexpected(DataFailure::TooLarge));
  ds::rpc::UiAccountReader large;
  ASSERT_TRUE(ds::rpc::json::read_text(text, large).has_value());
  ASSERT_TRUE(large.decode_account().has_value());
  // A second call on the same reader gives the bytes again, so decoding must not use up the text
  // that was read.
  EXPECT_EQ(large.decode_account()->data, (Bytes{1, 2, 3}));
}

TEST(UiAccountDebug, ShowsEveryMember) {
  const auto ui = ds::rpc::read_ui_account(std::string_view(account_json(R"(["AQID","base64"])", R"(,"space":3)")));
  ASSERT_TRUE(ui.has_value());
  // The data is shown as its undecoded text with the encoding's name, and a space that is present
  // is wrapped in Some.
  EXPECT_EQ(ds::rpc::debug_string(*ui),
            std::string("UiAccount { lamports: 5, data: Binary(\"AQID\", Base64), owner: \"") + kOwner +
                "\", executable: false, rent_epoch: 18446744073709551615, space: Some(3) }");
}

}  // namespace
