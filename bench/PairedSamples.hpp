#pragma once

// Timed samples for the benchmarks that set our code beside a C floor.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "floor.h"

// Single operations, timed one by one.
class Samples {
 public:
  explicit Samples(const benchmark::State& state) { values_.reserve(static_cast<std::size_t>(state.max_iterations)); }

  void add(std::int64_t nanoseconds) { values_.push_back(nanoseconds); }

  // Counters <prefix>p50_ns and <prefix>p99_ns, each divided by `divisor`
  // (the count of items one sample covered, for a figure per item).
  void publish(benchmark::State& state, const std::string& prefix = "", double divisor = 1) {
    if (values_.empty()) return;
    state.counters[prefix + "p50_ns"] =
        static_cast<double>(floorQuantile(values_.data(), values_.size(), 0.5)) / divisor;
    state.counters[prefix + "p99_ns"] =
        static_cast<double>(floorQuantile(values_.data(), values_.size(), 0.99)) / divisor;
  }

 private:
  std::vector<std::int64_t> values_;
};

// Ours and the floor, one operation each per iteration, in alternating
// order: whatever the machine does meanwhile falls on both alike. The
// iteration's manual time is ours.
class PairedSamples {
 public:
  explicit PairedSamples(const benchmark::State& state) : ours_(state), floor_(state) {}

  // Runs both sides, in this iteration's turn.
  template <typename Ours, typename Floor>
  void runInTurn(Ours&& ours, Floor&& floor) const {
    if ((count_ & 1) == 0) {
      ours();
      floor();
    } else {
      floor();
      ours();
    }
  }

  void add(benchmark::State& state, std::int64_t ours, std::int64_t floor) {
    ours_.add(ours);
    floor_.add(floor);
    ++count_;
    state.SetIterationTime(static_cast<double>(ours) / 1e9);
  }

  // Counters ours_p50_ns, ours_p99_ns, floor_p50_ns and floor_p99_ns, each
  // divided by `divisor`, and ratio_p50 (ours / floor at the median).
  void publish(benchmark::State& state, double divisor = 1) {
    if (count_ == 0) return;
    ours_.publish(state, "ours_", divisor);
    floor_.publish(state, "floor_", divisor);
    state.counters["ratio_p50"] = state.counters["ours_p50_ns"] / state.counters["floor_p50_ns"];
  }

 private:
  Samples ours_;
  Samples floor_;
  std::uint64_t count_ = 0;
};
