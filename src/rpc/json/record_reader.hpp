#pragma once

// Reads records: JSON objects with a fixed set of members, which may also arrive as an array of
// the members' values in their order. A record declares its members once, in a constexpr
// RecordShape; RecordReader does the rest of what every record reader needs: find the member of
// a key, refuse a key given twice or a required one missing, skip unknown keys, count the values
// of the array form. The record reads each member's value itself, in a `read_member` function
// that the reader calls with the member's index (a switch over the indices, in practice):
//
//   inline constexpr json::RecordShape<2> kPairShape{"struct Pair", {{{"name"}, {"size", false}}}};
//
//   json::Status PairReader::on_event(const json::Event& e, std::string& error) {
//     return record_.on_event(e, error, [this](std::size_t member, const json::Event& ev, std::string& err) {
//       return member == 0 ? json::append_string(ev, name_, err) : json::read_u64(ev, size_, err);
//     });
//   }
//
// `read_member` gets every event of the member's value and answers like any reader of one value
// (json/events.hpp): More until the value is complete, then Done, or Fail with the message.
// Its messages, and the reader's own (record_reader.cpp), name the record by RecordShape::name.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "rpc/json/events.hpp"

namespace ds::rpc::json {

/// One member of a record: its key (case-sensitive) and whether a record without it is refused.
struct Member {
  std::string_view key;
  bool required = true;
};

/// What the array form does with values beyond the last member.
enum class Surplus : std::uint8_t {
  /// Skips them and refuses the record at its end, with the real length in the message.
  Counted,
  /// Refuses the record at the first one (for records whose messages are replaced by the caller's
  /// anyway: no need to read on).
  Refused,
};

/// How a record reads: the name that messages give it ("struct UiAccount"), its members in the
/// order of the array form, and whether that form is accepted at all.
template <std::size_t N>
struct RecordShape {
  static_assert(N <= 32, "the seen members are bits of one word");
  static constexpr std::size_t size = N;

  std::string_view name;
  std::array<Member, N> members;
  bool array_form = true;
  Surplus surplus = Surplus::Counted;
};

/// The messages of a record's refusals, built only when a record is refused.
Status missing_member(std::string_view key, std::string& error);
Status duplicate_member(std::string_view key, std::string& error);
Status wrong_length(std::size_t length, std::string_view name, std::size_t expected, std::string& error);
Status too_long(std::string_view name, std::size_t expected, std::string& error);
Status after_the_end(std::string_view name, std::string& error);

/// Reads one record of shape `Shape` (a constexpr RecordShape with static storage). Keeps no text;
/// reset() prepares it for the next record.
template <const auto& Shape>
class RecordReader {
  static constexpr std::size_t kCount = std::remove_cvref_t<decltype(Shape)>::size;

 public:
  /// Takes the next event of the record; `read_member(index, event, error)` reads the values.
  template <class ReadMember>
  Status on_event(const Event& e, std::string& error, ReadMember&& read_member) {
    // Nearly every event belongs to a member's value: that case goes first.
    if (state_ == State::Value) [[likely]] {
      return member_answered(read_member(member_, e, error));
    }
    return on_structure(e, error, read_member);
  }

  /// The member whose value is being read, if any. A caller may send that value's events to the
  /// member's reader itself (to spare a long value one level per event), and then hands the
  /// reader's last answer to member_answered().
  [[nodiscard]] std::optional<std::size_t> reading() const noexcept {
    return state_ == State::Value ? std::optional<std::size_t>(member_) : std::nullopt;
  }

  /// What the record answers once the reader of the current member's value has answered `answer`.
  Status member_answered(Status answer) noexcept {
    if (answer == Status::More) return Status::More;
    if (answer == Status::Fail) {
      state_ = State::Finished;
      return Status::Fail;
    }
    if (array_) {
      ++elements_;
      state_ = State::Element;
    } else {
      state_ = State::Key;
    }
    return Status::More;
  }

  void reset() noexcept {
    state_ = State::Start;
    array_ = false;
    member_ = 0;
    elements_ = 0;
    seen_ = 0;
    skip_.reset();
  }

 private:
  enum class State : std::uint8_t { Start, Key, Value, Skip, Element, Finished };

  // Every event but those of a member's value: the record's brackets, keys and skipped values.
  template <class ReadMember>
  Status on_structure(const Event& e, std::string& error, ReadMember& read_member) {
    switch (state_) {
      case State::Start:
        if (e.kind == EventKind::ObjectBegin) {
          state_ = State::Key;
          return Status::More;
        }
        if (Shape.array_form && e.kind == EventKind::ArrayBegin) {
          array_ = true;
          state_ = State::Element;
          return Status::More;
        }
        state_ = State::Finished;
        return invalid_type(e, Shape.name, error);
      case State::Key: return on_key(e, error);
      case State::Skip:
        if (skip_.on_event(e, error) == Status::Done) {
          skip_.reset();
          state_ = array_ ? State::Element : State::Key;
        }
        return Status::More;
      case State::Element:
        if (e.kind == EventKind::ArrayEnd) return end_of_array(error);
        if (elements_ >= kCount) return surplus_element(e, error);
        member_ = elements_;
        state_ = State::Value;
        return member_answered(read_member(member_, e, error));
      case State::Value:
      case State::Finished: break;
    }
    return after_the_end(Shape.name, error);
  }

  static constexpr std::uint32_t required_bits() noexcept {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (Shape.members[i].required) bits |= std::uint32_t{1} << i;
    }
    return bits;
  }

  static constexpr int member_of(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (Shape.members[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }

  Status on_key(const Event& e, std::string& error) {
    if (e.kind == EventKind::ObjectEnd) {
      state_ = State::Finished;
      if ((seen_ & required_bits()) != required_bits()) {
        for (std::size_t i = 0; i < kCount; ++i) {
          if (Shape.members[i].required && !(seen_ & (std::uint32_t{1} << i))) {
            return missing_member(Shape.members[i].key, error);
          }
        }
      }
      return Status::Done;
    }
    const int member = member_of(e.text);
    if (member < 0) {
      state_ = State::Skip;
      return Status::More;
    }
    const std::uint32_t bit = std::uint32_t{1} << member;
    if (seen_ & bit) {
      state_ = State::Finished;
      return duplicate_member(Shape.members[static_cast<std::size_t>(member)].key, error);
    }
    seen_ |= bit;
    member_ = static_cast<std::size_t>(member);
    state_ = State::Value;
    return Status::More;
  }

  Status end_of_array(std::string& error) {
    state_ = State::Finished;
    if (elements_ != kCount) return wrong_length(elements_, Shape.name, kCount, error);
    return Status::Done;
  }

  Status surplus_element(const Event& e, std::string& error) {
    if (Shape.surplus == Surplus::Refused) {
      state_ = State::Finished;
      return too_long(Shape.name, kCount, error);
    }
    ++elements_;
    // A scalar is over with its one event; a container is skipped to its end.
    if (skip_.on_event(e, error) == Status::Done) {
      skip_.reset();
    } else {
      state_ = State::Skip;
    }
    return Status::More;
  }

  State state_ = State::Start;
  bool array_ = false;
  std::size_t member_ = 0;
  std::size_t elements_ = 0;
  std::uint32_t seen_ = 0;
  SkipValue skip_;
};

// Readers of the member values most records have; each takes every event of one value.

/// An unsigned 64-bit integer (see as_u64).
inline Status read_u64(const Event& e, std::uint64_t& out, std::string& error) {
  const auto value = as_u64(e);
  if (!value) return invalid_type(e, "u64", error);
  out = *value;
  return Status::Done;
}

/// The same, or null for nothing.
inline Status read_optional_u64(const Event& e, std::optional<std::uint64_t>& out, std::string& error) {
  if (e.kind == EventKind::Null) {
    out.reset();
    return Status::Done;
  }
  std::uint64_t value = 0;
  const Status answer = read_u64(e, value, error);
  if (answer == Status::Done) out = value;
  return answer;
}

inline Status read_bool(const Event& e, bool& out, std::string& error) {
  if (e.kind != EventKind::Bool) return invalid_type(e, "a boolean", error);
  out = e.b;
  return Status::Done;
}

/// Appends a piece of a long text to `out`. A buffer that must grow grows by an eighth beyond
/// what it needs rather than doubling, so a text of megabytes costs little more than its length.
inline void append_piece(std::string& out, std::string_view piece) {
  const std::size_t needed = out.size() + piece.size();
  if (needed > out.capacity()) [[unlikely]] {
    out.reserve(needed + needed / 8);
  }
  out.append(piece);
}

/// A string, appended piece by piece to `out` (which the record empties when it is reset). With
/// `keep`, a string longer than `keep` bytes leaves only its first `keep` + 1 in `out`: enough for
/// a caller that checks the text to see that it is too long.
inline Status append_string(const Event& e, std::string& out, std::string& error,
                            std::size_t keep = std::string::npos) {
  if (!is_string(e)) return invalid_type(e, "a string", error);
  if (out.size() + e.text.size() > keep) [[unlikely]] {
    out.append(e.text.substr(0, keep + 1 - std::min(out.size(), keep + 1)));
  } else {
    out.append(e.text);
  }
  return e.kind == EventKind::String ? Status::Done : Status::More;
}

}  // namespace ds::rpc::json
