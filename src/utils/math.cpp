#include "src/utils/math.h"

#include <cmath>

namespace tolm::utils {

double RoundFloat(double value, int places) {
  // The product is taken in extended precision so that halves are judged on the binary value
  // itself: 2.675 is stored as 2.67499999..., which rounds down.
  const long double ratio = std::pow(10.0L, places);
  return static_cast<double>(std::round(static_cast<long double>(value) * ratio) / ratio);
}

}  // namespace tolm::utils
