// ulvo-zuvav-bench-report: turns one run of the benchmarks into the
// performance table (printed, and written as docs/performance.md) and the
// data of the press-latency plot.
//
//   ulvo-zuvav-bench-report --results DIR --markdown FILE --command TEXT
//
// DIR holds microbench.json (Google Benchmark, aggregates over interleaved
// repetitions: medians of each repetition's median and 99th percentile),
// the *.ns sample files of ulvo-zuvav-e2e-bench (one duration a line) and
// idle.txt (key=value). The plot data goes to DIR/press-cdf-*.dat.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Figure {
  double median = NAN;  // nanoseconds, or a plain count/kB for the idle rows
  double p99 = NAN;
};

// --- inputs --------------------------------------------------------------------------------

std::vector<double> readSamples(const fs::path& file) {
  // Reads numbers separated by whitespace until end of file or the first token that does not
  // parse. A missing or unreadable file therefore gives an empty vector, not an error. The result
  // is sorted ascending because quantile and writeDistribution both index it by rank.
  std::vector<double> samples;
  std::ifstream in(file);
  for (double value = 0; in >> value;) samples.push_back(value);
  std::ranges::sort(samples);
  return samples;
}

// Nearest rank, as the benchmarks compute it.
double quantile(const std::vector<double>& sorted, double q) {
  // An empty sample set has no quantile. NaN makes the cell print as a dash, like any unmeasured
  // value.
  if (sorted.empty()) return NAN;
  // Nearest rank is rank = ceil(q·n), counted from 1. With 10 samples, q = 0.99 gives ceil(9.9) =
  // 10, the largest value, and q = 0.5 gives 5, the fifth smallest. With one sample, both give
  // that sample.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // The clamp moves q = 0 (rank 0) onto the first element and keeps any rounding above n on the
  // last, so the index rank − 1 stays inside the vector.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Gives the median and 99th percentile of a sample file, in the file's own unit. It returns
// nothing when the file is absent or holds no numbers, so callers can tell "not measured" from a
// measured zero.
std::optional<Figure> samplesFigure(const fs::path& file) {
  const auto samples = readSamples(file);
  if (samples.empty()) return std::nullopt;
  return Figure{quantile(samples, 0.5), quantile(samples, 0.99)};
}

// The counters of each benchmark: the median over repetitions (or the one
// run when there were none).
class Microbenchmarks {
 public:
  // A file that cannot be opened leaves the table empty. Every find then returns nothing, and the
  // rows built from it show dashes.
  explicit Microbenchmarks(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return;
    // Parsing with exceptions disabled gives a discarded value on malformed JSON instead of
    // throwing. The next check turns that into an empty table.
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.contains("benchmarks")) return;
    for (const auto& entry : document["benchmarks"]) {
      // Aggregate entries share the repetition set's run_name. Entries without one fall back to
      // name, and then to the empty string.
      const std::string runName = entry.value("run_name", entry.value("name", ""));
      const bool isMedian = entry.value("aggregate_name", "") == "median";
      const bool isSingle = entry.value("run_type", "") == "iteration";
      // Median aggregates are always kept. A plain iteration run is kept only if nothing is stored
      // under its run name yet. A median seen after an iteration run overwrites its counters key
      // by key. A second iteration run of the same name is skipped, so the first one seen stands
      // in when no median exists.
      if (!isMedian && !(isSingle && !counters_.contains(runName))) continue;
      auto& counters = counters_[runName];
      for (const auto& [key, value] : entry.items()) {
        // Only numeric fields whose names end in "_ns" are stored. Google Benchmark writes user
        // counters as fields of the entry, while its own time fields such as real_time do not
        // match.
        if (key.ends_with("_ns") && value.is_number()) counters[key] = value.get<double>();
      }
    }
  }

  // The benchmark whose run name begins with `prefix` + "/", its counters
  // <side>p50_ns and <side>p99_ns.
  std::optional<Figure> find(std::string_view prefix, std::string_view side = "") const {
    // The added slash means "drain/1" matches runs named "drain/1/…" but not "drain/128/…".
    const std::string key = std::string(prefix) + "/";
    // The map iterates in name order, so the alphabetically first run matching the prefix is the
    // one used.
    for (const auto& [name, counters] : counters_) {
      if (!name.starts_with(key)) continue;
      const auto median = counters.find(std::string(side) + "p50_ns");
      const auto p99 = counters.find(std::string(side) + "p99_ns");
      // If that first match lacks either counter, the search stops with nothing and does not try
      // later matches.
      if (median == counters.end() || p99 == counters.end()) return std::nullopt;
      return Figure{median->second, p99->second};
    }
    return std::nullopt;
  }

 private:
  // Maps run name → counter name → value, with counter names such as "ours_p50_ns" that find asks
  // for.
  std::map<std::string, std::map<std::string, double>> counters_;
};

// Parses key=value lines, splitting at the first '=' so a value may itself contain '='. Lines
// without '=' are skipped, and a repeated key keeps its last value. A missing file gives an empty
// map, which callers take to mean the benchmark did not run.
std::map<std::string, std::string> readKeyValues(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Returns the value of key as a number. It returns nothing when the key is absent, when std::stod
// throws because the text has no leading number or is out of range, or when the value is negative.
// Each of these ends as a dash in the table.
std::optional<double> number(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  try {
    const double value = std::stod(found->second);
    if (value < 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- formatting --------------------------------------------------------------------------------

std::string format(const char* pattern, double value) {
  // snprintf truncates output longer than 63 characters and always terminates it. The pattern must
  // take exactly one double.
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string duration(double nanoseconds) {
  if (std::isnan(nanoseconds)) return "–";
  if (nanoseconds < 1'000) return format("%.0f ns", nanoseconds);
  if (nanoseconds < 1'000'000) return format("%.1f µs", nanoseconds / 1e3);
  if (nanoseconds < 1'000'000'000) return format("%.2f ms", nanoseconds / 1e6);
  return format("%.2f s", nanoseconds / 1e9);
}

// Divides ours by the reference: 130 against 100 gives "1.30x". Below 0.1 a third decimal is kept
// so small ratios stay readable: 4 against 100 gives "0.040x". A NaN on either side, or a
// reference of zero or less, gives a dash instead of a division.
std::string ratio(double ours, double reference) {
  if (std::isnan(ours) || std::isnan(reference) || reference <= 0) return "–";
  return format(ours / reference < 0.1 ? "%.3fx" : "%.2fx", ours / reference);
}

// Chooses how quantity prints a row's values. One unit applies to both sides of a row.
enum class Unit { time, count, kilobytes };

std::string quantity(double value, Unit unit) {
  if (std::isnan(value)) return "–";
  switch (unit) {
    case Unit::time:
      return duration(value);
    case Unit::count:
      return format("%.0f", value);
    case Unit::kilobytes:
      return format("%.0f kB", value);
  }
  // This return handles a value outside the enumerators, since the switch has no default.
  return "–";
}

// Holds one line of the main table: our figure, and optionally the figure it is compared with. The
// ratio columns are filled only when both sides are present.
struct Row {
  std::string figure{};
  std::optional<Figure> ours{};
  std::string reference{};  // what the ratio divides by
  std::optional<Figure> theirs{};
  Unit unit = Unit::time;
  // Printed exactly as given. It plays no part in deciding met, which each builder in main
  // computes itself.
  std::string target{};
  // Whether the target is met; nothing when the row only reports.
  std::optional<bool> met{};
};

// Picks the p99 or the median of an optional figure. An absent figure and a NaN value both print
// as a dash.
std::string cell(const std::optional<Figure>& figure, bool p99, Unit unit) {
  if (!figure) return "–";
  return quantity(p99 ? figure->p99 : figure->median, unit);
}

// A row without a verdict reads "report". A miss is set in bold so it stands out in the rendered
// Markdown.
std::string verdict(const Row& row) {
  if (!row.met) return "report";
  return *row.met ? "met" : "**missed**";
}

// Emits ten cells per row, matching the header and the alignment line. A change to the columns
// must change all three together, or the Markdown table no longer lines up.
std::string table(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "| figure | ours median | ours p99 | compared with | its median | its p99 | ratio (median) | ratio (p99) "
         "| target | |\n";
  out << "|---|---:|---:|---|---:|---:|---:|---:|---|---|\n";
  for (const auto& row : rows) {
    // Ratios need both figures. A side that exists but has NaN in one field still gets a dash in
    // that column through ratio's NaN check, as in the CPU and idle rows, which carry no p99.
    const bool hasRatio = row.ours && row.theirs;
    out << "| " << row.figure << " | " << cell(row.ours, false, row.unit) << " | " << cell(row.ours, true, row.unit)
        << " | " << (row.reference.empty() ? "–" : row.reference) << " | " << cell(row.theirs, false, row.unit)
        << " | " << cell(row.theirs, true, row.unit) << " | "
        << (hasRatio ? ratio(row.ours->median, row.theirs->median) : "–") << " | "
        << (hasRatio ? ratio(row.ours->p99, row.theirs->p99) : "–") << " | " << row.target << " | " << verdict(row)
        << " |\n";
  }
  return out.str();
}

// The empirical distribution of a sample file, for the plot: latency in
// milliseconds against the fraction of presses at or below it.
void writeDistribution(const fs::path& samples, const fs::path& out) {
  // Each sample becomes a line "milliseconds fraction", the fraction being its rank over the
  // count. Four samples of 1, 2, 3 and 4 ms give 0.25, 0.5, 0.75 and 1. A missing or empty sample
  // file still produces an empty data file.
  const auto sorted = readSamples(samples);
  std::ofstream data(out);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    data << sorted[i] / 1e6 << ' ' << static_cast<double>(i + 1) / static_cast<double>(sorted.size()) << '\n';
  }
}

std::optional<bool> atMost(const std::optional<Figure>& ours, const std::optional<Figure>& theirs, double limit) {
  if (!ours || !theirs || !(theirs->median > 0)) return std::nullopt;
  return ours->median / theirs->median <= limit;
}

// --- memory by mapping ---------------------------------------------------------------------

struct Mapping {
  // All four fields are in kB, as the probe's file gives them.
  double rss = 0;
  double pss = 0;
  double privateDirty = 0;
  double privateClean = 0;
};

// memory-<label>.tsv of the idle probe: mapping -> kB, in the file's order
// (most private memory first, as the probe writes it).
std::vector<std::pair<std::string, Mapping>> readBreakdown(const fs::path& file) {
  std::vector<std::pair<std::string, Mapping>> mappings;
  std::ifstream in(file);
  std::string header;
  // The first line is a header and is discarded unread.
  std::getline(in, header);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    double rss = 0, pss = 0, clean = 0, dirty = 0;
    // Each line holds a name up to the first tab, then four numbers: Rss, PSS, then the column
    // kept as private clean, then the one kept as private dirty. A line missing any of them is
    // skipped, not zero-filled.
    if (!std::getline(fields, name, '\t') || !(fields >> rss >> pss >> clean >> dirty)) continue;
    // Aggregate initialisation follows field order, so dirty is passed before clean to land in
    // privateDirty and privateClean.
    mappings.emplace_back(name, Mapping{rss, pss, dirty, clean});
  }
  return mappings;
}

// Idle memory mapping by mapping, every subject of the idle probe beside
// sxhkd.
std::string breakdownSection(const fs::path& results, const std::string& window) {
  // Each back end the run measured (the idle probe's labels), then sxhkd.
  std::vector<std::string> labels;
  // Each memory-<label>.tsv file gives one label. sxhkd's own file is left out here and appended
  // last, so its column is always the rightmost.
  for (const auto& entry : fs::directory_iterator(results)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("memory-") && name.ends_with(".tsv") && name != "memory-sxhkd.tsv") {
      // Strips "memory-" (7 characters) and ".tsv" (4). "memory-launcher.tsv", 19 characters long,
      // gives substr(7, 8) = "launcher".
      labels.push_back(name.substr(7, name.size() - 11));
    }
  }
  // Sorting makes the column order independent of the order in which the directory iterator yields
  // entries.
  std::ranges::sort(labels);
  labels.push_back("sxhkd");
  std::vector<std::vector<std::pair<std::string, Mapping>>> breakdowns;
  // sxhkd's file is read even when absent. Its breakdown is then empty, and its column shows
  // dashes.
  for (const auto& label : labels) breakdowns.push_back(readBreakdown(results / ("memory-" + label + ".tsv")));
  // Since sxhkd is always appended, this is reached only when no other subject's file exists. A
  // table of sxhkd alone is not printed.
  if (breakdowns.size() < 2) return "";

  // Rows: every mapping any subject has, in the order of the first one.
  std::vector<std::string> names;
  // Collects the union of mapping names: first in the first subject's order, then any name seen
  // only in later subjects, appended in their order.
  for (const auto& breakdown : breakdowns) {
    for (const auto& [name, mapping] : breakdown) {
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
  // Finds a mapping by name with a linear search. A subject without that mapping yields nothing,
  // which cells prints as four dashes.
  auto lookUp = [](const std::vector<std::pair<std::string, Mapping>>& breakdown, const std::string& name) {
    for (const auto& [candidate, mapping] : breakdown) {
      if (candidate == name) return std::optional<Mapping>(mapping);
    }
    return std::optional<Mapping>();
  };
  // Cell order is Private_Dirty, PSS, Private_Clean, Rss, matching the four column titles written
  // per label in the header.
  auto cells = [](const std::optional<Mapping>& mapping) {
    if (!mapping) return std::string(" – | – | – | – |");
    return " " + format("%.0f", mapping->privateDirty) + " | " + format("%.0f", mapping->pss) + " | " +
           format("%.0f", mapping->privateClean) + " | " + format("%.0f", mapping->rss) + " |";
  };

  std::ostringstream out;
  out << "## Idle memory by mapping\n\n"
      << "From `/proc/<pid>/smaps` at the end of the " << window
      << " s idle window, in kB: Private_Dirty (what only this process holds and the kernel cannot drop), "
         "PSS, Private_Clean (file pages the kernel reclaims on its own) and Rss of each subject, "
         "measured side by side in the same run. \"program\" is the executable's own file; a library's "
         "`.bss` counts with the library; \"thread stacks\" are anonymous mappings above a guard page; "
         "\"anonymous\" is the rest (allocator arenas, other mmaps). A library page counts as private only "
         "while no other process maps it, so the library rows move with what else runs on the machine; the "
         "program, heap, stack and anonymous rows do not.\n\n";
  out << "| mapping |";
  for (const auto& label : labels) out << " " << label << " Private_Dirty | PSS | Private_Clean | Rss |";
  out << "\n|---|";
  // Writes one group of four right-aligned columns per label, matching the four cells each
  // breakdown emits in every row.
  for (std::size_t i = 0; i < labels.size(); ++i) out << "---:|---:|---:|---:|";
  out << "\n";
  for (const auto& name : names) {
    out << "| " << name << " |";
    for (const auto& breakdown : breakdowns) out << cells(lookUp(breakdown, name));
    out << "\n";
  }
  // Adds up the mappings that keep accepts. It returns nothing when no mapping passed, so a
  // subject with an empty or missing file shows dashes in the total row rather than zeros.
  auto sum = [](const std::vector<std::pair<std::string, Mapping>>& breakdown, auto&& keep) {
    Mapping total;
    bool any = false;
    for (const auto& [name, mapping] : breakdown) {
      if (!keep(name)) continue;
      any = true;
      total.rss += mapping.rss;
      total.pss += mapping.pss;
      total.privateDirty += mapping.privateDirty;
      total.privateClean += mapping.privateClean;
    }
    return any ? std::optional<Mapping>(total) : std::optional<Mapping>();
  };
  out << "| **total** |";
  // The accept-all predicate makes this each subject's total over every mapping in its file.
  for (const auto& breakdown : breakdowns) out << cells(sum(breakdown, [](const std::string&) { return true; }));
  out << "\n\n";
  return out.str();
}

// --- the press that starts the application ---------------------------------------------------------

// The tables of one way of finding the application: `prefix` names the
// sample files ("launch-" without a user manager, "launch-slice-" with the
// user manager's cgroup layout) and `summaryName` their summary.
std::string launchTables(const fs::path& results, const std::string& prefix, const std::string& summaryName,
                         const std::string& lookup) {
  const auto summary = readKeyValues(results / summaryName);
  // Without the summary file this way of finding the application was not measured. The empty
  // result tells launchSection to drop it.
  if (summary.empty()) return "";
  std::vector<long> targets;
  // Target process counts are read from file names. With prefix "launch-", the file
  // "launch-cold-ours-70.ns" gives substr(17, 22 − 17 − 3) = "70". Files of the other prefix never
  // match, since "launch-slice-cold-ours-…" does not start with "launch-cold-ours-".
  for (const auto& entry : fs::directory_iterator(results)) {
    const std::string name = entry.path().filename().string();
    const std::string cold = prefix + "cold-ours-";
    if (name.starts_with(cold) && name.ends_with(".ns")) {
      targets.push_back(std::stol(name.substr(cold.size(), name.size() - cold.size() - 3)));
    }
  }
  // Sorting numerically puts 70 before 500 and 2000, which sorting the file names would not.
  std::ranges::sort(targets);
  // Builds a sample file name such as "launch-warm-done-500.ns". A missing file gives nothing, and
  // its cells become dashes.
  auto figure = [&](const std::string& kind, long target) {
    return samplesFigure(results / (prefix + kind + "-" + std::to_string(target) + ".ns"));
  };
  // Shows the machine's process count at the row's start and end. Equal counts collapse to one
  // number; otherwise both are shown, such as "2004–2011". A missing key gives a dash.
  auto processes = [&](long target) {
    const std::string key = std::to_string(target);
    const auto before = number(summary, key + ".processes_before");
    const auto after = number(summary, key + ".processes_after");
    if (!before || !after) return std::string("–");
    return *before == *after ? format("%.0f", *before) : format("%.0f", *before) + "–" + format("%.0f", *after);
  };
  // Prints the process-clock CPU time with the /proc stat figure in brackets, such as "180.0 µs
  // (200.0 µs)". Each part becomes a dash on its own when its key is missing or negative.
  auto cpu = [&](long target, const std::string& kind) {
    const std::string key = std::to_string(target) + "." + kind;
    const auto clock = number(summary, key + "_cpu_ns_per_press");
    const auto stat = number(summary, key + "_stat_cpu_ns_per_press");
    return (clock ? duration(*clock) : "–") + " (" + (stat ? duration(*stat) : "–") + ")";
  };
  // Median and p99 cells for the launch tables, a dash when the sample file was missing.
  auto median = [](const std::optional<Figure>& value) { return value ? duration(value->median) : "–"; };
  auto p99 = [](const std::optional<Figure>& value) { return value ? duration(value->p99) : "–"; };

  std::ostringstream out;
  out << lookup << "\n\n"
      << "Press (XTEST) → the main application's first instruction: a static stand-in that takes the time "
         "before anything else, started by the launcher from its bundle (not running before the press) and by "
         "sxhkd's binding through `/bin/sh`, presses alternating on two Xvfb servers, "
      << (summary.contains("samples") ? summary.at("samples") : "?")
      << " presses each per row. The machine's process count is raised with idle `sleep`s of the same user; "
         "the count is the whole machine's at the start–end of the row (other work on a shared machine moves "
         "it). Goal: ≤ 0.3x sxhkd. Before it answers \"not running\" the launcher looks at every process of the "
         "user, so the cold press grows with the count of processes; the rows show by how much.\n\n"
      << "| target processes | processes | launcher p50 | launcher p99 | sxhkd p50 | sxhkd p99 | ratio p50 | ratio "
         "p99 | ≤ 0.3x |\n|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (long target : targets) {
    const auto ours = figure("cold-ours", target);
    const auto theirs = figure("cold-sxhkd", target);
    // The goal is at most 0.3 of sxhkd's median. The ratio columns and the verdict are dashes when
    // either sample file for this count is missing.
    const auto met = atMost(ours, theirs, 0.3);
    out << "| " << target << " | " << processes(target) << " | " << median(ours) << " | " << p99(ours) << " | "
        << median(theirs) << " | " << p99(theirs) << " | "
        << (ours && theirs ? ratio(ours->median, theirs->median) : "–") << " | "
        << (ours && theirs ? ratio(ours->p99, theirs->p99) : "–") << " | "
        << (met ? (*met ? "met" : "**missed**") : "–") << " |\n";
  }
  out << "\nThe warm press (the application runs; the launcher queues the toggle and finds it) at the same "
         "counts, and the launcher's CPU time per press (user + system, all its threads: the kernel's "
         "nanosecond process clock, and in brackets utime + stime of `/proc/<pid>/stat`, in clock ticks, over "
         "all presses of the row):\n\n"
      << "| target processes | warm: toggle visible p50 | p99 | warm: launcher done p50 | p99 | CPU per cold press "
         "| CPU per warm press |\n|---:|---:|---:|---:|---:|---:|---:|\n";
  // The warm table reuses the counts found from the cold file names. A warm series with no cold
  // file of the same count is not listed.
  for (long target : targets) {
    const auto visible = figure("warm-visible", target);
    const auto done = figure("warm-done", target);
    out << "| " << target << " | " << median(visible) << " | " << p99(visible) << " | " << median(done) << " | "
        << p99(done) << " | " << cpu(target, "cold") << " | " << cpu(target, "warm") << " |\n";
  }
  out << "\n\"Launcher done\" is when its last log line of the press (\"Toggle delivered to the running app; "
         "launch skipped\") reaches the harness.\n\n";
  return out.str();
}

// The floor of the cold press, from `ulvo-zuvav-floor launch` in the same
// run: "<part>: median_ns=N p99_ns=N samples=N" for the enqueue, the spawn
// and the whole.
std::string launchFloor(const fs::path& results) {
  // A missing floor file yields no lines, so the check below returns an empty section.
  std::ifstream in(results / "launch-floor.txt");
  std::map<std::string, std::pair<double, double>> parts;
  for (std::string line; std::getline(in, line);) {
    // The part name is everything before ": median_ns=". Lines without that marker are ignored.
    const std::size_t colon = line.find(": median_ns=");
    if (colon == std::string::npos) continue;
    double median = 0;
    double p99 = 0;
    // Parsing starts at the colon, so the part name itself may contain any text. Both numbers must
    // parse; samples= is not read.
    if (std::sscanf(line.c_str() + colon, ": median_ns=%lf p99_ns=%lf", &median, &p99) == 2) {
      parts[line.substr(0, colon)] = {median, p99};
    }
  }
  // The paragraph quotes all three parts. If any one is missing, the section is left out.
  if (!parts.contains("whole") || !parts.contains("enqueue") || !parts.contains("spawn until the first instruction")) {
    return "";
  }
  // Against every sxhkd median of the cold tables above.
  std::vector<double> references;
  for (const auto& entry : fs::directory_iterator(results)) {
    const std::string name = entry.path().filename().string();
    // Any file name containing "cold-sxhkd-" counts, so the sxhkd medians of both the plain and
    // the slice tables feed the range.
    if (name.find("cold-sxhkd-") != std::string::npos && name.ends_with(".ns")) {
      if (auto figure = samplesFigure(entry.path())) references.push_back(figure->median);
    }
  }
  // With the medians sorted ascending, dividing by the largest first gives the low end of the
  // range. A whole of 2 ms against medians of 10 and 20 ms prints "0.10x–0.20x".
  std::ranges::sort(references);
  // parts.at cannot throw here, because of the check above.
  const auto [whole, wholeP99] = parts.at("whole");
  std::ostringstream out;
  out << "### The floor\n\n"
         "What the press must cost at the least with the toggle visible first, measured in the same run by a "
         "plain C program (`bench/ulvo-zuvav-floor launch bench/ulvo-zuvav-stand-in-app 50`): after 20 ms idle, "
         "the toggle enqueued as the store does ("
      << duration(parts.at("enqueue").first) << " median), then `posix_spawn` of the stand-in until its first "
      << "instruction (" << duration(parts.at("spawn until the first instruction").first) << "): "
      << duration(whole) << " median, " << duration(wholeP99) << " p99";
  // With no sxhkd samples the ratio clause is left out, and the sentence ends after the p99.
  if (!references.empty()) {
    out << ", that is " << ratio(whole, references.back()) << "–" << ratio(whole, references.front())
        << " of sxhkd's medians above, before the X event, the lookups and the launcher's own wake-up";
  }
  out << ".\n\n";
  return out.str();
}

std::string launchSection(const fs::path& results) {
  // Each call returns an empty string when its summary file is missing.
  std::string scan = launchTables(
      results, "launch-", "launch.txt",
      "### Without a user manager: the application looked for in /proc\n\n"
      "No systemd user manager runs, so nothing but a scan of `/proc` can tell whether the application runs.");
  std::string slice = launchTables(
      results, "launch-slice-", "launch-slice.txt",
      "### With a user manager: the application looked for in its scope\n\n"
      "The cgroup layout a systemd user manager keeps: the user's `app.slice` in the cgroup v2 hierarchy, and "
      "the running application (warm rows) in a scope of its own named after its identifier, as a desktop "
      "starts applications. `systemd --user` cannot run in this container, so the harness makes the cgroups "
      "itself (`launch --app-slice yes`: real kernel cgroups, removed afterwards) and the launcher, finding "
      "its `app.slice`, looks there first: a warm press finds the application in its scope at once, while a "
      "cold press, finding it in no scope, still scans every process before it launches (a copy started from a "
      "shell or a terminal runs in another unit). The launcher's move of its own launches into a scope "
      "is a D-Bus call to the manager after the spawn; without a manager on the bus it is skipped.");
  // The heading is dropped only when neither summary exists. The floor paragraph alone never makes
  // the section appear.
  if (scan.empty() && slice.empty()) return "";
  return "## The press that starts the application\n\n" + scan + slice + launchFloor(results);
}

// Where the time and the memory go, and why the figures that miss do: the
// mechanisms, which do not change from run to run. The numbers quoted were
// measured with the commands named, on this machine, side by side.
std::string findingsSection() {
  // Fixed text, independent of the results directory. The figures it quotes are not recomputed
  // from this run.
  return R"(## Where the time and the memory go

- **A warm press, system call by system call** (`strace -f` attached to the bundled launcher over 60 presses
  of `ulvo-zuvav-e2e-bench press`, the peer running; calls from one press's `getrandom` to the next): 59 calls
  (69 in the first two seconds after the bundle was copied, see below). The store, 25: the toggle's enqueue (one
  `fstatat` for each of the container, `UlvoZuvavControl` and the queue, checking that each name still leads
  to the directory held open and that it is still a directory of the user's that no one else may write in;
  `openat` of "." under it, two `getdents64`, `close`; the temporary file's `openat`, `fchmod`, `write`,
  `close` and `renameat`; one `getrandom` for the identifier), the post (`openat`, `close`), then the drain
  that the launcher's own post wakes (the same three checks and a listing) and, as the drain came back empty,
  the check of the other queue (three `fstatat`), so that a store turned into a link is reported (a failure the
  drain met in its own directories is the one reported, without checking them again). The running check,
  13: the launcher's own path (one `readlink` of `/proc/self/exe`), its bundle found by a `fstatat` per level
  (three), the main application's manifest (one `fstatat`: a manifest read before is kept with the identity
  of its file and read again only when device, inode, size, modification or change time differ, and only
  once its last change lies two seconds back, so a freshly copied bundle is read at each press until then),
  the cgroup layout probed (one failed `openat` without a user manager), and the process found last time
  confirmed (`readlinkat` of its `exe`, three `fstatat` for its bundle, the head of its `status` read into
  the stack: `openat`, `read`, `close`; `/proc` itself is held open). The rest, 21: the X events
  (`recvmsg`, the key release included), the loop (`epoll_wait`, the eventfd, the signal's inotify `read`),
  three log lines (each a `write` with the signal mask set around it and pending signals checked). Nothing is
  left for `malloc_trim` to hand back: no buffer of a press outgrows the heap the next press reuses, where the
  manifest was read twice into 64 kB that the trim returned (eight `madvise`) and the next press faulted in.
- **CPU per warm press** (the table's row: the launcher's whole-process CPU clock over the recorded presses
  of the press benchmark). About three quarters of it is kernel time (`perf record -e cpu-clock -g` of the
  launcher over the same presses): path lookups of the long bundle paths and of the store's checks, the
  temporary file's creation and rename, the listing, the scheduler's wake-ups; the user-space rest is spread
  thin (allocation, path arithmetic, formatting of the log lines). Between this and 0.25 ms lie the calls
  above that the press does not strictly need: the check of the other queue after every empty drain, the
  signal mask and pending check around every log line (the launcher's entry already ignores SIGPIPE for the
  whole process), the debug line of every warm press, and the launcher's own path and bundle walked again at
  every press.
- **Change signal, about 1.5x.** The observer pays, for each signal, an `epoll_wait` wake-up and then a hop
  through the main actor's task queue (`write` and `read` of its eventfd and a second `epoll_wait`) before its
  handler runs: five system calls where the floor has one `read` (the reply is common to both).
  `UlvoZuvavDarwinObserver` posts one task per notification although the notification is already delivered
  on the main thread.
- **Press → toggle, on a loaded machine.** Every hop after an idle spell costs several times its warm cost:
  the floor's enqueue takes about 10 µs back to back but about 90–140 µs after 20 ms of idleness (the "after
  20 ms idle" row). When other work keeps both cores busy the launcher's wake-up waits for a core, and so do
  sxhkd's fork and exec; the bare Xlib client's row shows what the X server and one wake-up cost. The harness's
  own watcher can wake late too: when the "visible" median sits above the "drained" one, it is the watcher's
  (the peer drains only what is already visible), and the drained row is the one to read.
- **Stop handshake, about 4 ms.** The acknowledgement half takes about half a millisecond; the rest is the
  launcher's exit. At exit the kernel tears down the inotify instance, and with a watch in place that waits
  for a grace period of the notification marks: a plain C process holding one inotify watch often takes
  milliseconds to exit (its row), one holding nothing a few hundred microseconds. The launcher needs its watch
  until the very `terminate` it is waiting for, so this floor lies under the figure whatever the launcher does.
- **Idle memory.** Private_Dirty is the figure a user pays: pages only this process holds, which the kernel
  can only swap. The launcher's is almost all anonymous (the breakdown above): the C library's and the
  loader's data (as for sxhkd), the heap (trimmed before each sleep), the stack, the program's relocated data,
  and on X11 libxcb's. The C++ runtime is linked in: only the parts the launcher calls come along, where a
  shared libstdc++ brings its whole relocated data and `.bss`, private to each process (the "shared
  libstdc++" rows). Private_Clean is the program's code and the libraries' code that no other process maps at
  the moment: file pages the kernel drops on its own under pressure and maps again from the page cache, so
  it is reported, never targeted, and moves with what else runs on the machine.
- **The press that starts the application.** The launcher answers "is the main application running?" first
  through the pidfd of the instance it started, then, with a systemd user manager, through the application's
  scopes in the user's `app.slice` (one listing), and then by the process found running last time; a process
  found by any of these answers at once. "Not running" is only ever said after a scan of every process of the
  user in `/proc`, so a cold press (the application is not running) costs more the more processes the machine
  runs, with or without a user manager: one `readlinkat` of each process's executable is the floor it sits
  at (on a shared machine the rows' noise can hide part of that growth; the CPU per cold press shows it
  best). The floor of the whole press, a plain C program doing only what must come first (after 20 ms idle:
  the toggle enqueued as the store does, then `posix_spawn` of the
  static stand-in until its first instruction), is in the table above.

)";
}

std::string commandsSection(const std::string& command) {
  std::ostringstream out;
  // The command shown defaults to scripts/bench.sh when --command was not given, as the page's
  // opening line does too.
  out << R"(## How the figures are made

)" << "`" << (command.empty() ? "scripts/bench.sh" : command) << "`"
      << R"( installs what is missing (`scripts/setup.sh`, sxhkd, gnuplot), builds Release with
`-DULVO_ZUVAV_BUILD_BENCHMARKS=ON` and runs, in one go (`--quick` shortens every phase and the idle window;
`--build-dir DIR` picks the build directory):

| figures | command (from the build directory) |
|---|---|
| enqueue, drain, change signal, JSON forms | `bench/ulvo-zuvav-microbench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true` |
| press latency and CPU per press, ours and sxhkd | `bench/ulvo-zuvav-e2e-bench press --bundle "bundle/Ulvo Zuvav.app" --samples 200 --out DIR` |
| stop handshake, start-up, exit floors | `bench/ulvo-zuvav-e2e-bench stop --launcher "bundle/Ulvo Zuvav.app/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher" --samples 40 --out DIR` |
| idle wake-ups and memory, by mapping | `bench/ulvo-zuvav-e2e-bench idle --seconds 60 --launcher launcher=PATH --launcher launcher-shared-libstdc++=bench/Ulvo_Zuvav_Launcher_shared_libstdcxx --out DIR/idle.txt` |
| the press that starts the application, warm presses, CPU per press | `bench/ulvo-zuvav-e2e-bench launch --bundle "bundle/Ulvo Zuvav.app" --stand-in bench/ulvo-zuvav-stand-in-app --processes 70,500,2000 --samples 100 --out DIR` |
| the floors alone (for `strace -c`, `perf stat`, callgrind) | `bench/ulvo-zuvav-floor enqueue 64 5000`, `bench/ulvo-zuvav-floor drain 256 100`, `bench/ulvo-zuvav-floor inotify 2000` |
| the floor of the press that starts the application (toggle enqueued, then the stand-in spawned, after 20 ms idle) | `bench/ulvo-zuvav-floor launch bench/ulvo-zuvav-stand-in-app 50` |

- **Microbenchmarks** (Google Benchmark): every operation is timed on its own on the monotonic clock, so the
  medians and 99th percentiles are of single operations. Ours and its floor run in the same iteration, in
  alternating order, so both meet the same noise; the table quotes the median over nine repetitions run in
  random interleaving. The floors (`bench/floor.c`) make the
  same system calls as the store with nothing else: no sorting, no allocation, no JSON. Setup (filling a queue,
  removing what an enqueue wrote, the message identifier, which the launcher makes before it enqueues) is
  outside the timed part on both sides. The change signal is timed from the post until the observing process's
  handler runs (ours: the observer's handler on its main actor; the floor: `read(2)` returning on a bare
  inotify descriptor), with a pause before each post so the observer is asleep when it comes.
- **Press latency**: XTEST presses of Super+Shift+Space on private Xvfb servers, taking turns between the
  launcher from the assembled bundle, sxhkd (Debian's) bound to `touch` through `/bin/sh`, and, for scale, a bare
  Xlib client holding the same grab (what the X server and one wake-up cost). The press time is
  taken when the request leaves for the server; "visible" is an inotify watcher waking on the rename into
  `launcher-to-app` (sxhkd: on the file's creation); "drained" is the peer's own time stamp when its observer's
  drain returned the toggle. The peer is the main application of a private copy of the bundle, so the launcher
  finds it running and launches nothing. Each press waits for the launcher's last log line of the press before
  the next. CPU per press is each process's CPU clock (all its threads, `clock_getcpuclockid`) over the
  recorded presses, divided by their number.
- **Stop handshake**: the harness plays the main application (as `ulvo-zuvav-control stop` does) against a
  freshly started launcher, from enqueueing `prepare-stop` until the launcher's pidfd reports its exit. The exit
  floors time a plain process from being told to exit until its pidfd reports it, with and without an inotify
  watch.
- **Idle**: the launcher as bundled (the C++ runtime linked in), the same launcher with the shared libstdc++, and
  sxhkd with one binding, each on its own Xvfb, idle side by side while the other benchmarks run: context
  switches of all their threads (`/proc/<pid>/task/*/status`) over the window, then `/proc/<pid>/smaps_rollup`
  and `/proc/<pid>/smaps` (the breakdown by mapping, `DIR/memory-<label>.tsv`). Other Wayland or X11 back ends
  join by further `--launcher LABEL=PATH` arguments and get their own columns.
- **The press that starts the application**: the launcher runs from a private copy of the bundle whose main
  application is `bench/ulvo-zuvav-stand-in-app` (static C; its first act is `clock_gettime`, then it leaves its
  pid and that time in a file and exits). sxhkd runs a copy of the same program through `/bin/sh`. Each press
  waits until the stand-in has gone (exited and reaped) so the next press is cold again, and removes the queued
  toggle. The idle `sleep`s are this user's, each bounded by its own 30-minute duration, killed with the harness
  (`PR_SET_PDEATHSIG`) and otherwise ended by pid after the run. Warm presses run with the stand-in started by
  the harness from the bundle; the launcher's CPU time is read before and after each series, whatever launcher
  the build has, so a launcher that no longer scans shows it here.
)";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path results;
  fs::path markdown;
  std::string command;
  // Arguments are read as name-value pairs. An unknown name is skipped with its value, a repeated
  // one keeps its last value, and a trailing name without a value is ignored. So "--results d
  // --markdown" leaves markdown empty and ends in the usage message.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--results") results = argv[i + 1];
    else if (name == "--markdown") markdown = argv[i + 1];
    else if (name == "--command") command = argv[i + 1];
  }
  // Only --command may be left out. Exit status is 2 for usage, 1 for a page that could not be
  // written, and 0 otherwise.
  if (results.empty() || markdown.empty()) {
    std::fprintf(stderr, "usage: ulvo-zuvav-bench-report --results DIR --markdown FILE [--command TEXT]\n");
    return 2;
  }

  // Both inputs read here are optional. A missing file gives an empty table or map, and the rows
  // that depend on it show dashes.
  const Microbenchmarks micro(results / "microbench.json");
  const auto idle = readKeyValues(results / "idle.txt");
  auto sample = [&](const char* name) { return samplesFigure(results / name); };
  // Fills a compared row from one microbenchmark. Our side comes from the ours_p50_ns and
  // ours_p99_ns counters, the floor from floor_p50_ns and floor_p99_ns, and the verdict from
  // atMost on the two medians.
  auto pair = [&](const std::string& benchmark, double limit, Row row) {
    row.ours = micro.find(benchmark, "ours_");
    row.theirs = micro.find(benchmark, "floor_");
    row.met = atMost(row.ours, row.theirs, limit);
    return row;
  };

  std::vector<Row> rows;
  // The names "enqueue/0", "enqueue/64" and "enqueue/255" are matched as prefixes. Each row takes
  // the first run whose name starts with its name plus "/".
  for (const char* queued : {"0", "64", "255"}) {
    rows.push_back(pair(std::string("enqueue/") + queued, 1.3,
                        Row{.figure = std::string("enqueue, ") + queued + " queued files",
                            .reference = "C: list + temporary write + rename",
                            .target = "≤ 1.3x"}));
  }
  rows.push_back(pair("enqueue-after-idle/0", 1.3,
                      Row{.figure = "enqueue, 0 queued files, each after 20 ms idle (as at a key press)",
                          .reference = "C: list + temporary write + rename",
                          .target = "≤ 1.3x"}));
  for (const char* files : {"1", "256"}) {
    // files[1] tells "1" from "256", so the single-file row reads "1 file" and the other "256
    // files".
    rows.push_back(pair(std::string("drain/") + files, 1.3,
                        Row{.figure = std::string("drain per file, ") + files + (files[1] ? " files" : " file"),
                            .reference = "C: list + open, fstat, read, close, unlink",
                            .target = "≤ 1.3x"}));
  }
  rows.push_back(pair("signal", 1.5,
                      Row{.figure = "change signal: post → observer handler, other process",
                          .reference = "C: raw inotify between two processes",
                          .target = "≤ 1.5x"}));

  // sxhkd's press samples are the reference for both press rows and for the Xlib scale row.
  const auto sxhkd = sample("press-sxhkd.ns");
  for (const auto& [file, figure] :
       std::vector<std::pair<const char*, const char*>>{{"press-ours-visible.ns", "press → toggle file visible to an inotify watcher on \"launcher-to-app\""},
                                                        {"press-ours-drained.ns", "press → toggle drained by the peer's observer"}}) {
    Row row{.figure = figure, .reference = "sxhkd: press → `touch` file visible", .target = "≤ 0.1x"};
    row.ours = sample(file);
    row.theirs = sxhkd;
    // The press rows pass only if our median is at most a tenth of sxhkd's.
    row.met = atMost(row.ours, row.theirs, 0.1);
    rows.push_back(row);
  }

  {
    const auto press = readKeyValues(results / "press.txt");
    // A per-press CPU time is a single number, so p99 stays NaN. Its cells and its p99 ratio print
    // dashes.
    auto perPress = [&](const std::string& key) -> std::optional<Figure> {
      const auto value = number(press, key);
      if (!value) return std::nullopt;
      return Figure{*value, NAN};
    };
    Row row{.figure = "launcher CPU per warm press, all its threads (the peer running)",
            .reference = "sxhkd's own CPU per press (its fork included)",
            .target = "≤ 0.25 ms"};
    row.ours = perPress("launcher.cpu_ns_per_press");
    row.theirs = perPress("sxhkd.cpu_ns_per_press");
    // The value is in nanoseconds: 0.25 ms is 250 000 ns. The verdict needs only our side; sxhkd's
    // figure is shown for comparison.
    if (row.ours) row.met = row.ours->median <= 0.25e6;
    rows.push_back(row);
  }
  {
    Row row{.figure = "  for scale: press → a bare Xlib client with the same grab wakes",
            .reference = "sxhkd: press → `touch` file visible",
            .target = "report"};
    // No verdict is set, so this row reads "report" whatever the ratio.
    row.ours = sample("press-xgrab.ns");
    row.theirs = sxhkd;
    rows.push_back(row);
  }
  {
    // With no reference, the comparison and ratio columns of this row print dashes.
    Row row{.figure = "stop handshake: `prepare-stop` enqueued → launcher exited", .target = "median < 2 ms"};
    row.ours = sample("stop-roundtrip.ns");
    // 2e6 ns is 2 ms, and the test is strict, so a median of exactly 2 ms misses.
    if (row.ours) row.met = row.ours->median < 2e6;
    rows.push_back(row);
    Row acknowledged{.figure = "  of which `prepare-stop` → acknowledgement drained", .target = "report"};
    acknowledged.ours = sample("stop-acknowledged.ns");
    rows.push_back(acknowledged);
    Row exitFloor{.figure = "  floor: a plain C process holding one inotify watch, told to exit → exited",
                  .reference = "the same process holding nothing",
                  .target = "report"};
    exitFloor.ours = sample("exit-floor-inotify.ns");
    exitFloor.theirs = sample("exit-floor-plain.ns");
    rows.push_back(exitFloor);
  }

  // The window length is printed as the text found in idle.txt, or "?" when missing. It also heads
  // the breakdown section.
  const std::string window = idle.contains("idle_seconds") ? idle.at("idle_seconds") : "?";
  // Idle figures are single numbers, so p99 stays NaN and prints as a dash.
  auto idleFigure = [&](const std::string& key) -> std::optional<Figure> {
    const auto value = number(idle, key);
    if (!value) return std::nullopt;
    return Figure{*value, NAN};
  };
  {
    Row row{.figure = "idle launcher over " + window + " s: wake-ups (context switches)",
            .reference = "sxhkd, one binding, same window",
            .unit = Unit::count,
            .target = "zero"};
    row.ours = idleFigure("launcher.wakeups");
    row.theirs = idleFigure("sxhkd.wakeups");
    // Only exactly zero context switches over the window meets the target.
    if (row.ours) row.met = row.ours->median == 0;
    rows.push_back(row);
  }
  // Memory as a user pays it: Private_Dirty is what no other process can
  // share and the kernel cannot drop without swap. Clean private pages
  // (program code only this process maps) are reclaimed by the kernel on
  // its own; they, PSS and Rss are reported, never targeted.
  for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
           {"launcher", "idle launcher"}, {"launcher-shared-libstdc++", "idle launcher, shared libstdc++"}}) {
    // Ours is looked up as "<label>.<key>" and the reference as "sxhkd.<key>": "launcher.pss_kb"
    // is set against "sxhkd.pss_kb".
    auto memoryRow = [&](const std::string& what, const std::string& key) {
      Row row{.figure = name + ": " + what,
              .reference = "sxhkd idling with one binding",
              .unit = Unit::kilobytes,
              .target = "report"};
      row.ours = idleFigure(label + "." + key);
      row.theirs = idleFigure("sxhkd." + key);
      return row;
    };
    Row dirty = memoryRow("Private_Dirty", "private_dirty_kb");
    // Only the "launcher" label's Private_Dirty has a target, at most sxhkd's median. The
    // shared-libstdc++ variant and the other memory rows only report.
    if (label == "launcher") {
      dirty.target = "≤ 1.0x";
      dirty.met = atMost(dirty.ours, dirty.theirs, 1.0);
    }
    rows.push_back(dirty);
    rows.push_back(memoryRow("Private_Dirty, of which anonymous (heap, stacks, .bss)", "anonymous_kb"));
    rows.push_back(memoryRow("proportional memory (Pss)", "pss_kb"));
    rows.push_back(memoryRow("Private_Clean (reclaimable file pages)", "private_clean_kb"));
    rows.push_back(memoryRow("resident memory (Rss)", "rss_kb"));
  }
  {
    Row row{.figure = "start → \"Global shortcut registered\"", .target = "report"};
    row.ours = sample("start-registered.ns");
    rows.push_back(row);
  }
  for (const auto& [name, figure] : std::vector<std::pair<const char*, const char*>>{
           {"codec/message-encode", "message encode"},
           {"codec/message-decode", "message decode (wire form)"},
           {"codec/configuration-encode", "configuration encode"},
           {"codec/configuration-decode", "configuration decode"}}) {
    Row row{.figure = figure, .target = "report"};
    // The side argument is left at its default, so the codec rows read the unprefixed counters
    // p50_ns and p99_ns.
    row.ours = micro.find(name);
    rows.push_back(row);
  }

  // The same rendered table goes to stdout and into the page.
  const std::string rendered = table(rows);
  std::fputs(rendered.c_str(), stdout);

  // The plot data is written before the page and whether or not the page can be written. Each
  // sample file is read again here.
  writeDistribution(results / "press-ours-visible.ns", results / "press-cdf-ours-visible.dat");
  writeDistribution(results / "press-ours-drained.ns", results / "press-cdf-ours-drained.dat");
  writeDistribution(results / "press-sxhkd.ns", results / "press-cdf-sxhkd.dat");

  std::ofstream page(markdown);
  page << "# Performance\n\n"
       << "Generated by `" << (command.empty() ? "scripts/bench.sh" : command)
       << "` in one run on this machine. Every figure is measured side by side with its floor or its peer in the "
          "same run and quoted as a median and a 99th percentile; the machines are shared and noisy, so read the "
          "ratios, not the absolute times. No test asserts a time.\n\n"
       << rendered << "\n"
       << "![Press-latency distributions: our launcher against sxhkd](press-latency.png)\n\n"
       << breakdownSection(results, window) << launchSection(results) << findingsSection()
       << commandsSection(command);
  // The stream state records both a failed open and a failed write of any section, so one check
  // covers the whole page.
  if (!page) {
    std::fprintf(stderr, "cannot write %s\n", markdown.c_str());
    return 1;
  }
  return 0;
}
