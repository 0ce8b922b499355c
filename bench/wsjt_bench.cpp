// WSJT-X codec: nanoseconds per datagram for every encoder and both decoders.

#include <benchmark/benchmark.h>

#include <chrono>
#include <span>

#include "internal/service/wsjt/proto/proto.h"

namespace {

using namespace quillport::proto;
using namespace std::chrono;

Decode sampleDecode() { return Decode{-12, 0.3, 1500, "CQ K1ABC FN42", "FT8"}; }

Status sampleStatus() {
  Status s;
  s.Freq = 14074000;
  s.Mode = "FT8";
  s.DXCall = "K1ABC";
  s.Report = "-10";
  s.TxMode = "FT8";
  s.TxEnabled = true;
  s.RxDF = 1500;
  s.TxDF = 1500;
  s.DECall = "W9XYZ";
  s.DEGrid = "EN52";
  s.DXGrid = "FN42";
  s.TRPeriod = 15;
  s.ConfigName = "Default";
  s.TxMessage = "K1ABC W9XYZ EN52";
  return s;
}

QSO sampleQSO() {
  QSO q;
  q.LoggedAt = Timestamp(Millis{sys_days{2024y / 3 / 9}} + 18h + 4min + 30s + 250ms);
  q.Callsign = "K1ABC";
  q.Grid = "FN42";
  q.Frequency = 14074000;
  q.Mode = "FT8";
  q.RSTSent = "-10";
  q.RSTReceived = "-12";
  q.MyCallsign = "W9XYZ";
  q.MyGrid = "EN52";
  return q;
}

void BM_EncodeHeartbeat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EncodeHeartbeat("QZX", 2, "1.0.0"));
}

void BM_EncodeLocation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLocation("Quillport", 3, "GRID:FN42"));
}

void BM_EncodeDecode(benchmark::State& state) {
  const Decode d = sampleDecode();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeDecode("QZX", 2, d, "~", 43200000));
}

void BM_EncodeStatus(benchmark::State& state) {
  const Status s = sampleStatus();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeStatus("QZX", 2, s));
}

void BM_EncodeQSOLogged(benchmark::State& state) {
  const QSO q = sampleQSO();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeQSOLogged("QZX", 2, q));
}

void BM_EncodeLoggedADIF(benchmark::State& state) {
  const char* adif =
      "<call:5>K1ABC<gridsquare:4>FN42<mode:3>FT8<rst_sent:3>-10<rst_rcvd:3>-12"
      "<qso_date:8>20240309<time_on:6>180430<freq:9>14.074000<eor>";
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLoggedADIF("QZX", 2, adif));
}

void BM_DecodeReply(benchmark::State& state) {
  // A Reply body: time, snr, delta time, delta frequency, mode, message, low confidence.
  const Bytes body = [] {
    Bytes b = EncodeDecode("", 2, Decode{-7, -0.125, 2100, "W9XYZ K1ABC -10", ""}, "~", 45000000);
    return Bytes(b.begin() + 17, b.end() - 1);
  }();
  if (!DecodeReply(body).ok()) state.SkipWithError("bad sample");
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReply(body));
}

void BM_DecodeQSOLogged(benchmark::State& state) {
  const Bytes datagram = EncodeQSOLogged("", 3, sampleQSO());
  const std::span<const std::uint8_t> body = std::span(datagram).subspan(16);
  if (!DecodeQSOLogged(body).ok()) state.SkipWithError("bad sample");
  for (auto _ : state) benchmark::DoNotOptimize(DecodeQSOLogged(body));
}

BENCHMARK(BM_EncodeHeartbeat);
BENCHMARK(BM_EncodeLocation);
BENCHMARK(BM_EncodeDecode);
BENCHMARK(BM_EncodeStatus);
BENCHMARK(BM_EncodeQSOLogged);
BENCHMARK(BM_EncodeLoggedADIF);
BENCHMARK(BM_DecodeReply);
BENCHMARK(BM_DecodeQSOLogged);

}  // namespace

BENCHMARK_MAIN();
