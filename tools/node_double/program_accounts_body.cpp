/*
 * Builds the JSON text of a getProgramAccounts reply from generated accounts, so that a very large
 * reply need not be held in memory. A stream generates one account at a time, tests it against the
 * filters and hands it to a writer that encodes it into the caller's buffer. The reply body runs
 * such a stream once to keep the head of the array and, if asked, to measure the remainder. Later
 * reads start a fresh stream from the saved position, which works because position, configuration,
 * filters and chain together determine the remaining text. After any failure the output buffer may
 * end in the middle of an account, so callers drop it.
 */
#include "node_double/program_accounts_body.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "common/c_handle.hpp"

namespace ds::tools {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 = 2
// groups, so 8 characters with padding.
constexpr std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Per account, everything around the data text: the key, the numbers and the member names.
constexpr std::size_t kAccountOverhead = 230;

// The pieces in which the array is generated when it is not kept: counted, written to a file.
constexpr std::size_t kMeasureChunk = 1 << 20;

}  // namespace

std::string_view to_string(AccountEncoding encoding) noexcept {
  switch (encoding) {
    case AccountEncoding::Base64: return "base64";
    case AccountEncoding::Base58: return "base58";
    case AccountEncoding::Base64Zstd: return "base64+zstd";
  }
  return "base64";
}

std::optional<AccountEncoding> parse_account_encoding(std::string_view name) noexcept {
  // Goes through to_string so the wire names are spelled in one place; a new encoding has to be
  // added to this list as well, or its name will not parse.
  for (const auto encoding : {AccountEncoding::Base64, AccountEncoding::Base58, AccountEncoding::Base64Zstd}) {
    if (to_string(encoding) == name) return encoding;
  }
  return std::nullopt;
}

std::string_view to_string(ReplyForm form) noexcept { return form == ReplyForm::Context ? "context" : "bare"; }

std::optional<ReplyForm> parse_reply_form(std::string_view name) noexcept {
  if (name == "context") return ReplyForm::Context;
  if (name == "bare") return ReplyForm::Bare;
  return std::nullopt;
}

void append_base64(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  // The final size is known in advance, so the text is written straight into place through dst;
  // whatever out already held stays in front.
  out.resize(start + base64_size(bytes.size()));
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = kBase64Alphabet[(v >> 6) & 63];
    *dst++ = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left over and fill the top of the 24-bit group, the missing ones
    // counting as zero. The single byte 0x4D gives the indexes 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

bool AccountFilter::matches(std::span<const std::uint8_t> data) const noexcept {
  if (data_size) return data.size() == *data_size;
  // The offset is checked first because the subtraction is unsigned: with offset 200 and 165 bytes
  // of data it would wrap to a huge number and let the comparison read out of range. An empty
  // pattern matches at any offset up to the end of the data.
  return offset <= data.size() && bytes.size() <= data.size() - offset &&
         std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::optional<std::vector<AccountFilter>> read_filters(const boost::json::value& config) {
  std::vector<AccountFilter> filters;
  const auto* object = config.if_object();
  const auto* list = object != nullptr ? object->if_contains("filters") : nullptr;
  // No filters is a valid request and gives an empty list, which is distinct from the empty
  // optional returned for a malformed one.
  if (list == nullptr || list->is_null()) return filters;
  if (!list->is_array()) return std::nullopt;
  for (const auto& item : list->get_array()) {
    const auto* entry = item.if_object();
    // Exactly one member is allowed, so an entry naming both dataSize and memcmp is refused rather
    // than half applied.
    if (entry == nullptr || entry->size() != 1) return std::nullopt;
    AccountFilter filter;
    if (const auto* size = entry->if_contains("dataSize")) {
      // Boost.JSON parses an integer as int64 whenever it fits and as uint64 only above that
      // range, so both kinds are accepted and negatives are turned away before the conversion.
      if (!size->is_uint64() && !(size->is_int64() && size->get_int64() >= 0)) return std::nullopt;
      filter.data_size = static_cast<std::size_t>(size->to_number<std::uint64_t>());
    } else if (const auto* memcmp = entry->if_contains("memcmp"); memcmp != nullptr && memcmp->is_object()) {
      const auto& fields = memcmp->get_object();
      const auto* offset = fields.if_contains("offset");
      const auto* bytes = fields.if_contains("bytes");
      const auto* encoding = fields.if_contains("encoding");
      if (offset == nullptr || !(offset->is_uint64() || (offset->is_int64() && offset->get_int64() >= 0))) {
        return std::nullopt;
      }
      if (bytes == nullptr || !bytes->is_string()) return std::nullopt;
      filter.offset = static_cast<std::size_t>(offset->to_number<std::uint64_t>());
      const std::string_view text = bytes->get_string();
      std::string_view name = "base58";
      // An encoding that is present but not a string is ignored and base58 stays in force; a
      // string that names neither encoding makes the whole read fail below.
      if (encoding != nullptr && encoding->is_string()) name = encoding->get_string();
      auto decoded = name == "base58"   ? chain::decode_base58(text)
                     : name == "base64" ? common::base64_decode(text)
                                        : std::nullopt;
      if (!decoded) return std::nullopt;
      filter.bytes = std::move(*decoded);
    } else {
      return std::nullopt;
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The context is held as void* so that the header does not need zstd.h; the cast back happens here
// and in append.
void KeyedAccountWriter::ZstdFree::operator()(void* ctx) const noexcept { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx)); }

Result<KeyedAccountWriter> KeyedAccountWriter::create(AccountEncoding encoding) {
  KeyedAccountWriter writer;
  writer.encoding_ = encoding;
  // The context is made once and reused for each account; with the other encodings zstd_ stays
  // null and append does not touch it.
  if (encoding == AccountEncoding::Base64Zstd) {
    writer.zstd_.reset(ZSTD_createCCtx());
    if (!writer.zstd_) return fail("ZSTD_createCCtx failed");
  }
  return writer;
}

Result<void> KeyedAccountWriter::append(const GeneratedAccount& account, std::string& out) {
  out += R"({"pubkey":")";
  out += account.address.to_base58().view();
  // The literal is a fmt format string, so a doubled brace stands for one brace in the output.
  fmt::format_to(std::back_inserter(out), R"(","account":{{"lamports":{},"data":[")", account.lamports);
  switch (encoding_) {
    case AccountEncoding::Base64: append_base64(account.data, out); break;
    case AccountEncoding::Base58: {
      const std::size_t start = out.size();
      // The encoded length is only known afterwards, so out grows to the upper bound first and is
      // trimmed to the characters really written.
      out.resize(start + chain::base58_max_len(account.data.size()));
      const std::size_t written =
          chain::encode_base58(account.data, std::span<char>(out.data() + start, out.size() - start));
      out.resize(start + written);
      break;
    }
    case AccountEncoding::Base64Zstd: {
      // Sized for the worst case, so compression cannot run out of room. The vector is a member,
      // so its capacity carries over from one account to the next.
      compressed_.resize(ZSTD_compressBound(account.data.size()));
      const std::size_t size = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zstd_.get()), compressed_.data(),
                                                 compressed_.size(), account.data.data(), account.data.size(), 3);
      if (ZSTD_isError(size) != 0U) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
      append_base64(std::span<const std::uint8_t>(compressed_.data(), size), out);
      break;
    }
  }
  // The reported space is the length of the raw account data, not of its compressed or encoded
  // text.
  fmt::format_to(std::back_inserter(out),
                 R"(","{}"],"owner":"{}","executable":false,"rentEpoch":18446744073709551615,"space":{}}}}})",
                 to_string(encoding_), kTokenProgramId, account.data.size());
  return {};
}

// The later state is still owed only if the span asks for one and the starting position has no
// account written yet. A resumed stream that already holds an account must not put it out a second
// time.
AccountArrayStream::AccountArrayStream(const GeneratorConfig& accounts, KeyedAccountWriter writer,
                                       std::vector<AccountFilter> filters, ArrayPosition from, AccountObserver observer,
                                       ArraySpan span)
    : config_(accounts),
      writer_(std::move(writer)),
      filters_(std::move(filters)),
      position_(from),
      observer_(std::move(observer)),
      span_(span),
      later_state_done_(!span.later_state_of || from.any_account) {}

Result<AccountArrayStream> AccountArrayStream::create(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                      std::vector<AccountFilter> filters, ArrayPosition from,
                                                      AccountObserver observer, ArraySpan span) {
  auto writer = KeyedAccountWriter::create(encoding);
  if (!writer) return tl::unexpected(std::move(writer).error());
  return AccountArrayStream(accounts, std::move(*writer), std::move(filters), from, std::move(observer), span);
}

Result<void> AccountArrayStream::fill(std::string& out, std::size_t target) {
  if (!position_.opened) {
    out += '[';
    position_.opened = true;
  }
  // The generator is asked for the expected record only when an observer will look at it.
  const bool with_expected = static_cast<bool>(observer_);
  if (!later_state_done_) {
    later_state_done_ = true;
    // The later state counts as written at the configuration's last write slot, so that slot is
    // the one compared with the span's limit.
    if (config_.last_write_slot >= span_.changed_since_slot) {
      generate_account_into(config_, *span_.later_state_of, account_, with_expected, AccountState::Later);
      if (auto put = put_if_selected(out); !put) return put;
    }
  }
  // An end beyond the configured number of accounts is cut back to it: 500 asked of 300 stops at
  // 300.
  const std::uint64_t end = std::min(span_.end.value_or(config_.accounts), config_.accounts);
  // The size test covers everything in out, including text that was there before the call, and is
  // made between accounts, so the result can pass target by up to one account.
  while (!position_.closed && out.size() < target) {
    // The closing bracket takes a turn of its own. If the last account reaches target, the stream
    // is not done yet and the next fill adds only the bracket.
    if (position_.next_index >= end) {
      out += ']';
      position_.closed = true;
      break;
    }
    // Advanced before any check, so a skipped or filtered account is not looked at again and
    // position() always names the next index to try.
    const std::uint64_t index = position_.next_index++;
    if (span_.chain) {
      const auto place = span_.chain->at(index);
      // With a chain, an index may hold no account at all, or one written before the slot limit;
      // both are passed over before any bytes are generated.
      if (!place || place->write_slot < span_.changed_since_slot) continue;
      generate_account_into(config_, index, account_, with_expected, place->state);
      // The chain decides when the account was written, so its slot replaces the one set during
      // generation, before the observer and the counts see it.
      account_.write_slot = place->write_slot;
      if (auto put = put_if_selected(out); !put) return put;
      continue;
    }
    // The slot is cheap to tell; the bytes are built only for accounts it lets through.
    if (span_.changed_since_slot > 0 && account_write_slot(config_, index) < span_.changed_since_slot) continue;
    generate_account_into(config_, index, account_, with_expected);
    if (auto put = put_if_selected(out); !put) return put;
  }
  return {};
}

Result<void> AccountArrayStream::put_if_selected(std::string& out) {
  if (!std::all_of(filters_.begin(), filters_.end(),
                   [&](const AccountFilter& f) { return f.matches(account_.data); })) {
    return {};
  }
  stats_.add(account_);
  // The comma depends on an account having been written, not on the index, so filtered accounts
  // leave no gap; the flag travels in the position, so a resumed stream begins with a comma when
  // it should.
  if (position_.any_account) out += ',';
  position_.any_account = true;
  if (auto written = writer_.append(account_, out); !written) return written;
  if (observer_) {
    if (auto seen = observer_(account_); !seen) return seen;
  }
  return {};
}

Result<ProgramAccountsBody> ProgramAccountsBody::build(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                       ReplyForm form, std::uint64_t slot,
                                                       std::span<const AccountFilter> filters, BodyOptions options) {
  ProgramAccountsBody body;
  body.config_ = accounts;
  body.encoding_ = encoding;
  body.form_ = form;
  body.filters_.assign(filters.begin(), filters.end());
  body.prefix_ = form == ReplyForm::Context
                     ? fmt::format(R"({{"jsonrpc":"2.0","result":{{"context":{{"slot":{},"apiVersion":"{}"}},"value":)",
                                   slot, kApiVersion)
                     : std::string(R"({"jsonrpc":"2.0","result":)");

  // One reservation for the kept head, so its text is never copied while it grows.
  const std::size_t data_estimate = std::max<std::size_t>(accounts.data_size, 512);
  const std::size_t text_estimate =
      encoding == AccountEncoding::Base58 ? chain::base58_max_len(data_estimate) : base64_size(data_estimate);
  // For 1000 accounts of 165 bytes in base64, the data is taken as 512 bytes, or 684 characters;
  // with 230 around it and 2 brackets that makes 914002 bytes.
  const std::uint64_t whole_estimate = accounts.accounts * (text_estimate + kAccountOverhead) + 2;
  // The extra account on top of cache_bytes leaves room for the one that carries the head past its
  // limit.
  body.cached_.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(whole_estimate, options.cache_bytes + text_estimate + kAccountOverhead)));

  // Read before the observer is moved into the stream, since afterwards options.observer no longer
  // tells whether there was one.
  const bool measure = options.measure || options.observer;
  body.chain_ = options.chain;
  ArraySpan span;
  span.chain = options.chain;
  auto stream = AccountArrayStream::create(accounts, encoding, body.filters_, {}, std::move(options.observer), span);
  if (!stream) return tl::unexpected(std::move(stream).error());
  // With cache_bytes at 0 the target of 1 is met by the opening bracket alone, so no account is
  // kept and the rest starts at index 0.
  if (auto filled = stream->fill(body.cached_, std::max<std::size_t>(options.cache_bytes, 1)); !filled) {
    return tl::unexpected(std::move(filled).error());
  }
  // Saved before the measuring pass moves the same stream on; rest() has to begin right behind the
  // kept text.
  body.rest_from_ = stream->position();
  std::uint64_t size = body.cached_.size();
  if (!stream->done() && measure) {
    // The rest is only counted: each piece is dropped once measured.
    std::string scratch;
    scratch.reserve(kMeasureChunk + text_estimate + kAccountOverhead);
    while (!stream->done()) {
      scratch.clear();
      if (auto filled = stream->fill(scratch, kMeasureChunk); !filled) return tl::unexpected(std::move(filled).error());
      size += scratch.size();
    }
  }
  // If the stream stopped at the cache limit without measuring, size and counts cover only the
  // head, so both are left unset.
  if (stream->done()) {
    body.array_size_ = size;
    body.stats_ = stream->stats();
  }
  return body;
}

Result<AccountArrayStream> ProgramAccountsBody::rest() const {
  ArraySpan span;
  // The stream gets the same chain as the build did, otherwise its accounts would not continue the
  // kept head. No observer is passed, so regenerated accounts are not reported twice.
  span.chain = chain_;
  return AccountArrayStream::create(config_, encoding_, filters_, rest_from_, {}, span);
}

std::string ProgramAccountsBody::suffix(std::string_view id_json) const {
  // The context form has one more object to close before the id: id 7 gives },"id":7} there and
  // ,"id":7} in the bare form.
  return fmt::format(R"({},"id":{}}})", form_ == ReplyForm::Context ? "}" : "", id_json);
}

std::optional<std::size_t> ProgramAccountsBody::size(std::string_view id_json) const {
  if (!array_size_) return std::nullopt;
  // The suffix is built for the given id because its length counts too: id 10 makes the reply one
  // byte longer than id 7.
  return prefix_.size() + static_cast<std::size_t>(*array_size_) + suffix(id_json).size();
}

Result<void> ProgramAccountsBody::write_to_file(const std::filesystem::path& path, std::string_view id_json) const {
  const UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(fmt::format("cannot open {} for writing", path.string()));
  const auto put = [&](std::string_view piece) -> Result<void> {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      return fail(fmt::format("cannot write {}", path.string()));
    }
    return {};
  };
  if (auto written = put(prefix_); !written) return written;
  if (auto written = put(cached_); !written) return written;
  auto stream = rest();
  if (!stream) return tl::unexpected(std::move(stream).error());
  std::string piece;
  while (!complete() && !stream->done()) {
    piece.clear();
    if (auto filled = stream->fill(piece, kMeasureChunk); !filled) return filled;
    if (auto written = put(piece); !written) return written;
  }
  if (auto written = put(suffix(id_json)); !written) return written;
  // Writes are buffered, so a full disk may show only here; closing the file in the handle's
  // destructor could not report it.
  if (std::fflush(file.get()) != 0) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace ds::tools
