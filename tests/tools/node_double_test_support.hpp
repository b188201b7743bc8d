#pragma once

// What the node double's tests share: a blocking HTTP/1.1 client, and a double started or failed.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_double/node_double.hpp"

namespace ds::tools {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking HTTP/1.1 client on one kept-alive connection, enough to talk to the double.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view body, const Headers& headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::post, "/", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::string(body);
    request.prepare_payload();
    http::write(socket_, request);
  }

  Response post(std::string_view body, const Headers& headers = {}) {
    send(body, headers);
    return receive();
  }

  Response receive() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  /// Everything the server sends until the connection ends, and how it ended.
  std::pair<std::string, boost::system::error_code> read_to_end() {
    std::string all;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(all), ec);
    return {std::move(all), ec};
  }

  /// Everything the server sends until it closes the connection (in order, not by a reset).
  std::string read_to_close() {
    auto [all, ec] = read_to_end();
    EXPECT_EQ(ec, boost::asio::error::eof);
    return all;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

/// A started double; nullptr, with the failure added to the test, when it does not start.
inline std::unique_ptr<NodeDouble> start(NodeDoubleConfig config) {
  auto node = NodeDouble::start(std::move(config));
  if (!node) ADD_FAILURE() << node.error().report();
  return node ? std::move(*node) : nullptr;
}

}  // namespace ds::tools
