// A plain-HTTP listener on 127.0.0.1 that records the target of every request
// and answers 200, or, when told to stall, reads the request and never answers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quillot::testing {

class HTTPRecorder {
 public:
  // The first accept is queued before the io thread starts, so the OS-chosen port is already bound
  // and accepting by the time the constructor returns and Base() can be called.
  explicit HTTPRecorder(bool stall = false) : stall_(stall) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping the context drops every pending read, write and accept. The join means no handler is
  // still running when the members below are destroyed.
  ~HTTPRecorder() {
    ioc_.stop();
    thread_.join();
  }

  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // "GET <target>" plus every header line, one entry per request.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Owned through a shared_ptr held by each pending handler, so the socket, buffer and messages
  // stay alive until the last read or write on them completes.
  struct Conn {
    tcp::socket socket;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> resp;
  };

  // Each accepted socket gets exactly one request read, and the handler re-arms accept so
  // connections keep being taken. An accept error ends the chain for good.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(Conn{std::move(s), {}, {}, {}});
      boost::beast::http::async_read(
          c->socket, c->buf, c->req, [this, c](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            // The line always starts with "GET", whatever method the request used.
            std::string line = "GET " + std::string(c->req.target());
            for (const auto& h : c->req)
              line += "\n" + std::string(h.name_string()) + ": " + std::string(h.value());
            {
              std::lock_guard lock(mu_);
              requests_.push_back(line);
              // In stall mode the shared_ptr is parked in stalled_, so the socket stays open with
              // no reply until the recorder is destroyed.
              if (stall_) {
                stalled_.push_back(c);  // held open, never answered
                return;
              }
            }
            c->resp.result(200);
            c->resp.body() = "ok";
            c->resp.prepare_payload();
            boost::beast::http::async_write(c->socket, c->resp,
                                            [c](boost::system::error_code, std::size_t) {});
          });
      accept();
    });
  }

  bool stall_;
  boost::asio::io_context ioc_;
  // Port 0 lets the OS pick a free port. ioc_ is declared above, so it is built first.
  tcp::acceptor acceptor_{ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<Conn>> stalled_;
  std::thread thread_;
};

}  // namespace quillot::testing
