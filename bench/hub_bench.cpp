// WriteToRelay through the hub: the lookup under the hub mutex and the awaited write, with a
// connection that completes at once, so the figures are the hub's own cost.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/service/hub/hub.h"

namespace {

using quillport::Error;
using namespace quillport::hub;

class NullConn : public WebSocketConn {
 public:
  Error Close() override { return {}; }
  boost::asio::awaitable<Error> WriteMessage(MessageType, std::string data) override {
    bytes_ += data.size();
    co_return Error{};
  }
  bool QueueAhead(MessageType, std::string&) override { return false; }
  void Enqueue(MessageType, std::string data, std::function<void(Error)> done) override {
    bytes_ += data.size();
    if (done) done({});
  }

 private:
  std::size_t bytes_ = 0;  // each connection is written by one benchmark thread only
};

constexpr int kRecords = 64;

// One hub with paired records; thread i writes to record i only.
struct Scene {
  Scene() {
    quillport::log::Capture quiet([](std::string_view) {});
    hub->Activate(std::make_shared<NullConn>(), "Hilltop", "FN31");
    for (int i = 0; i < kRecords; ++i) {
      ids.push_back(hub->RegisterClient(std::make_shared<NullConn>(), "tci"));
      hub->RegisterRelay(ids.back(), std::make_shared<NullConn>());
    }
  }
  std::shared_ptr<Hub> hub = New();
  std::vector<std::string> ids;
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_WriteToRelay(benchmark::State& state) {
  Scene& s = scene();
  const std::string& id = s.ids[static_cast<std::size_t>(state.thread_index())];
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          Error err = co_await s.hub->WriteToRelay(id, kBinaryMessage, payload);
          if (err) {
            state.SkipWithError(err.Message().c_str());
            break;
          }
        }
      },
      boost::asio::detached);
  ioc.run();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteToRelay)->Arg(64)->Arg(4096)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
