#include "src/metrics/registry.h"

#include <prometheus/text_serializer.h>

namespace tolm::metrics {

prometheus::Registry& defaultRegistry() {
  static auto* registry = new prometheus::Registry();  // lives for the whole process
  return *registry;
}

std::string exposition() {
  prometheus::TextSerializer serializer;
  return serializer.Serialize(defaultRegistry().Collect());
}

}  // namespace tolm::metrics
