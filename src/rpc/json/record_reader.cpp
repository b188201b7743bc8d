/*
 * Words the refusals of RecordReader outside its template, so every record shape shares them; each
 * function overwrites `error` and answers Fail.
 */
#include "rpc/json/record_reader.hpp"

#include <fmt/format.h>

namespace ds::rpc::json {

Status missing_member(std::string_view key, std::string& error) {
  error = missing_member_message(key);
  return Status::Fail;
}

Status duplicate_member(std::string_view key, std::string& error) {
  error = fmt::format("duplicate field `{}`", key);
  return Status::Fail;
}

// Three values for a two-member "struct Pair" give "invalid length 3, expected struct Pair with 2
// elements".
Status wrong_length(std::size_t length, std::string_view name, std::size_t expected, std::string& error) {
  error = fmt::format("invalid length {}, expected {} with {} elements", length, name, expected);
  return Status::Fail;
}

// Gives no actual length, since reading stops at the first surplus value.
Status too_long(std::string_view name, std::size_t expected, std::string& error) {
  error = fmt::format("invalid length, expected {} with {} elements", name, expected);
  return Status::Fail;
}

Status after_the_end(std::string_view name, std::string& error) {
  error = fmt::format("unexpected event after the end of {}", name);
  return Status::Fail;
}

}  // namespace ds::rpc::json
