// Shared pieces of the model-client tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "llm/client.h"
#include "support/fake_gemini.h"

namespace tessaryn::llm::test {

// Virtual time: sleeps return at once and move the clock on.
class ManualClock final : public runtime::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep_for(duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    t_ += d;
  }
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  time_point t_ = std::chrono::steady_clock::now();
  std::vector<duration> sleeps_;
};

inline std::vector<long long> sleep_seconds(const ManualClock& c) {
  std::vector<long long> out;
  for (auto d : c.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return out;
}

// A loopback port nobody listens on.
inline int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline LlmClientOptions fast_options(std::shared_ptr<runtime::Clock> clock = nullptr) {
  LlmClientOptions o;
  o.generation_timeout = std::chrono::milliseconds(3000);
  o.embed_connect_timeout = std::chrono::milliseconds(2000);
  // A loaded machine (sanitizers, two cores) can take seconds for a big
  // fake reply: only the stalled-reply test aborts quickly.
  o.embed_low_speed_time = std::chrono::milliseconds(30000);
  o.clock = std::move(clock);
  return o;
}

// Gives up on an embedding reply within about a second.
inline LlmClientOptions stalled_reply_options(std::shared_ptr<runtime::Clock> clock = nullptr) {
  LlmClientOptions o = fast_options(std::move(clock));
  o.embed_low_speed_time = std::chrono::milliseconds(1000);
  o.embed_low_speed_bytes = 100000;  // libcurl averages over seconds: the request upload would count
  return o;
}

inline nlohmann::ordered_json body_of(const testing::RecordedRequest& r) {
  return nlohmann::ordered_json::parse(r.body);
}

inline std::vector<GeminiContent> user_text(const std::string& text) {
  return {GeminiContent::user({GeminiPart::text(text)})};
}

}  // namespace tessaryn::llm::test
