#pragma once
// Readers driven as the transport drives them, for the tests and the fuzz targets alike (header
// only, without GoogleTest): a text handed to the parser in two chunks, and the list a result
// reader lends out fed to it directly.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>

#include "rpc/json/events.hpp"

namespace ds::testing {

/// What a parser made of a text handed to it in two chunks.
struct TwoChunks {
  boost::json::error_code ec;
  std::size_t used = 0;  // the characters the parser took
};

/// Hands `text` to `parser` as its first `cut` characters, then (unless that failed) the rest as
/// the last chunk.
template <class Parser>
TwoChunks write_in_two_chunks(Parser& parser, std::string_view text, std::size_t cut) {
  TwoChunks read;
  read.used = parser.write_some(true, text.data(), cut, read.ec);
  if (!read.ec) read.used += parser.write_some(false, text.data() + cut, text.size() - cut, read.ec);
  return read;
}

/// Drives a result reader as the transport does (rpc/http/reply_reader.hpp): once the reader
/// lends out a list (`lane()`), the list's events go to it directly until it ends, and the
/// reader is told how it ended (`lane_ended`).
template <class Reader>
class LaneDriver {
 public:
  explicit LaneDriver(Reader& reader) : reader_(reader) {}

  rpc::json::Status on_event(const rpc::json::Event& e, std::string& error) {
    if (lane_ != nullptr) {
      const rpc::json::Status answer = lane_->on_event(e, error);
      if (answer == rpc::json::Status::More) return rpc::json::Status::More;
      lane_ = nullptr;
      const rpc::json::Status after = reader_.lane_ended(answer, error);
      if (after == rpc::json::Status::Done) list_ended_result_ = true;
      return after;
    }
    const rpc::json::Status answer = reader_.on_event(e, error);
    if (answer == rpc::json::Status::More) lane_ = reader_.lane();
    return answer;
  }

  /// Whether the end of a lent list ever ended the whole result (it never should: a list is never
  /// the whole result).
  [[nodiscard]] bool a_list_ended_the_result() const noexcept { return list_ended_result_; }

 private:
  Reader& reader_;
  rpc::json::EventReader* lane_ = nullptr;
  bool list_ended_result_ = false;
};

}  // namespace ds::testing
