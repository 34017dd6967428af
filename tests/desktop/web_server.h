// A small web site on 127.0.0.1 for the desktop tests' web views: pages, attachments, downloads
// cut off half-way, redirects and pages given by the test, with the paths it was asked for.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

class WebServer {
 public:
  WebServer() {
    // A plain page; ?color=red paints it red.
    server_.Get("/page", [this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      const std::string style = q.get_param_value("color") == "red" ? "margin:0;background:#ff0000" : "";
      r.set_content("<!doctype html><body style='" + style + "'><p id=marker>served page</p></body>", "text/html");
    });
    // The body "served <name>" as an attachment named <name>.
    server_.Get("/attachment", [this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      const std::string name = q.get_param_value("name");
      r.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
      r.set_content("served " + name, "application/octet-stream");
    });
    // An attachment that promises twice what it sends, then closes the connection.
    server_.Get("/cut", [this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_header("Content-Disposition", "attachment; filename=\"" + q.get_param_value("name") + "\"");
      r.set_content_provider(kCutLength, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               const std::string half(kCutLength / 2, 'p');
                               sink.write(half.data(), half.size());
                               return true;
                             });
    });
    // The page given as ?html=, as it is.
    server_.Get("/echo", [this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_content(q.get_param_value("html"), "text/html");
    });
    server_.Get("/redirect", [this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect(q.get_param_value("to"), 302);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WebServer() {
    server_.stop();
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The paths with their queries, in the order they were asked for.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool was_asked(const std::string& target) {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_) {
      if (r == target) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kCutLength = 200000;

  void record(const httplib::Request& q) {
    std::lock_guard lock(mutex_);
    requests_.push_back(q.target);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tandrel::test
