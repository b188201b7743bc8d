/*
 * Renders an error's chain of messages as text, outermost first, either flattened to one line or
 * as a report over several lines, and turns a caught exception into such an error.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace ds {
namespace {

// Appends `text`, putting `indent` in front of every line after the first.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string Error::one_line() const {
  std::string out;
  for (const auto& part : chain_) {
    // Testing the output instead of an index means an empty outermost message leaves no leading ":
    // ".
    if (!out.empty()) out += ": ";
    for (const char c : part) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, chain_.front(), "");
  out.push_back('\n');
  if (chain_.size() > 1) {
    out.append("\nCaused by:\n");
    if (chain_.size() == 2) {
      out.append("    ");
      append_indented(out, chain_[1], "    ");
      out.push_back('\n');
    } else {
      for (std::size_t i = 1; i < chain_.size(); ++i) {
        // The number takes five columns and ": " two, which matches the seven spaces that indent a
        // cause's further lines.
        out.append(fmt::format("{:>5}: ", i - 1));
        append_indented(out, chain_[i], "       ");
        out.push_back('\n');
      }
    }
  }
  return out;
}

Error error_of(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the type behind the pointer is found, so `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& thrown) {
    return Error(thrown.what());
  } catch (...) {
    return Error("an exception of an unknown type");
  }
}

}  // namespace ds
