#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace ds {

/// An error value: a message and the chain of causes behind it, outermost first.
/// Each layer that adds meaning wraps the error once with `context`; nothing is thrown.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  /// Wraps this error under `message`, which becomes the outermost text.
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  /// The outermost message alone, without its causes.
  [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }
  /// The whole chain: the outermost message first, then each cause.
  [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }

  /// Names the cause among failures of its kind, where the innermost cause would not: `words`
  /// that every failure for the same cause shares (a server's primary message, without the
  /// details that differ from one failure to the next), and the `code` its sender gave it (a
  /// SQLSTATE). Set where the cause is found; context() keeps it.
  [[nodiscard]] Error with_gist(std::string words, std::string code = {}) && {
    gist_ = std::move(words);
    code_ = std::move(code);
    return std::move(*this);
  }
  /// The gist's words, or the innermost cause when none was given.
  [[nodiscard]] const std::string& gist() const noexcept { return gist_.empty() ? chain_.back() : gist_; }
  /// The gist's code; empty when the cause has none.
  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] std::size_t cause_count() const noexcept { return chain_.size() - 1; }

  /// The report printed when the process ends with this error: "Error: {message}", then a blank
  /// line, "Caused by:" and the causes (one indented four spaces, several numbered from 0).
  /// Ends with a line feed.
  [[nodiscard]] std::string report() const;

  /// The message and its causes on one line, each after ": ", with line breaks inside them as
  /// spaces: "failed to fetch ...: HTTP status server error (503 Service Unavailable)".
  [[nodiscard]] std::string one_line() const;

 private:
  std::vector<std::string> chain_;
  std::string gist_;
  std::string code_;
};

/// A value, or the error that took its place: tl::expected<T, E> (used as its documentation
/// says), made [[nodiscard]] as a type, so that a call yielding one cannot drop it in silence:
/// through a std::function too, and a co_await's where the compiler sees it (clang does, GCC 12
/// not). A result dropped on purpose is cast to void, with a comment saying why.
template <class T, class E>
class [[nodiscard]] Expected : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  using Base::operator=;
  Expected() = default;
  /// What tl::expected's own members give (map, and the like).
  Expected(Base value) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(value)) {}
};

/// The error channel of the code base: a value or an Error with its context chain.
template <class T>
using Result = Expected<T, Error>;

/// Shorthand for returning a fresh error from a function that yields a Result.
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

/// The words of a caught exception: its what(), or "an exception of an unknown type".
[[nodiscard]] Error error_of(const std::exception_ptr& e);

}  // namespace ds
