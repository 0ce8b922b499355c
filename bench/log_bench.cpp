// What one relayed text message's log line costs the process, the log's writing thread included:
// the line as the relay formats it, to standard error and to a log file.
//
//   build/<dir>/bench/log_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string>

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace {

void BM_RelayLine(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("quillport-log-bench-{}", std::random_device{}());
  {
    const quillport::log::File file(folder);
    const std::string id = "3f2a9c1e-7b4d-4c8a-9e21-5d6f7a8b9c0d";
    const std::string message(64, 'p');
    for (auto _ : state) {
      quillport::log::Printf("[{}] TCI→ text: {}", id, quillport::Escape(message));
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RelayLine)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
