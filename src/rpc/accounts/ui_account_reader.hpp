#pragma once

// Incremental readers of the account records of a node reply, driven by the events of
// json/events.hpp. They hold no reference to the input text: a reply can be read chunk by chunk
// and each account decoded as soon as its closing event arrives.
//
// Plugging UiAccountReader into a larger reader (for instance of a keyed account inside a
// getProgramAccounts reply):
//
//   // the parent saw the key "account" and forwards each following event:
//   switch (account_reader_.on_event(e, error)) {
//     case Status::More: return Status::More;               // account not finished yet
//     case Status::Fail: return Status::Fail;               // error holds the message
//     case Status::Done: {                                  // the account's last event
//       Expected<Account, DataFailure> account = account_reader_.decode_account();
//       account_reader_.reset();                            // ready for the next account
//       ...
//     }
//   }
//
// The reader keeps its text buffers between accounts (reset() clears them without freeing), so
// the steady state allocates only each Account's data bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/accounts/account.hpp"
#include "rpc/accounts/account_limits.hpp"
#include "rpc/accounts/ui_account.hpp"
#include "rpc/json/events.hpp"
#include "rpc/json/record_reader.hpp"
#include "rpc/json/value_reader.hpp"

namespace ds::rpc {

/// The object form of a parsed account's data. Its array form is read by UiAccountDataReader
/// itself: an array may also be a Binary pair, and only its elements tell which.
inline constexpr json::RecordShape<3> kParsedAccountShape{
    "struct ParsedAccount", {{{"program"}, {"parsed"}, {"space"}}}, /*array_form=*/false};

/// UiAccount's members, in the order of its array form.
inline constexpr json::RecordShape<6> kUiAccountShape{
    "struct UiAccount",
    {{{"lamports"}, {"data"}, {"owner"}, {"executable"}, {"rentEpoch"}, {"space", /*required=*/false}}}};

/// Reads the "data" member of an account (UiAccountData). Forms, tried in this order:
/// a string (LegacyBinary, base58); an object {"program": string, "parsed": any, "space": u64},
/// also as the array [program, parsed, space] (Json); a two-element array [text, encoding name]
/// (Binary). Anything else, and an object form that its record reader refuses, fails with the
/// untagged-enum message (kDataMismatch in ui_account_reader.cpp); unknown keys are skipped. So
/// does a "parsed" value, or a string in its place, beyond json::kMaxKeptValueBytes.
class UiAccountDataReader {
 public:
  UiAccountDataReader() = default;

  /// Takes the next event of the data value; see json/events.hpp for the protocol.
  json::Status on_event(const json::Event& e, std::string& error);
  /// Prepares for a new value; keeps the buffers' capacity.
  void reset();

  /// After Done: the value read (copies the text).
  [[nodiscard]] UiAccountData value() const;
  /// After Done: the data bytes, decoded straight from the reader's text buffer (see
  /// UiAccountData::decode).
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(const AccountLimits& limits = {}) const;
  /// After Done: the data bytes into `out` (see decode_binary_into), or why there are none.
  [[nodiscard]] Expected<void, DataFailure> decode_into(std::vector<std::uint8_t>& out,
                                                        const AccountLimits& limits = {}) const;

 private:
  enum class Form : std::uint8_t { LegacyBinary, Json, Binary };
  enum class State : std::uint8_t {
    Start,
    LegacyText,
    ArrayElement,
    ArrayText,
    ArraySecondString,
    ArraySecondValue,
    Object,
    Finished,
  };

  json::Status mismatch(std::string& error);
  json::Status on_array_element(const json::Event& e, std::string& error);
  json::Status on_object_event(const json::Event& e, std::string& error);
  json::Status read_parsed(const json::Event& e, std::string& error);
  bool append_second(std::string_view piece);

  State state_ = State::Start;
  Form form_ = Form::LegacyBinary;
  UiAccountEncoding encoding_ = UiAccountEncoding::Base64;
  std::string text_;    // the encoded text, or the parsed account's program
  std::string second_;  // the array's second element when it is a string
  bool second_is_string_ = false;
  std::size_t count_ = 0;
  std::uint64_t space_ = 0;
  json::RecordReader<kParsedAccountShape> object_;
  json::ValueReader parsed_reader_{json::kMaxKeptValueBytes};
  boost::json::value parsed_;
};

/// Reads one account (UiAccount): the members of kUiAccountShape, "lamports" and "rentEpoch" as
/// u64, "data" as UiAccountData, "owner" as a string, "executable" as a boolean, the optional
/// "space" as u64 or null; as an object or as an array of the six values in that order.
///
/// Unsigned numbers must be integers in 0..2^64-1 written without sign, fraction or exponent.
/// Refusals fail with the messages of json/record_reader.hpp (missing, repeated or mistyped
/// members, the array form's length) and of UiAccountDataReader.
///
/// Content is not checked while reading: a data text that does not decode or an owner that is not
/// a key are found by decode_account(), which then gives nothing. An owner text longer than
/// kMaxKeyText keeps only its first kMaxKeyText + 1 bytes (it is no key either way).
class UiAccountReader {
 public:
  /// A reader whose decode_account() refuses data beyond `limits`.
  explicit UiAccountReader(const AccountLimits& limits = {}) : limits_(limits) {}

  /// Takes the next event of the account value; see json/events.hpp for the protocol.
  json::Status on_event(const json::Event& e, std::string& error);
  /// Prepares for the next account; keeps the buffers' capacity.
  void reset();

  /// After Done: the account as read (copies the texts).
  [[nodiscard]] UiAccount ui_account() const;
  /// After Done: the decoded account, built straight from the reader's buffers, or why it does not
  /// decode (an owner that is no key is Undecodable).
  [[nodiscard]] Expected<Account, DataFailure> decode_account() const;
  /// The same, the data decoded into `buffer` (whose storage the account then owns), so that a
  /// caller handing accounts on can give the same storage back for the next one.
  [[nodiscard]] Expected<Account, DataFailure> decode_account(std::vector<std::uint8_t> buffer) const;

 private:
  AccountLimits limits_;
  json::RecordReader<kUiAccountShape> record_;
  std::uint64_t lamports_ = 0;
  UiAccountDataReader data_;
  std::string owner_;
  bool executable_ = false;
  std::uint64_t rent_epoch_ = 0;
  std::optional<std::uint64_t> space_;
  // Nearly every account of a reply has the same owner: its key is parsed once, not per account.
  mutable std::string cached_owner_text_;
  mutable std::optional<chain::Pubkey> cached_owner_;
};

}  // namespace ds::rpc
