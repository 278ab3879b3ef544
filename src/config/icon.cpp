#include <algorithm>
#include <cmath>

#include "config/app_context.h"

namespace tessaryn::config {

namespace {

constexpr int kSize = 16;
constexpr int kSamples = 4;  // per axis, for smooth edges
constexpr double kCornerRadius = 3.0;
constexpr double kCentre = kSize / 2.0;
constexpr double kRingOuter = 5.0;
constexpr double kRingInner = 3.8;
constexpr double kDot = 1.6;

bool in_rounded_square(double x, double y) {
  double cx = std::clamp(x, kCornerRadius, kSize - kCornerRadius);
  double cy = std::clamp(y, kCornerRadius, kSize - kCornerRadius);
  return std::hypot(x - cx, y - cy) <= kCornerRadius;
}

}  // namespace

Icon make_default_window_icon() {
  // Cyan shading from the top left to the bottom right.
  constexpr double from[3] = {0x06, 0xb4, 0xd1};
  constexpr double to[3] = {0x08, 0x96, 0xb6};
  Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.resize(kSize * kSize * 4);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double sum[3] = {0, 0, 0};  // premultiplied
      double alpha = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples;
          double y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_square(x, y)) continue;
          double r = std::hypot(x - kCentre, y - kCentre);
          bool white = r <= kDot || (r >= kRingInner && r <= kRingOuter);
          double t = (x + y) / (2.0 * kSize);
          for (int c = 0; c < 3; ++c) sum[c] += white ? 255.0 : from[c] + (to[c] - from[c]) * t;
          alpha += 1;
        }
      }
      std::uint8_t* out = &icon.rgba[(py * kSize + px) * 4];
      constexpr double n = kSamples * kSamples;
      for (int c = 0; c < 3; ++c) out[c] = alpha > 0 ? static_cast<std::uint8_t>(std::lround(sum[c] / alpha)) : 0;
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * alpha / n));
    }
  }
  return icon;
}

}  // namespace tessaryn::config
