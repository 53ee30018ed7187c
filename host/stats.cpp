/*
 * Turns a snapshot of call figures into text, as a JSON document or as a fixed-width table. Both
 * forms rely on the last entry of the snapshot being the total and the ones before it being single
 * services or classes. Call and failure counts are not stored but summed from the per-kind and
 * per-cause arrays, while the small helpers handle padding, escaping and commas. The functions
 * keep no state between calls and only read the snapshot.
 */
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
  // Text that is too wide is returned whole, which shifts the rest of its row but loses nothing.
  // The early return also keeps the unsigned subtraction below from wrapping around.
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return left ? text + pad : pad + text;
}

// Indexed by failure cause, as are the failed arrays and kCauseKeys, so the order here must follow
// the cause constants. A cause added without its text would leave a null pointer in the array.
const char* const kCauses[TB_FAILURE_CAUSES] = {"returned false", "threw", "not found",
                                                "method missing", "failed otherwise"};
const char* const kCauseKeys[TB_FAILURE_CAUSES] = {"returned_false", "threw", "not_found",
                                                   "method_missing", "other"};
const char* const kKindKeys[TB_CALL_KINDS] = {"init", "command", "exit", "render", "run"};

// `text` as a JSON string.
std::string JsonString(const char* text) {
  std::string json = "\"";
  for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative where char is
    // signed and get caught by the control character test; they pass through unchanged.
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", c);
      json += escape;
    } else {
      json += static_cast<char>(c);
    }
  }
  return json + "\"";
}

// `"key":value` for a number, after a comma unless it is the first.
void Number(std::string* json, const char* key, uint64_t value, bool first = false) {
  *json += (first ? "\"" : ",\"") + std::string(key) + "\":" + std::to_string(value);
}

// `,"key":{"keys[0]":values[0],...}`.
void Numbers(std::string* json, const char* key, const char* const* keys, const uint64_t* values,
             int count) {
  *json += ",\"" + std::string(key) + "\":{";
  for (int i = 0; i < count; ++i) Number(json, keys[i], values[i], i == 0);
  *json += "}";
}

std::string EntryJson(const TbServiceStats& entry, bool accounting) {
  std::string json = "{";
  // The total has no name, class or kind. This part ends with its own comma and "loaded" is
  // written without one, so the object is valid JSON with or without it.
  if (entry.kind != TB_STATS_TOTAL) {
    json += "\"name\":" + JsonString(entry.name) + ",\"class\":" + JsonString(entry.class_name) +
            ",\"kind\":\"" + (entry.kind == TB_STATS_CLASS ? "run" : "service") + "\",";
  }
  json += "\"loaded\":" + std::to_string(entry.loaded);
  Number(&json, "calls", Sum(entry.begun, TB_CALL_KINDS));
  Numbers(&json, "begun", kKindKeys, entry.begun, TB_CALL_KINDS);
  Number(&json, "succeeded", entry.succeeded);
  Number(&json, "failed", Sum(entry.failed, TB_FAILURE_CAUSES));
  Numbers(&json, "failures", kCauseKeys, entry.failed, TB_FAILURE_CAUSES);
  Number(&json, "in_flight", entry.in_flight);
  Number(&json, "timed", entry.timed);
  Number(&json, "total_ns", entry.total_ns);
  Number(&json, "max_ns", entry.max_ns);
  Number(&json, "p50_ns", entry.p50_ns);
  Number(&json, "p90_ns", entry.p90_ns);
  Number(&json, "p99_ns", entry.p99_ns);
  Number(&json, "p999_ns", entry.p999_ns);
  // Without accounting these keys are absent rather than zero, so a reader can tell "not measured"
  // from "nothing used".
  if (accounting) {
    Number(&json, "measured", entry.measured);
    Number(&json, "cpu_ns", entry.cpu_ns);
    Number(&json, "allocated_bytes", entry.allocated_bytes);
    Number(&json, "tasks", entry.tasks);
    Number(&json, "task_cpu_ns", entry.task_cpu_ns);
    Number(&json, "task_allocated_bytes", entry.task_allocated_bytes);
  }
  return json + "}";
}

}  // namespace

std::string DurationText(uint64_t ns) {
  if (ns < 1000) return std::to_string(ns) + " ns";
  const double value = static_cast<double>(ns);
  const struct {
    double scale;
    const char* unit;
  } units[] = {{1e3, "us"}, {1e6, "ms"}, {1e9, "s"}};
  for (size_t i = 0; i < 3; ++i) {
    // Picks the first unit whose successor is too large for the value. Seconds have no successor:
    // testing i == 2 first keeps units[3] from being read and makes the loop return at the latest
    // there.
    if (i == 2 || value < units[i + 1].scale) {
      const double scaled = value / units[i].scale;
      // Keeps about three significant digits: 1500 ns gives "1.50 us", 12345678 ns gives "12.3 ms"
      // and 250 s gives "250 s".
      return Fixed(scaled, scaled < 10 ? 2 : scaled < 100 ? 1 : 0) + " " + units[i].unit;
    }
  }
  return "";
}

std::string StatsJson(const TbStatsSnapshot& snapshot) {
  const bool accounting = snapshot.accounting != 0;
  std::string json = "{\"window_ns\":" + std::to_string(snapshot.window_ns) +
                     ",\"delta\":" + (snapshot.delta != 0 ? "true" : "false") +
                     ",\"accounting\":" + (accounting ? "true" : "false") + ",\"services\":[";
  // Stops before the total. Written as i + 1 < count because count - 1 would wrap around for an
  // empty snapshot.
  for (uint32_t i = 0; i + 1 < snapshot.count; ++i) {
    json += (i == 0 ? "\n" : ",\n") + EntryJson(snapshot.entries[i], accounting);
  }
  json += "],\n\"total\":";
  // An empty snapshot has no total entry, so the key stays but its value is null.
  json += snapshot.count > 0 ? EntryJson(snapshot.entries[snapshot.count - 1], accounting) : "null";
  return json + "}\n";
}

std::string StatsTable(const TbStatsSnapshot& snapshot) {
  std::vector<const TbServiceStats*> rows;
  for (uint32_t i = 0; i + 1 < snapshot.count; ++i) {
    // Services that were never called get no row, though StatsJson still lists them.
    if (Sum(snapshot.entries[i].begun, TB_CALL_KINDS) > 0) rows.push_back(&snapshot.entries[i]);
  }
  // With exactly one row the total is left out, as it would mostly repeat that row. With no rows
  // it is added, so the table still has a line of figures.
  if (rows.size() != 1 && snapshot.count > 0) rows.push_back(&snapshot.entries[snapshot.count - 1]);
  const bool accounting = snapshot.accounting != 0;
  // The length of the heading "service", the least width of the column; longer names widen it
  // below.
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
      // Adds the calls' own threads and their tasks, which the JSON keeps apart: 2500000 ns and
      // 500000 ns show as 3.0.
      const double cpu_ms = static_cast<double>(row->cpu_ns + row->task_cpu_ns) / 1e6;
      const double mb =
          static_cast<double>(row->allocated_bytes + row->task_allocated_bytes) / (1024.0 * 1024.0);
      table += Cell(Fixed(cpu_ms, 1), 11) + Cell(Fixed(mb, 2), 10);
    }
    table += "\n";
    // Only rows with failures add a line to the causes, which are collected apart and follow the
    // whole table so that they don't break up its columns.
    if (failed == 0) continue;
    std::string line;
    for (int cause = 0; cause < TB_FAILURE_CAUSES; ++cause) {
      if (row->failed[cause] == 0) continue;
      // Causes with a zero count are skipped, so the comma depends on the text so far and not on
      // the index: "2 threw, 1 not found".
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
