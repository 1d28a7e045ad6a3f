// Costs of the record operations by list length, and of the block checksum.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "nvstore.h"
#include "nvstore/core/record_block.h"

namespace {

struct BenchBlock {
  nvstore::Block bytes{};
  std::string last_key;
  long count = 0;
};

// `count` type 2 records; a count of 0 means as many as fit.
BenchBlock block_of(long count) {
  BenchBlock b;
  const std::uint32_t value = 1;
  for (long i = 0; count == 0 || i < count; ++i) {
    const std::string key = "rec" + std::to_string(i);
    if (nvstore::add_record(b.bytes, key.c_str(), 2, &value) != 0) break;
    b.last_key = key;
    b.count = i + 1;
  }
  return b;
}

void record_counts(benchmark::internal::Benchmark* bench) {
  bench->ArgName("records")->Arg(10)->Arg(100)->Arg(0);  // 0: the most that fit
}

void report_records(benchmark::State& state, const BenchBlock& b) {
  state.counters["records"] = static_cast<double>(b.count);
}

void BM_config_get_last(benchmark::State& state) {
  BenchBlock b = block_of(state.range(0));
  report_records(state, b);
  std::uint32_t value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nvstore::get_value(b.bytes, b.last_key.c_str(), &value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_config_get_last)->Apply(record_counts);

void BM_config_set_last(benchmark::State& state) {
  BenchBlock b = block_of(state.range(0));
  report_records(state, b);
  std::uint32_t value = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nvstore::set_value(b.bytes, b.last_key.c_str(), &value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_config_set_last)->Apply(record_counts);

// An add walks the whole list; the remove that follows keeps the length.
void BM_config_add_then_remove(benchmark::State& state) {
  BenchBlock b = block_of(state.range(0));
  report_records(state, b);
  if (state.range(0) == 0) nvstore::remove_record(b.bytes, b.last_key.c_str());  // room for one
  const std::uint32_t value = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nvstore::add_record(b.bytes, "new", 2, &value));
    benchmark::DoNotOptimize(nvstore::remove_record(b.bytes, "new"));
  }
}
BENCHMARK(BM_config_add_then_remove)->Apply(record_counts);

// Removing the first record moves every other one; the add puts it back last.
void BM_config_remove_first_then_add(benchmark::State& state) {
  BenchBlock b = block_of(state.range(0));
  report_records(state, b);
  const std::uint32_t value = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nvstore::remove_record(b.bytes, "rec0"));
    benchmark::DoNotOptimize(nvstore::add_record(b.bytes, "rec0", 2, &value));
  }
}
BENCHMARK(BM_config_remove_first_then_add)->Apply(record_counts);

void BM_cyg_crc32_block(benchmark::State& state) {
  BenchBlock b = block_of(0);
  for (auto _ : state) benchmark::DoNotOptimize(cyg_crc32(b.bytes, 8188));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8188);
}
BENCHMARK(BM_cyg_crc32_block);

}  // namespace

BENCHMARK_MAIN();
