// A fake of the model service's REST API on 127.0.0.1 for tests: scripted
// answers per endpoint and a log of every request. Stops with the object.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaryn::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // e.g. /v1beta/models/gemini-2.0-flash:generateContent
  std::string query;   // raw query text without "?"
  std::string model;   // "gemini-2.0-flash"
  std::string action;  // "generateContent" or "batchEmbedContents"
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  std::string header(const std::string& name) const;
  std::string query_param(const std::string& name) const;  // decoded
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Sends the headers and half of the body, then drops the connection.
  bool close_early = false;

  static ScriptedResponse json(std::string body, int status = 200);
  // A generation reply whose first candidate holds `text`.
  static ScriptedResponse text(const std::string& text);
  static ScriptedResponse error(int status, const std::string& message);
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class FakeGemini {
 public:
  FakeGemini();
  ~FakeGemini();
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;

  int port() const { return port_; }

  // Stops listening (connections are refused) and starts again on the same
  // port, with the same scripts and log: the service going away and coming
  // back. start() returns false when the port could not be taken again.
  void stop();
  bool start();
  bool running() const;
  // http://127.0.0.1:PORT/v1beta/models
  std::string base_url() const;

  // One-shot answers for an action, used in order before the handler.
  void push(const std::string& action, ScriptedResponse response);
  // Replaces the action's standing handler.
  void set_handler(const std::string& action, Handler handler);
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& action) const;

  // Default answers: embeddings from hashed word counts, generation echoing
  // the last text part of the request.
  static ScriptedResponse default_embed(const RecordedRequest& req);
  static ScriptedResponse default_generate(const RecordedRequest& req);
  // Deterministic 768-value unit vector of hashed word counts.
  static std::vector<float> embed_text(std::string_view text);

  struct Impl;  // public for the routes, which live beside it

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Points TESSARYN_API_BASE_URL at a fake while alive.
class ScopedBaseUrl {
 public:
  explicit ScopedBaseUrl(const std::string& url);
  ~ScopedBaseUrl();
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tessaryn::testing
