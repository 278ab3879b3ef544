#include "llm/rate_limiter.h"

#include <cmath>
#include <limits>

namespace tessaryn::llm {

RateLimiter::RateLimiter(std::shared_ptr<runtime::Clock> clock, std::uint64_t capacity, double refill_rate)
    : clock_(clock ? std::move(clock) : runtime::Clock::steady()),
      capacity_(capacity),
      refill_rate_(refill_rate),
      tokens_(capacity),
      last_refill_(clock_->now()) {}

void RateLimiter::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      const auto now = clock_->now();
      const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
      const double raw = elapsed * refill_rate_;
      std::uint64_t added = 0;
      if (raw >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        added = std::numeric_limits<std::uint64_t>::max();
      else if (raw > 0)
        added = static_cast<std::uint64_t>(raw);
      const std::uint64_t current = tokens_.load();
      const std::uint64_t room = capacity_ - std::min(current, capacity_);
      if (added > room) {
        // Overflowing: time beyond the brim earns nothing.
        tokens_.store(capacity_);
        last_refill_ = now;
      } else if (added > 0) {
        // Only the whole tokens are booked; the fraction already earned is
        // kept, so callers retrying under a second apart still add up.
        tokens_.store(current + added);
        last_refill_ += std::chrono::duration_cast<runtime::Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(added) / refill_rate_));
      }
      if (tokens_.load() > 0) {
        tokens_.fetch_sub(1);
        return;
      }
    }
    clock_->sleep_for(
        std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(1.0 / refill_rate_)));
  }
}

}  // namespace tessaryn::llm
