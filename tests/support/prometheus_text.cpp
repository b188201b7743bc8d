/*
 * Checks exposition text by giving it to the Python client's parser and turning the answer into
 * C++ values. The text goes into a temporary file, a short Python script parses it and prints
 * JSON, and that JSON is unpacked into families and their samples. A refusal is recorded as a test
 * failure and yields an empty list.
 */
#include "support/prometheus_text.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/process.hpp"

namespace ds::testing {
namespace {

namespace json = boost::json;

// The format's own reader, on the text as a collector would find it in a file.
constexpr const char* kReadFamilies = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
print(json.dumps([{"name": family.name, "type": family.type, "help": family.documentation,
                   "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples]}
                  for family in text_string_to_metric_families(text)]))
)";

}  // namespace

// GoogleTest prints samples through this when a comparison fails, as in up{job=a,} 1.
std::ostream& operator<<(std::ostream& out, const PrometheusSample& sample) {
  out << sample.name << "{";
  for (const auto& [key, value] : sample.labels) out << key << "=" << value << ",";
  return out << "} " << fmt::format("{}", sample.value);
}

std::vector<PrometheusFamily> read_prometheus(const std::string& text) {
  // The process id keeps test binaries that run at the same time from overwriting each other's
  // file.
  const std::string file = ::testing::TempDir() + fmt::format("prometheus-{}.prom", ::getpid());
  {
    // The inner scope closes the stream, and so flushes it, before the reader starts.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const auto result = run_process({DS_PYTHON3, "-c", kReadFamilies, file});
  std::remove(file.c_str());
  EXPECT_EQ(result.status, 0) << "the Prometheus reader refused the text (scripts/install-deps installs it):\n"
                              << result.err << "\n"
                              << text;
  std::vector<PrometheusFamily> families;
  // EXPECT_EQ does not stop the function, so this return keeps output that may not be JSON away
  // from json::parse, which would throw.
  if (result.status != 0) return families;
  const auto parsed = json::parse(result.out);
  for (const auto& f : parsed.as_array()) {
    PrometheusFamily family{std::string(f.at("name").as_string()),
                            std::string(f.at("type").as_string()),
                            std::string(f.at("help").as_string()),
                            {}};
    for (const auto& s : f.at("samples").as_array()) {
      PrometheusSample sample{std::string(s.at("name").as_string()), {}, s.at("value").to_number<double>()};
      for (const auto& label : s.at("labels").as_object()) {
        sample.labels.emplace(label.key(), label.value().as_string());
      }
      family.samples.push_back(std::move(sample));
    }
    families.push_back(std::move(family));
  }
  return families;
}

std::vector<PrometheusSample> samples_of(const std::vector<PrometheusFamily>& families) {
  std::vector<PrometheusSample> samples;
  for (const auto& family : families) samples.insert(samples.end(), family.samples.begin(), family.samples.end());
  return samples;
}

}  // namespace ds::testing
