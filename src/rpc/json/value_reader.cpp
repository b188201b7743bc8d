/*
 * Assembles a JSON value from the inside out as its events arrive. Scalars and keys go onto
 * value_stack, and an end event folds the innermost container's children into one value, using the
 * count kept in sizes_. value_done then credits each finished value to its parent, or releases the
 * result when no container is open. Events must be properly nested, because an end event takes the
 * last entry of sizes_.
 */
#include "rpc/json/value_reader.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ds::rpc::json {
namespace {

constexpr std::size_t kValueOverhead = 32;

boost::json::string_view view(std::string_view text) noexcept { return {text.data(), text.size()}; }

}  // namespace

void ValueReader::reset() {
  // Clearing these two is enough: the next event then counts as the first of a new value, which
  // resets stack_ and bytes_.
  sizes_.clear();
  in_string_ = false;
}

Status ValueReader::value_done() {
  if (!sizes_.empty()) {
    // Keys are not counted, so {"a":1,"b":2} reaches push_object with 2, the number of pairs.
    ++sizes_.back();
    return Status::More;
  }
  result_ = stack_.release();
  return Status::Done;
}

Status ValueReader::on_event(const Event& e, std::string& error) {
  // A top-level string has no open container, so without in_string_ its second piece would wipe
  // the first.
  if (sizes_.empty() && !in_string_) {  // the first event of a new value
    stack_.reset();
    bytes_ = 0;
  }
  // Ends and string pieces after the first add no value of their own.
  const bool adds_value = e.kind != EventKind::ObjectEnd && e.kind != EventKind::ArrayEnd && !in_string_;
  // For ["ab"] this adds 32 for the array, then 2 + 32 for the string: 66 in total, however the
  // string is split.
  bytes_ += e.text.size() + (adds_value ? kValueOverhead : 0);
  if (bytes_ > max_bytes_) {
    return fail_with(fmt::format("JSON value larger than {}", size_text(max_bytes_)), error);
  }
  switch (e.kind) {
    case EventKind::ObjectBegin:
    case EventKind::ArrayBegin: sizes_.push_back(0); return Status::More;
    case EventKind::ObjectEnd:
    case EventKind::ArrayEnd: {
      const std::size_t size = sizes_.back();
      sizes_.pop_back();
      if (e.kind == EventKind::ObjectEnd) {
        stack_.push_object(size);
      } else {
        stack_.push_array(size);
      }
      return value_done();
    }
    case EventKind::Key: stack_.push_key(view(e.text)); return Status::More;
    case EventKind::StringPart:
      in_string_ = true;
      stack_.push_chars(view(e.text));
      return Status::More;
    case EventKind::String:
      in_string_ = false;
      stack_.push_string(view(e.text));
      return value_done();
    case EventKind::Int64: stack_.push_int64(e.i); return value_done();
    case EventKind::Uint64: stack_.push_uint64(e.u); return value_done();
    case EventKind::Double: stack_.push_double(e.d); return value_done();
    case EventKind::Bool: stack_.push_bool(e.b); return value_done();
    case EventKind::Null: stack_.push_null(); return value_done();
  }
  return Status::More;
}

}  // namespace ds::rpc::json
