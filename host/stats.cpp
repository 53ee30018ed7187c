#include "host/stats.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace tbhost {

namespace {

uint64_t Sum(const uint64_t* values, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += values[i];
  return total;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// `text` padded to `width`, on the left for numbers.
std::string Cell(const std::string& text, size_t width, bool left = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return left ? text + pad : pad + text;
}

const char* const kCauses[TB_FAILURE_CAUSES] = {"returned false", "threw", "not found",
                                                "method missing", "failed otherwise"};

}  // namespace

std::string DurationText(uint64_t ns) {
  if (ns < 1000) return std::to_string(ns) + " ns";
  const double value = static_cast<double>(ns);
  const struct {
    double scale;
    const char* unit;
  } units[] = {{1e3, "us"}, {1e6, "ms"}, {1e9, "s"}};
  for (size_t i = 0; i < 3; ++i) {
    if (i == 2 || value < units[i + 1].scale) {
      const double scaled = value / units[i].scale;
      return Fixed(scaled, scaled < 10 ? 2 : scaled < 100 ? 1 : 0) + " " + units[i].unit;
    }
  }
  return "";
}

std::string StatsTable(const TbStatsSnapshot& snapshot) {
  std::vector<const TbServiceStats*> rows;
  for (uint32_t i = 0; i + 1 < snapshot.count; ++i) {
    if (Sum(snapshot.entries[i].begun, TB_CALL_KINDS) > 0) rows.push_back(&snapshot.entries[i]);
  }
  if (rows.size() != 1 && snapshot.count > 0) rows.push_back(&snapshot.entries[snapshot.count - 1]);
  const bool accounting = snapshot.accounting != 0;
  size_t name_width = 7;
  auto name_of = [](const TbServiceStats& entry) {
    if (entry.kind == TB_STATS_TOTAL) return std::string("(all)");
    return std::string(entry.name) + (entry.kind == TB_STATS_CLASS ? " (run)" : "");
  };
  for (const TbServiceStats* row : rows) name_width = std::max(name_width, name_of(*row).size());
  std::string table = Cell("service", name_width, true) + Cell("calls", 9) + Cell("ok", 9) +
                      Cell("failed", 8) + Cell("p50", 10) + Cell("p99", 10) + Cell("max", 10);
  if (accounting) table += Cell("cpu ms", 11) + Cell("MB alloc", 10);
  table += "\n";
  std::string causes;
  for (const TbServiceStats* row : rows) {
    const uint64_t failed = Sum(row->failed, TB_FAILURE_CAUSES);
    table += Cell(name_of(*row), name_width, true) +
             Cell(std::to_string(Sum(row->begun, TB_CALL_KINDS)), 9) +
             Cell(std::to_string(row->succeeded), 9) + Cell(std::to_string(failed), 8) +
             Cell(DurationText(row->p50_ns), 10) + Cell(DurationText(row->p99_ns), 10) +
             Cell(DurationText(row->max_ns), 10);
    if (accounting) {
      const double cpu_ms = static_cast<double>(row->cpu_ns + row->task_cpu_ns) / 1e6;
      const double mb =
          static_cast<double>(row->allocated_bytes + row->task_allocated_bytes) / (1024.0 * 1024.0);
      table += Cell(Fixed(cpu_ms, 1), 11) + Cell(Fixed(mb, 2), 10);
    }
    table += "\n";
    if (failed == 0) continue;
    std::string line;
    for (int cause = 0; cause < TB_FAILURE_CAUSES; ++cause) {
      if (row->failed[cause] == 0) continue;
      line +=
          (line.empty() ? "" : ", ") + std::to_string(row->failed[cause]) + " " + kCauses[cause];
    }
    causes += name_of(*row) + " failed: " + line + "\n";
  }
  if (accounting) {
    table += "(cpu ms and MB alloc: the calls' threads, estimated from the " +
             std::to_string(snapshot.entries[snapshot.count - 1].measured) +
             " calls measured, and the tasks of ServiceExecutors)\n";
  }
  return table + causes;
}

}  // namespace tbhost
