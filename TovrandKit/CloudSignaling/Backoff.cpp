/*
 * Doubles the base wait per attempt up to the cap, then scales it by jitter.
 */
#include "TovrandKit/CloudSignaling/Backoff.h"

#include <algorithm>
#include <cmath>

namespace ombrel {

double Backoff::delay(int attempt, double jitter) const {
  int exponent = std::clamp(attempt, 0, 30);
  // Attempt 6 gives 0.5 * 64 = 32, cut to 30; jitter 0.5 then makes it 22.5.
  double nominal = std::min(base * std::ldexp(1.0, exponent), cap);
  return nominal * (0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0));
}

}  // namespace ombrel
