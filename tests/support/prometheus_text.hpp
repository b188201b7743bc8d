#pragma once
// The Prometheus text format read back by the format's own reader (Debian's
// python3-prometheus-client), for tests of what the command writes in it.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ds::testing {

struct PrometheusSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
  bool operator==(const PrometheusSample&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PrometheusSample& sample);

struct PrometheusFamily {
  std::string name, type, help;
  std::vector<PrometheusSample> samples;
};

/// The families the format's reader finds in `text`, in order; a failed read fails the calling
/// test (with the reader's words) and gives none.
std::vector<PrometheusFamily> read_prometheus(const std::string& text);

/// Every sample of `families`, in order.
std::vector<PrometheusSample> samples_of(const std::vector<PrometheusFamily>& families);

}  // namespace ds::testing
