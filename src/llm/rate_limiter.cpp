#include "llm/rate_limiter.h"
namespace tessaryn::llm {
RateLimiter::RateLimiter(std::shared_ptr<Clock> c, std::uint64_t cap, double rate)
    : clock_(std::move(c)), capacity_(cap), refill_rate_(rate), tokens_(cap) {}
void RateLimiter::acquire() {}
}  // namespace tessaryn::llm
