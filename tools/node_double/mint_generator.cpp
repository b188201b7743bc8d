/*
 * Generates token accounts from a seed and an index, so that account i can be made alone, in any
 * order, and again with the same result. Kind, address, write slot and content come from separate
 * random streams. For mint kinds a MintPlan is drawn, serialised by write_mint and then damaged
 * when the kind calls for it, while the expected record is built from the plan and not read back
 * from the bytes. The order of draws is part of the output: adding or moving one changes what
 * later draws of that stream give.
 */
#include "node_double/mint_generator.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace ds::tools {
namespace {

// A bijection, so distinct inputs stay distinct.
constexpr std::uint64_t mix(std::uint64_t z) noexcept { return mix64(z); }

// Independent streams per account, so the kind, the address and the content of account i can each
// be computed without generating anything else.
enum class Stream : std::uint64_t { Kind = 1, Address = 2, Content = 3, WriteSlot = 4, LaterContent = 5 };

// A small generator whose whole state is one 64-bit word. It is built afresh for each account and
// stream, and the helpers below take it by reference so that their draws follow one another in a
// single sequence.
class Rng {
 public:
  // The stream number goes into the top byte of the seed before mixing, and the index is added
  // between the two mixes. For one seed and stream, different indexes therefore start from
  // different states.
  Rng(std::uint64_t seed, std::uint64_t index, Stream stream) noexcept
      : state_(mix(mix(seed ^ (static_cast<std::uint64_t>(stream) << 56)) + index)) {}

  std::uint64_t next() noexcept {
    // The added constant is odd, so the state passes through all 2^64 values before it comes back
    // to the first.
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix(state_);
  }
  // Takes one draw whatever n is. n must not be 0, since that would divide by zero.
  std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into the range from
  // 0 up to but not including 1. So chance(0) is never true and chance(1) always is.
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) noexcept { return unit() < p; }
  // Uses one draw for each started group of eight bytes, low byte first. Twelve bytes take two
  // draws, the second giving only four bytes; an empty span takes none.
  void fill(std::span<std::uint8_t> out) noexcept {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t v = next();
      for (std::size_t j = i; j < std::min(out.size(), i + 8); ++j) {
        out[j] = static_cast<std::uint8_t>(v);
        v >>= 8;
      }
    }
  }
  chain::Pubkey key() noexcept {
    chain::Pubkey::Bytes bytes{};
    fill(bytes);
    return chain::Pubkey(bytes);
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 16> kSyllables = {"ar", "bel", "cor", "dan", "el",  "fir", "gal", "hon",
                                                         "ix", "jor", "kel", "lum", "mor", "nex", "or",  "pyr"};
constexpr std::array<std::uint32_t, 7> kChains = {1, 10, 56, 137, 8453, 42161, 43114};
constexpr std::string_view kHex = "0123456789abcdef";

// Joins two or three syllables and capitalises the first letter, so "cor" and "ix" give "Corix".
// The arithmetic on the first letter relies on every syllable starting with a lower-case ASCII
// letter.
std::string word(Rng& rng) {
  std::string w;
  const auto count = 2 + rng.below(2);
  for (std::uint64_t i = 0; i < count; ++i) w += kSyllables[rng.below(kSyllables.size())];
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string hex(Rng& rng, std::size_t digits) {
  std::string h;
  h.reserve(digits);
  for (std::size_t i = 0; i < digits; ++i) h += kHex[rng.below(16)];
  return h;
}

// Names mostly plain, sometimes with multi-byte UTF-8 or characters that need JSON escaping, so the
// rows exercise the ledger record's text handling.
std::string token_name(Rng& rng) {
  std::string name = word(rng) + " " + word(rng);
  switch (rng.below(32)) {
    case 0: name += " \xE2\x82\xAC"; break;      // euro sign
    case 1: name += " Caf\xC3\xA9"; break;       // e with acute accent
    case 2: name += " \xF0\x9F\x9A\x80"; break;  // four-byte character
    case 3: name += " \"Quoted\""; break;
    case 4: name += " back\\slash"; break;
    case 5: name += "\ttab"; break;
    default: break;
  }
  return name;
}

// Three to five capital letters.
std::string token_symbol(Rng& rng) {
  std::string symbol;
  const auto length = 3 + rng.below(3);
  for (std::uint64_t i = 0; i < length; ++i) symbol += static_cast<char>('A' + rng.below(26));
  return symbol;
}

// One case in 50 gives 0 and one gives the largest 32-bit value, so both ends of the range turn
// up; two give any 32-bit number and the other 46 pick from kChains.
std::uint32_t chain_id(Rng& rng) {
  switch (rng.below(50)) {
    case 0: return 0;
    case 1: return 4294967295U;
    case 2:
    case 3: return static_cast<std::uint32_t>(rng.next());
    default: return kChains[rng.below(kChains.size())];
  }
}

// One case in 50 gives an empty text and two give a base58 key; the rest give 0x with 40 hex
// digits.
std::string origin_mint(Rng& rng) {
  switch (rng.below(50)) {
    case 0: return {};
    case 1:
    case 2: return std::string(rng.key().to_base58().view());
    default: return "0x" + hex(rng, 40);
  }
}

// The "derived_from" value: canonical decimal mostly, sometimes with "+" or leading zeros, which
// the decoder accepts and canonicalises before looking up the chain's pair.
std::string derived_from_text(Rng& rng, std::uint32_t chain) {
  // For chain 137 the three forms are "+137", "00137" and "137".
  const std::string canonical = std::to_string(chain);
  switch (rng.below(20)) {
    case 0: return "+" + canonical;
    case 1: return "00" + canonical;
    default: return canonical;
  }
}

// Fills only the first width bytes and leaves the others 0. The number is little-endian, so width
// bounds its size: a tenth of the supplies are 0, 15 percent use 16 bytes, 5 percent all 32, and
// the rest one to eight.
void supply_bytes(Rng& rng, std::array<std::uint8_t, 32>& out) {
  out.fill(0);
  std::size_t width = 0;
  switch (rng.below(20)) {
    case 0:
    case 1: width = 0; break;
    case 2:
    case 3:
    case 4: width = 16; break;
    case 5: width = 32; break;
    default: width = 1 + rng.below(8); break;
  }
  rng.fill(std::span<std::uint8_t>(out.data(), width));
}

// The drawn content of one mint, before it becomes bytes. write_mint and expected_record both read
// it, which keeps the data and the expected record in agreement.
struct MintPlan {
  std::optional<chain::Pubkey> mint_authority;
  std::optional<chain::Pubkey> freeze_authority;
  std::array<std::uint8_t, 32> supply{};
  std::uint8_t decimals = 0;
  chain::Pubkey update_authority;
  std::string name;
  std::string symbol;
  std::string uri;
  std::uint32_t chain = 0;
  std::string chain_mint;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// A text is stored as a four-byte length followed by its bytes.
constexpr std::size_t text_size(const std::string& text) noexcept { return 4 + text.size(); }

// Must match what write_mint puts out from the second copy of the update authority on: two 32-byte
// keys, three texts, a four-byte pair count and the pairs. With all texts empty and no pairs that
// is 64 + 12 + 4 = 80 bytes.
std::size_t record_size(const MintPlan& plan) noexcept {
  std::size_t size = 64 + text_size(plan.name) + text_size(plan.symbol) + text_size(plan.uri) + 4;
  for (const auto& [key, value] : plan.pairs) size += text_size(key) + text_size(value);
  return size;
}

// Draws the content of a mint. config.data_size is a target and not a limit: the fields and pairs
// that every plan needs are kept even when they alone exceed it, and then no optional pair or
// filler is added.
MintPlan plan_mint(Rng& rng, const GeneratorConfig& config, bool with_derived_from) {
  MintPlan plan;
  if (rng.chance(0.8)) plan.mint_authority = rng.key();
  if (rng.chance(0.5)) plan.freeze_authority = rng.key();
  supply_bytes(rng, plan.supply);
  // Gives 0 to 18 decimals.
  plan.decimals = static_cast<std::uint8_t>(rng.below(19));
  plan.update_authority = rng.key();
  plan.name = token_name(rng);
  plan.symbol = token_symbol(rng);
  plan.uri = rng.below(20) == 0 ? std::string() : "https://tokens.example/" + hex(rng, 16) + ".json";
  plan.chain = chain_id(rng);
  plan.chain_mint = origin_mint(rng);

  const std::string chain_key = std::to_string(plan.chain);
  if (with_derived_from) plan.pairs.emplace_back("derived_from", derived_from_text(rng, plan.chain));
  // Taken after derived_from has gone in, because emplace_back may invalidate iterators. In one
  // case of five the chain pair lands in front of derived_from, so a reader cannot count on their
  // order.
  const auto chain_at = rng.chance(0.2) ? plan.pairs.begin() : plan.pairs.end();
  plan.pairs.emplace(chain_at, chain_key, plan.chain_mint);
  // Optional pairs go in only while they leave room for the description that pads the account to
  // the target size; the draws happen either way, so the rest of the content does not depend on it.
  constexpr std::size_t kFillerOverhead = 4 + 11 + 4;  // "description" key and the value's length
  // Tests the size of the whole account with the new pair and an empty description in it, so an
  // accepted pair can never push out the filler.
  const auto fits = [&](const std::string& key, const std::string& value) {
    return kMetadataRecordOffset + record_size(plan) + text_size(key) + text_size(value) + kFillerOverhead <=
           config.data_size;
  };
  const auto insert_anywhere = [&](std::string key, std::string value) {
    // The position is drawn before the test of the size, and size + 1 choices include the place
    // after the last pair.
    const auto at = plan.pairs.begin() + static_cast<std::ptrdiff_t>(rng.below(plan.pairs.size() + 1));
    if (fits(key, value)) plan.pairs.emplace(at, std::move(key), std::move(value));
  };
  const auto append = [&](std::string key, std::string value) {
    if (fits(key, value)) plan.pairs.emplace_back(std::move(key), std::move(value));
  };
  if (rng.chance(0.3)) insert_anywhere("website", "https://" + word(rng) + ".example");
  // Near misses of the key, which must not be taken for it.
  if (rng.chance(0.1)) insert_anywhere(rng.chance(0.5) ? "Derived_From" : "derived_from ", "999");
  // Later duplicates: only the first pair with a key counts.
  if (with_derived_from && rng.chance(0.05)) append("derived_from", "not a number");
  if (rng.chance(0.05)) append(chain_key, "0xduplicate");

  const std::size_t size = kMetadataRecordOffset + record_size(plan);
  // If the account is 500 bytes so far and the target is 600, the filler gets 600 - 500 - 19 = 81
  // letters, and the pair of 100 bytes brings it to exactly 600. At equality the description is
  // present but empty.
  if (config.data_size >= size + kFillerOverhead) {
    std::string filler(config.data_size - size - kFillerOverhead, '\0');
    for (auto& c : filler) c = static_cast<char>('a' + rng.below(26));
    const auto at = plan.pairs.begin() + static_cast<std::ptrdiff_t>(rng.below(plan.pairs.size() + 1));
    plan.pairs.emplace(at, "description", std::move(filler));
  }
  return plan;
}

// Appends fields to a byte vector in little-endian order. It holds only a reference, so the vector
// must outlive it, and it never clears what is already there.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void u64(std::uint64_t v) { uint(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }
  // The length counts bytes and not characters, so the euro sign in a name adds three.
  void text(const std::string& t) {
    u32(static_cast<std::uint32_t>(t.size()));
    out_.insert(out_.end(), t.begin(), t.end());
  }
  // Takes 36 bytes whether or not the key is present, which keeps every field after it at a fixed
  // offset.
  void option_key(const std::optional<chain::Pubkey>& key) {
    u32(key ? 1 : 0);
    if (key) {
      bytes(key->bytes());
    } else {
      zeros(32);
    }
  }

 private:
  void uint(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      out_.push_back(static_cast<std::uint8_t>(v));
      v >>= 8;
    }
  }
  std::vector<std::uint8_t>& out_;
};

// Extension types of the 72-byte prefix: a metadata-pointer entry (4-byte header, 64-byte body)
// and the header of the metadata entry itself, whose body is the record.
constexpr std::uint16_t kMetadataPointerExtension = 18;
constexpr std::uint16_t kTokenMetadataExtension = 19;

// Serialises the plan into out, replacing its contents but keeping its capacity. The update
// authority and the address are written twice, once in the pointer entry and once at the start of
// the record.
void write_mint(const MintPlan& plan, const chain::Pubkey& address, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(kMetadataRecordOffset + record_size(plan));
  Writer w(out);
  w.option_key(plan.mint_authority);
  w.bytes(plan.supply);
  w.u8(plan.decimals);
  w.u8(1);  // is_initialized
  w.option_key(plan.freeze_authority);
  // The fields above take 36 + 32 + 1 + 1 + 36 = 106 bytes; the padding ends at kAccountTypeOffset
  // only while kMintBaseSize equals that sum.
  w.zeros(kAccountTypeOffset - kMintBaseSize);
  w.u8(1);  // account type: mint

  w.u16(kMetadataPointerExtension);
  w.u16(64);
  w.bytes(plan.update_authority.bytes());
  w.bytes(address.bytes());
  w.u16(kTokenMetadataExtension);
  // The entry's length field has 16 bits, so a longer record is announced as 65535 bytes although
  // all of it is written.
  w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(record_size(plan), 0xFFFF)));

  w.bytes(plan.update_authority.bytes());
  w.bytes(address.bytes());
  w.text(plan.name);
  w.text(plan.symbol);
  w.text(plan.uri);
  w.u32(static_cast<std::uint32_t>(plan.pairs.size()));
  for (const auto& [key, value] : plan.pairs) {
    w.text(key);
    w.text(value);
  }
}

// Writes a token account with a random mint, holder and amount and no optional parts. The fields
// add up to 165 bytes, so a field changed here must keep that sum.
void write_token_account(Rng& rng, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(kTokenAccountSize);
  Writer w(out);
  w.bytes(rng.key().bytes());  // mint
  w.bytes(rng.key().bytes());  // holder
  // The second draw shifts the first by 0 to 63 bits, which spreads the amounts over all
  // magnitudes instead of leaving nearly all of them huge.
  w.u64(rng.next() >> rng.below(64));
  w.u32(0);  // no delegate
  w.zeros(32);
  w.u8(1);   // initialised
  w.u32(0);  // not native
  w.u64(0);
  w.u64(0);  // delegated amount
  w.u32(0);  // no close authority
  w.zeros(32);
}

// Builds the record a decoder should arrive at, straight from the plan. An absent authority stays
// unset, and all pairs are kept in their order, duplicates included.
ledger::TokenMetadata expected_record(const MintPlan& plan, const chain::Pubkey& address) {
  ledger::TokenMetadata record;
  record.name = plan.name;
  record.mint = std::string(address.to_base58().view());
  record.symbol = plan.symbol;
  record.uri = plan.uri;
  record.decimals = plan.decimals;
  if (plan.mint_authority) record.mint_authority = std::string(plan.mint_authority->to_base58().view());
  if (plan.freeze_authority) record.freeze_authority = std::string(plan.freeze_authority->to_base58().view());
  record.supply = u256_le_to_decimal(plan.supply);
  record.origin_chain_id = plan.chain;
  const std::string chain_key = std::to_string(plan.chain);
  // Takes the first pair with the chain's key, as a later duplicate must not count. The result is
  // used without a test because plan_mint always puts that pair in.
  const auto found =
      std::find_if(plan.pairs.begin(), plan.pairs.end(), [&](const auto& pair) { return pair.first == chain_key; });
  record.origin_chain_mint = found->second;
  record.additional_metadata = plan.pairs;
  return record;
}

}  // namespace

std::string_view to_string(AccountKind kind) noexcept {
  switch (kind) {
    case AccountKind::Mint: return "mint";
    case AccountKind::TokenAccount: return "token_account";
    case AccountKind::MintWithoutMetadata: return "mint_without_metadata";
    case AccountKind::BadPadding: return "bad_padding";
    case AccountKind::Uninitialized: return "uninitialized";
    case AccountKind::WrongAccountType: return "wrong_account_type";
    case AccountKind::TruncatedMetadata: return "truncated_metadata";
    case AccountKind::MissingDerivedFrom: return "missing_derived_from";
  }
  // Reached only by a value outside the enumerators listed above.
  return "unknown";
}

// One draw decides the kind. With shares of 0.05 malformed and 0.20 non-mint, 0.03 gives a
// malformed kind, 0.15 a token account and 0.25 or more a mint. A second draw is taken only to
// choose among the malformed kinds.
AccountKind account_kind(const GeneratorConfig& config, std::uint64_t index) noexcept {
  Rng rng(config.seed, index, Stream::Kind);
  const double u = rng.unit();
  if (u < config.malformed_share) return kMalformedKinds[rng.below(kMalformedKinds.size())];
  if (u < config.malformed_share + config.non_mint_share) return AccountKind::TokenAccount;
  return AccountKind::Mint;
}

// Depends on the seed and the index alone, so both states of an account have the same address.
chain::Pubkey account_address(const GeneratorConfig& config, std::uint64_t index) noexcept {
  Rng rng(config.seed, index, Stream::Address);
  chain::Pubkey::Bytes bytes{};
  rng.fill(bytes);
  // The first eight bytes are a bijection of the index, which keeps addresses distinct.
  std::uint64_t unique = mix(index + mix(config.seed));
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(unique);
    unique >>= 8;
  }
  return chain::Pubkey(bytes);
}

std::uint64_t account_write_slot(const GeneratorConfig& config, std::uint64_t index) noexcept {
  const std::uint64_t last = config.last_write_slot;
  Rng rng(config.seed, index, Stream::WriteSlot);
  // A span that reaches past slot 0 holds the slots 0..last, all 2^64 of them when last is the top.
  if (config.write_slot_span > last) return last == UINT64_MAX ? rng.next() : rng.below(last + 1);
  // With a last slot of 100 and a span of 10 this gives 91 to 100. A span of 0 counts as 1 and
  // gives the last slot itself; without the max it would divide by zero.
  return last - rng.below(std::max<std::uint64_t>(config.write_slot_span, 1));
}

// Overwrites every field it knows of in out, so one object can be reused for many accounts and
// keep its data buffer. The kind and address do not depend on the state; a later state has content
// from another stream and the configuration's last write slot.
void generate_account_into(const GeneratorConfig& config, std::uint64_t index, GeneratedAccount& out,
                           bool with_expected, AccountState state) {
  out.index = index;
  out.state = state;
  out.kind = account_kind(config, index);
  out.address = account_address(config, index);
  out.write_slot = state == AccountState::First ? account_write_slot(config, index) : config.last_write_slot;
  // Drops the record left by the previous account in a reused object; only an intact mint gets a
  // new one below.
  out.expected.reset();
  Rng rng(config.seed, index, state == AccountState::First ? Stream::Content : Stream::LaterContent);

  if (out.kind == AccountKind::TokenAccount) {
    write_token_account(rng, out.data);
  } else {
    // The kind without derived_from is made here, by leaving the pair out of the plan, and so
    // needs no change to the bytes afterwards.
    const MintPlan plan = plan_mint(rng, config, out.kind != AccountKind::MissingDerivedFrom);
    write_mint(plan, out.address, out.data);
    // The damage is done to a finished mint, so each malformed kind differs from a good one in a
    // single respect.
    switch (out.kind) {
      case AccountKind::Mint:
        if (with_expected) out.expected = expected_record(plan, out.address);
        break;
      case AccountKind::MintWithoutMetadata: out.data.resize(kMintBaseSize); break;
      case AccountKind::BadPadding:
        // Sets one padding byte to a value from 1 to 255, never 0, so the padding is certain to be
        // wrong. The right side of an assignment is evaluated first, so the value is drawn before
        // the position.
        out.data[kMintBaseSize + rng.below(kAccountTypeOffset - kMintBaseSize)] =
            static_cast<std::uint8_t>(1 + rng.below(255));
        break;
      // Offset 69 is the is_initialized byte: 36 bytes of mint authority, 32 of supply and one of
      // decimals come before it.
      case AccountKind::Uninitialized: out.data[69] = 0; break;
      // write_mint stored 1 here, so both 0 and 2 are wrong.
      case AccountKind::WrongAccountType: out.data[kAccountTypeOffset] = rng.chance(0.5) ? 0 : 2; break;
      // Cuts one to eight bytes from the end while the lengths stored inside stay as they were, so
      // the record runs past the end of the data.
      case AccountKind::TruncatedMetadata: out.data.resize(out.data.size() - 1 - rng.below(8)); break;
      case AccountKind::MissingDerivedFrom:
      case AccountKind::TokenAccount: break;
    }
  }
  // Rent-exempt balance for the data length, as the chain would require.
  out.lamports = (128 + out.data.size()) * 6960;
}

// Each listed kind raises exactly one of the three kind counters, so together they add up to
// accounts. The switch has no default, so a new kind has to be given its group here.
void GenerationStats::add(const GeneratedAccount& account) noexcept {
  switch (account.kind) {
    case AccountKind::Mint: ++mints; break;
    case AccountKind::TokenAccount: ++non_mints; break;
    case AccountKind::MintWithoutMetadata:
    case AccountKind::BadPadding:
    case AccountKind::Uninitialized:
    case AccountKind::WrongAccountType:
    case AccountKind::TruncatedMetadata:
    case AccountKind::MissingDerivedFrom: ++malformed; break;
  }
  ++accounts;
  data_bytes += account.data.size();
}

// Makes one account on its own and always asks for the expected record, which only intact mints
// receive.
GeneratedAccount generate_account(const GeneratorConfig& config, std::uint64_t index, AccountState state) {
  GeneratedAccount account;
  generate_account_into(config, index, account, true, state);
  return account;
}

// Holds every account in memory at once, in index order and in its first state;
// generate_account_into with a reused object avoids that cost.
std::vector<GeneratedAccount> generate_accounts(const GeneratorConfig& config) {
  std::vector<GeneratedAccount> accounts;
  accounts.reserve(config.accounts);
  for (std::uint64_t i = 0; i < config.accounts; ++i) accounts.push_back(generate_account(config, i));
  return accounts;
}

// For the bytes 0x39 0x05 followed by zeros, which is 1337, the passes give the digits 7, 3, 3 and
// 1, and the final reverse puts them in reading order.
std::string u256_le_to_decimal(std::span<const std::uint8_t, 32> bytes) {
  // Long division by 10 over the big-endian limbs until the number is zero.
  std::array<std::uint32_t, 8> limbs{};
  // Byte 0 is the least significant and goes to the low end of limb 7, so limb 0 holds the highest
  // bytes and the division can run from front to back.
  for (std::size_t i = 0; i < 32; ++i) limbs[7 - i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
  std::string digits;
  for (;;) {
    std::uint64_t remainder = 0;
    bool nonzero = false;
    for (auto& limb : limbs) {
      // The remainder is at most 9, so this value fits easily in 64 bits and its quotient by 10
      // always fits back into a 32-bit limb.
      const std::uint64_t current = (remainder << 32) | limb;
      limb = static_cast<std::uint32_t>(current / 10);
      remainder = current % 10;
      nonzero = nonzero || limb != 0;
    }
    // The digit is added before the test for zero, so a supply of 0 gives "0" and not an empty
    // text.
    digits += static_cast<char>('0' + remainder);
    if (!nonzero) break;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace ds::tools
