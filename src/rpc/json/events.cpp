#include "rpc/json/events.hpp"

#include <limits>

#include <fmt/format.h>

namespace ds::rpc::json {

std::optional<std::uint64_t> as_u64(const Event& e) noexcept {
  if (e.kind == EventKind::Uint64) return e.u;
  if (e.kind == EventKind::Int64 && !e.negative && e.i >= 0) return static_cast<std::uint64_t>(e.i);
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Event& e) noexcept {
  if (e.kind == EventKind::Int64 && !(e.negative && e.i == 0)) return e.i;
  if (e.kind == EventKind::Uint64 && e.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(e.u);
  }
  return std::nullopt;
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::ObjectBegin:
    case EventKind::ObjectEnd: return "map";
    case EventKind::ArrayBegin:
    case EventKind::ArrayEnd: return "sequence";
    case EventKind::Key:
    case EventKind::StringPart:
    case EventKind::String: return fmt::format("string \"{}\"", e.text);
    case EventKind::Int64:
      return e.negative && e.i == 0 ? std::string("integer `-0`") : fmt::format("integer `{}`", e.i);
    case EventKind::Uint64: return fmt::format("integer `{}`", e.u);
    case EventKind::Double: return fmt::format("floating point `{}`", e.d);
    case EventKind::Bool: return fmt::format("boolean `{}`", e.b);
    case EventKind::Null: return "null";
  }
  return "value";
}

Status invalid_type(const Event& e, std::string_view expected, std::string& error) {
  error = fmt::format("invalid type: {}, expected {}", describe(e), expected);
  return Status::Fail;
}

Status fail_with(std::string_view message, std::string& error) {
  error.assign(message);
  return Status::Fail;
}

bool StringCollector::add(const Event& e) {
  if (e.kind == EventKind::StringPart) {
    buffer_.append(e.text);
    return false;
  }
  if (buffer_.empty()) {
    view_ = e.text;
  } else {
    buffer_.append(e.text);
    view_ = buffer_;
  }
  return true;
}

Status SkipValue::on_event(const Event& e, std::string& /*error*/) {
  switch (e.kind) {
    case EventKind::ObjectBegin:
    case EventKind::ArrayBegin: ++depth_; return Status::More;
    case EventKind::ObjectEnd:
    case EventKind::ArrayEnd: return --depth_ == 0 ? Status::Done : Status::More;
    case EventKind::Key:
    case EventKind::StringPart: return Status::More;
    case EventKind::String:
    case EventKind::Int64:
    case EventKind::Uint64:
    case EventKind::Double:
    case EventKind::Bool:
    case EventKind::Null: return depth_ == 0 ? Status::Done : Status::More;
  }
  return Status::More;
}

void ValueBuilder::reset() {
  stack_.clear();
  keys_.clear();
  string_.reset();
  result_ = nullptr;
}

Status ValueBuilder::finish(boost::json::value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    return Status::Done;
  }
  auto& parent = stack_.back();
  if (parent.is_array()) {
    parent.get_array().push_back(std::move(v));
  } else {
    parent.get_object().insert_or_assign(keys_.back(), std::move(v));
    keys_.pop_back();
  }
  return Status::More;
}

Status ValueBuilder::on_event(const Event& e, std::string& error) {
  switch (e.kind) {
    case EventKind::ObjectBegin: stack_.emplace_back(boost::json::object()); return Status::More;
    case EventKind::ArrayBegin: stack_.emplace_back(boost::json::array()); return Status::More;
    case EventKind::ObjectEnd:
    case EventKind::ArrayEnd: {
      boost::json::value v = std::move(stack_.back());
      stack_.pop_back();
      return finish(std::move(v));
    }
    case EventKind::Key: keys_.emplace_back(e.text); return Status::More;
    case EventKind::StringPart:
    case EventKind::String: {
      if (!string_.add(e)) return Status::More;
      boost::json::value v(boost::json::string(string_.view()));
      string_.reset();
      return finish(std::move(v));
    }
    case EventKind::Int64: return finish(boost::json::value(e.i));
    case EventKind::Uint64: return finish(boost::json::value(e.u));
    case EventKind::Double: return finish(boost::json::value(e.d));
    case EventKind::Bool: return finish(boost::json::value(e.b));
    case EventKind::Null: return finish(boost::json::value(nullptr));
  }
  return fail_with("unexpected event", error);
}

}  // namespace ds::rpc::json
