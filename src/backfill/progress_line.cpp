#include "backfill/progress_line.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ds::backfill {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";

// A piece of the line: its text, how it is coloured, and how much it matters when room is short
// (lower goes first).
struct Part {
  std::string text;
  std::string_view style;
  int keep;
  bool bar = false;
  // Counts that read as one list: "1/2 processed, 1 written, 0 skipped, 1 failed".
  bool listed = false;
};

// What goes between two parts that are both shown.
std::string_view separator(const Part& before, const Part& part) { return before.listed && part.listed ? ", " : " "; }

std::string bytes_text(double bytes) {
  constexpr std::array<std::string_view, 4> kUnits = {"B", "KiB", "MiB", "GiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger amounts just grow: 1536 gives "1.5 KiB", 2048 GiB stays
  // "2048.0 GiB".
  while (bytes >= 1024 && unit + 1 < kUnits.size()) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit]) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string clock_text(double seconds) {
  // Negative values are raised to zero first, as converting them to an unsigned type is undefined.
  // Fractions are cut: 59.9 shows as "0:59", 3725 as "1:02:05".
  const auto whole = static_cast<std::uint64_t>(std::max(0.0, seconds));
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::uint64_t per_second(std::uint64_t count, double seconds) {
  // In the first moments of a phase the quotient would be wildly large, so it reports 0, which the
  // time-left text takes as unknown.
  return seconds > 0.05 ? static_cast<std::uint64_t>(std::llround(static_cast<double>(count) / seconds)) : 0;
}

// The parts that fit in `width` columns, the least important dropped first, in their order.
std::vector<Part> fitting(std::vector<Part> parts, int width) {
  const auto length = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      n += parts[i].text.size() + (i > 0 ? separator(parts[i - 1], parts[i]).size() : 0);
    }
    return n;
  };
  while (parts.size() > 1 && length() > static_cast<std::size_t>(std::max(width, 1))) {
    const auto least = std::min_element(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.keep < b.keep; });
    parts.erase(least);
  }
  return parts;
}

// The parts side by side, cut at `width` columns should the most important alone be wider.
std::string joined(const std::vector<Part>& parts, int width, bool color) {
  std::string line;
  std::size_t columns = 0;
  const auto limit = static_cast<std::size_t>(std::max(width, 1));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (i > 0) {
      const auto between = separator(parts[i - 1], part).substr(0, limit - std::min(limit, columns));
      line += between;
      columns += between.size();
    }
    const auto text = std::string_view(part.text).substr(0, limit - std::min(limit, columns));
    columns += text.size();
    if (color && !part.style.empty()) {
      line += part.style;
      line += text;
      line += kReset;
    } else {
      line += text;
    }
  }
  return line;
}

// "3,335 written", "3,335 written (1,200 unchanged)", or in a dry run "3,335 would be written".
std::string written_text(const ProgressSnapshot& s) {
  auto text = fmt::format("{} {}", grouped(s.inserted), s.dry_run ? "would be written" : "written");
  if (s.unchanged) text += fmt::format(" ({} unchanged)", grouped(*s.unchanged));
  return text;
}

std::string fit(std::vector<Part> parts, int width, bool color) {
  return joined(fitting(std::move(parts), width), width, color);
}

}  // namespace

std::string grouped(std::uint64_t value) {
  const auto digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: in "7350" that is
    // before the 3, with three left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string render_progress_line(const ProgressSnapshot& s, int width, bool color) {
  if (s.phase == Phase::Fetching) {
    return fit(
        {
            {"Fetching", kCyan, 9, false},
            {bytes_text(static_cast<double>(s.bytes_received)), "", 8, false},
            {fmt::format("{} accounts", grouped(s.accounts_received)), "", 7, false},
            {fmt::format("{} mints", grouped(s.mints_found)), "", 6, false},
            {fmt::format("{}/s", bytes_text(static_cast<double>(per_second(s.bytes_received, s.seconds)))), kDim, 4,
             false},
            {fmt::format("{} accounts/s", grouped(per_second(s.accounts_received, s.seconds))), kDim, 3, false},
            {clock_text(s.seconds), kDim, 5, false},
        },
        width, color);
  }
  if (s.phase == Phase::Pruning) {
    return fit({{"Pruning", kCyan, 9, false},
                {"the rows of mints the reply did not hold", "", 4, false},
                {clock_text(s.seconds), kDim, 5, false}},
               width, color);
  }
  if (s.phase == Phase::Verifying) {
    return fit({{"Verifying", kCyan, 9, false},
                {fmt::format("{}/{} rows compared", grouped(s.compared), grouped(s.mints_found)), "", 6, false},
                {"with the table", "", 4, false},
                {clock_text(s.seconds), kDim, 5, false}},
               width, color);
  }
  const double done = s.total == 0 ? 1.0 : static_cast<double>(s.processed) / static_cast<double>(s.total);
  const auto rate = per_second(s.processed, s.seconds);
  const std::string left =
      rate == 0 ? std::string("--:--")
                : clock_text(static_cast<double>(s.total - std::min(s.processed, s.total)) / static_cast<double>(rate));
  // The bar is "[" + cells + "]": it takes at least kFewestCells and grows into the room the other
  // parts leave, up to kMostCells.
  constexpr std::size_t kFewestCells = 10;
  constexpr std::size_t kMostCells = 40;
  std::vector<Part> parts = {
      {std::string(kFewestCells + 2, ' '), kGreen, 6, true},
      {fmt::format("{}/{} processed", grouped(s.processed), grouped(s.total)), kBold, 10, false, true},
      {written_text(s), kGreen, 8, false, true},
      {fmt::format("{} skipped", grouped(s.skipped)), kDim, 4, false, true},
      {fmt::format("{} failed", grouped(s.failed)), s.failed > 0 ? kRed : kDim, 9, false, true},
      {fmt::format("{} rows/s", grouped(per_second(s.inserted, s.seconds))), "", 5, false},
      {fmt::format("{} left", left), kYellow, 7, false},
  };
  parts = fitting(std::move(parts), width);
  if (parts.front().bar) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      used += parts[i].text.size() + (i > 0 ? separator(parts[i - 1], parts[i]).size() : 1);
    }
    const auto spare =
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - static_cast<std::ptrdiff_t>(used) + 1));
    const auto cells = std::min(kFewestCells + spare, kMostCells);
    const auto filled = std::min(cells, static_cast<std::size_t>(std::floor(done * static_cast<double>(cells))));
    auto& bar = parts.front().text;
    bar.assign(cells + 2, '-');
    bar.front() = '[';
    bar.back() = ']';
    std::fill_n(bar.begin() + 1, filled, '#');
  }
  return joined(parts, width, color);
}

std::string render_summary_line(const ProgressSnapshot& s, bool color, int width) {
  std::vector<Part> parts = {
      {fmt::format("{} processed", grouped(s.processed)), "", 10, false, true},
      {written_text(s), "", 8, false, true},
      {fmt::format("{} skipped", grouped(s.skipped)), "", 5, false, true},
      {fmt::format("{} failed", grouped(s.failed)), "", 9, false, true},
  };
  if (s.pruned) parts.push_back({fmt::format("{} pruned", grouped(*s.pruned)), "", 7, false, true});
  parts.push_back({fmt::format("in {:.1f} s", s.seconds), "", 6, false});
  parts.push_back({fmt::format("({} rows/s)", grouped(per_second(s.inserted, s.seconds))), "", 4, false});
  const auto line = fit(std::move(parts), width, false);
  if (color && s.failed > 0) return fmt::format("{}{}{}{}", kBold, kRed, line, kReset);
  return line;
}

}  // namespace ds::backfill
