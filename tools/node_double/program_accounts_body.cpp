#include "node_double/program_accounts_body.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "chain/base58.hpp"
#include "common/base64.hpp"

namespace ds::tools {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ZstdCtxFree {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};
using ZstdCtxPtr = std::unique_ptr<ZSTD_CCtx, ZstdCtxFree>;

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

constexpr std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Per account, everything around the data text: the key, the numbers and the member names.
constexpr std::size_t kAccountOverhead = 230;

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
  return offset <= data.size() && bytes.size() <= data.size() - offset &&
         std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::optional<std::vector<AccountFilter>> read_filters(const boost::json::value& config) {
  std::vector<AccountFilter> filters;
  const auto* object = config.if_object();
  const auto* list = object != nullptr ? object->if_contains("filters") : nullptr;
  if (list == nullptr || list->is_null()) return filters;
  if (!list->is_array()) return std::nullopt;
  for (const auto& item : list->get_array()) {
    const auto* entry = item.if_object();
    if (entry == nullptr || entry->size() != 1) return std::nullopt;
    AccountFilter filter;
    if (const auto* size = entry->if_contains("dataSize")) {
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

Result<ProgramAccountsBody> ProgramAccountsBody::build(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                       ReplyForm form, std::uint64_t slot,
                                                       std::span<const AccountFilter> filters) {
  ProgramAccountsBody body;
  body.config_ = accounts;
  body.encoding_ = encoding;
  body.form_ = form;
  body.prefix_ = form == ReplyForm::Context
                     ? fmt::format(R"({{"jsonrpc":"2.0","result":{{"context":{{"slot":{},"apiVersion":"{}"}},"value":)",
                                   slot, kApiVersion)
                     : std::string(R"({"jsonrpc":"2.0","result":)");

  // One reservation for the whole array, so the large text is never copied while it grows.
  const std::size_t data_estimate = std::max<std::size_t>(accounts.data_size, 512);
  const std::size_t text_estimate =
      encoding == AccountEncoding::Base58 ? chain::base58_max_len(data_estimate) : base64_size(data_estimate);
  body.accounts_.reserve(static_cast<std::size_t>(accounts.accounts) * (text_estimate + kAccountOverhead) + 2);

  ZstdCtxPtr zstd;
  std::vector<std::uint8_t> compressed;
  if (encoding == AccountEncoding::Base64Zstd) {
    zstd.reset(ZSTD_createCCtx());
    if (!zstd) return fail("ZSTD_createCCtx failed");
  }

  const std::string owner(kTokenProgramId);
  std::string& out = body.accounts_;
  out += '[';
  GeneratedAccount account;
  bool first = true;
  for (std::uint64_t i = 0; i < accounts.accounts; ++i) {
    generate_account_into(accounts, i, account, /*with_expected=*/false);
    if (!std::all_of(filters.begin(), filters.end(), [&](const AccountFilter& f) { return f.matches(account.data); })) {
      continue;
    }
    switch (account.kind) {
      case AccountKind::Mint: ++body.stats_.mints; break;
      case AccountKind::TokenAccount: ++body.stats_.non_mints; break;
      case AccountKind::MintWithoutMetadata:
      case AccountKind::BadPadding:
      case AccountKind::Uninitialized:
      case AccountKind::WrongAccountType:
      case AccountKind::TruncatedMetadata:
      case AccountKind::MissingDerivedFrom: ++body.stats_.malformed; break;
    }
    ++body.stats_.accounts;
    body.stats_.data_bytes += account.data.size();

    if (!first) out += ',';
    first = false;
    out += R"({"pubkey":")";
    out += account.address.to_base58().view();
    fmt::format_to(std::back_inserter(out), R"(","account":{{"lamports":{},"data":[")", account.lamports);
    switch (encoding) {
      case AccountEncoding::Base64: append_base64(account.data, out); break;
      case AccountEncoding::Base58: {
        const std::size_t start = out.size();
        out.resize(start + chain::base58_max_len(account.data.size()));
        const std::size_t written =
            chain::encode_base58(account.data, std::span<char>(out.data() + start, out.size() - start));
        out.resize(start + written);
        break;
      }
      case AccountEncoding::Base64Zstd: {
        compressed.resize(ZSTD_compressBound(account.data.size()));
        const std::size_t size = ZSTD_compressCCtx(zstd.get(), compressed.data(), compressed.size(),
                                                   account.data.data(), account.data.size(), 3);
        if (ZSTD_isError(size) != 0U) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
        append_base64(std::span<const std::uint8_t>(compressed.data(), size), out);
        break;
      }
    }
    fmt::format_to(std::back_inserter(out),
                   R"(","{}"],"owner":"{}","executable":false,"rentEpoch":18446744073709551615,"space":{}}}}})",
                   to_string(encoding), owner, account.data.size());
  }
  out += ']';
  return body;
}

std::string ProgramAccountsBody::suffix(std::string_view id_json) const {
  return fmt::format(R"({},"id":{}}})", form_ == ReplyForm::Context ? "}" : "", id_json);
}

std::size_t ProgramAccountsBody::size(std::string_view id_json) const {
  return prefix_.size() + accounts_.size() + suffix(id_json).size();
}

Result<void> ProgramAccountsBody::write_to_file(const std::filesystem::path& path, std::string_view id_json) const {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(fmt::format("cannot open {} for writing", path.string()));
  const std::string tail = suffix(id_json);
  for (const std::string_view piece :
       {std::string_view(prefix_), std::string_view(accounts_), std::string_view(tail)}) {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      return fail(fmt::format("cannot write {}", path.string()));
    }
  }
  if (std::fflush(file.get()) != 0) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace ds::tools
