#include "support/fake_gemini.h"

#include <httplib.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tessaryn::testing {

namespace {
constexpr std::size_t kDims = 768;

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower_ascii(k) == lower_ascii(name)) return v;
  return {};
}

std::string RecordedRequest::query_param(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::text(const std::string& text) {
  nlohmann::json j = {
      {"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}}};
  return json(j.dump());
}

ScriptedResponse ScriptedResponse::error(int status, const std::string& message) {
  nlohmann::json j = {{"error", {{"code", status}, {"message", message}, {"status", "ERROR"}}}};
  return json(j.dump(), status);
}

std::vector<float> FakeGemini::embed_text(std::string_view text) {
  std::vector<float> v(kDims, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : word) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    v[h % kDims] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80)
      word += static_cast<char>(std::tolower(u));
    else
      flush();
  }
  flush();
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  auto n = static_cast<float>(std::sqrt(norm));
  for (auto& x : v) x /= n;
  return v;
}

ScriptedResponse FakeGemini::default_embed(const RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  nlohmann::json out = {{"embeddings", nlohmann::json::array()}};
  if (body.is_object() && body.contains("requests") && body["requests"].is_array()) {
    for (const auto& r : body["requests"]) {
      std::string text;
      if (r.contains("content") && r["content"].contains("parts"))
        for (const auto& p : r["content"]["parts"])
          if (p.contains("text") && p["text"].is_string()) text += p["text"].get<std::string>();
      out["embeddings"].push_back({{"values", embed_text(text)}});
    }
  }
  return ScriptedResponse::json(out.dump());
}

ScriptedResponse FakeGemini::default_generate(const RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::string last;
  if (body.is_object() && body.contains("contents") && body["contents"].is_array()) {
    for (const auto& c : body["contents"])
      if (c.contains("parts"))
        for (const auto& p : c["parts"])
          if (p.contains("text") && p["text"].is_string()) last = p["text"].get<std::string>();
  }
  return ScriptedResponse::text(last);
}

struct FakeGemini::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::deque<ScriptedResponse>> queued;
  std::map<std::string, Handler> handlers;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Delays end early when the fake stops, so a reply that never comes does
  // not hold up the test's teardown.
  void wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  ScriptedResponse answer(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      auto q = queued.find(req.action);
      if (q != queued.end() && !q->second.empty()) {
        auto r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      auto it = handlers.find(req.action);
      if (it != handlers.end()) h = it->second;
    }
    if (h) return h(req);
    if (req.action == "batchEmbedContents") return default_embed(req);
    if (req.action == "generateContent") return default_generate(req);
    return ScriptedResponse::error(404, "unknown action " + req.action);
  }
};

namespace {

void install_routes(httplib::Server& server, FakeGemini::Impl* impl) {
  server.Post(R"(/v1beta/models/([^/:]+):([A-Za-z]+))", [impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    rec.model = req.matches[1];
    rec.action = req.matches[2];
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.body = req.body;
    rec.arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(impl->mu);
      impl->log.push_back(rec);
    }
    ScriptedResponse r = impl->answer(rec);
    if (r.delay.count() > 0) impl->wait(r.delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.close_early) {
      auto body = std::make_shared<std::string>(r.body);
      res.set_content_provider(body->size(), r.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
    } else {
      res.set_content(r.body, r.content_type);
    }
  });
  server.set_keep_alive_max_count(100);
  // Replies go out without waiting for delayed acknowledgements.
  server.set_tcp_nodelay(true);
}

}  // namespace

FakeGemini::FakeGemini() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  install_routes(*impl_->server, impl_.get());
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  auto* server = impl_->server.get();
  impl_->thread = std::thread([server] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGemini::~FakeGemini() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  stop();
}

void FakeGemini::stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

bool FakeGemini::start() {
  if (impl_->server) return true;
  auto server = std::make_unique<httplib::Server>();
  install_routes(*server, impl_.get());
  // The port was ours a moment ago; another program may take it meanwhile.
  bool bound = false;
  for (int attempt = 0; attempt < 200 && !bound; ++attempt) {
    bound = server->bind_to_port("127.0.0.1", port_);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!bound) return false;
  auto* raw = server.get();
  impl_->server = std::move(server);
  impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

bool FakeGemini::running() const { return impl_->server != nullptr; }

std::string FakeGemini::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1beta/models"; }

void FakeGemini::push(const std::string& action, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[action].push_back(std::move(response));
}

void FakeGemini::set_handler(const std::string& action, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[action] = std::move(handler);
}

void FakeGemini::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  impl_->queued.clear();
  impl_->handlers.clear();
}

std::vector<RecordedRequest> FakeGemini::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeGemini::requests(const std::string& action) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.action == action) out.push_back(r);
  return out;
}

ScopedBaseUrl::ScopedBaseUrl(const std::string& url) {
  if (const char* v = std::getenv("TESSARYN_API_BASE_URL")) old_ = v;
  ::setenv("TESSARYN_API_BASE_URL", url.c_str(), 1);
}

ScopedBaseUrl::~ScopedBaseUrl() {
  if (old_)
    ::setenv("TESSARYN_API_BASE_URL", old_->c_str(), 1);
  else
    ::unsetenv("TESSARYN_API_BASE_URL");
}

}  // namespace tessaryn::testing
