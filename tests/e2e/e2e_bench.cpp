// End-to-end figures of the whole stack (host, miniport, station, 802.11 layer, driver core, rate
// control, hardware layer, USB transport, simulated chip, medium) on a clean medium:
//
//   BM_SaturatedUdp/<chip>    UDP goodput through the driver against the world's own station
//                             sending the same way on the same medium (virtual time, so the figures
//                             are exact and repeatable), also with the host held to 1 or 2 frames
//                             between it and the air, and the frames and virtual seconds per second
//                             of wall time the simulation sustains meanwhile;
//   BM_DriverPath/<chip>      CPU time per 1,500-byte frame spent in driver code on the send path
//                             and on the receive path, against one memcpy of that frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "driver_samples.h"
#include "testbed.h"
#include "wlan_service.h"
#include "world/access_point.h"
#include "world/net.h"
#include "world/scenario.h"
#include "world/station.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "bench", "bssid": "02:00:00:00:05:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

constexpr std::size_t kUdpPayload = 1472;         // a 1,500-byte IPv4 datagram
constexpr plat::VTime kWarmup = 500 * plat::kMs;  // rate control settles, queues fill
constexpr plat::VTime kSpan = 2 * plat::kSec;     // measured
constexpr std::size_t kWindow = 32;               // sends the host keeps outstanding
const sim::net::Ipv4 kFarHost = 0xc0a80102;       // 192.168.1.2, behind the access point
const sim::MacAddr kFarMac{{0x02, 0x00, 0x00, 0x00, 0x0f, 0x01}};

sim::WorldDesc World() {
  std::string error;
  auto w = sim::ParseWorld(kWorld, &error);
  if (!w) {
    std::fprintf(stderr, "world: %s\n", error.c_str());
    std::abort();
  }
  return *w;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The adapter of `chip`, up and associated with the open access point; nullptr (and the reason
// reported) when that fails.
struct Connected {
  std::unique_ptr<kvhost::Testbed> bed;
  std::unique_ptr<kvhost::WlanService> svc;
};

bool Connect(std::uint16_t chip, Connected& c, benchmark::State& state) {
  kvhost::TestbedOptions o;
  o.chip = chip;
  o.world = World();
  c.bed = std::make_unique<kvhost::Testbed>(o);
  if (c.bed->BringUp() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("bring-up failed");
    return false;
  }
  c.svc = std::make_unique<kvhost::WlanService>(*c.bed);
  auto profile = kvhost::ProfileFor(c.svc->Scan(), "bench");
  if (!profile || !c.svc->Connect(*profile).connected) {
    state.SkipWithError("no connection");
    return false;
  }
  return true;
}

// Data frames one radio sent on the medium, by rate.
struct AirCount {
  std::uint64_t frames = 0;                 // every frame on the medium, ACKs and beacons included
  std::uint64_t data_from = 0, data_at_54 = 0, data_retries = 0;
  double rate_sum = 0;                      // Mb/s, over data_from
};

int CountAir(sim::Medium& medium, const sim::MacAddr& from, AirCount& out) {
  return medium.AddTap([&out, from](const sim::AirFrame& f) {
    out.frames++;
    const sim::Bytes& b = *f.frame;
    if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || std::memcmp(&b[10], from.b.data(), 6) != 0) return;
    out.data_from++;
    if (f.rate == 108) out.data_at_54++;
    if (b[1] & 0x08) out.data_retries++;
    out.rate_sum += f.rate / 2.0;
  });
}

// The world's own station, no driver: associated with the same access point on the same medium,
// keeping its radio's queue full of the same datagrams for the same warm-up and span.
double StationGoodput() {
  plat::Machine machine({.seed = 1, .keep_trace = false});
  sim::World world(machine, World());
  sim::StationConfig cfg;
  cfg.addr = sim::MacAddr{{0x02, 0x00, 0x00, 0x00, 0x06, 0x01}};
  sim::Station sta(world.medium(), cfg);
  world.Place(sta.radio());
  sim::BssInfo bss;
  sim::AccessPoint& ap = *world.access_points().front();
  bss.bssid = ap.config().bssid;
  bss.ssid = ap.config().ssid;
  bss.channel = ap.config().channel;
  sta.Connect(bss, sim::Credentials{});
  if (!machine.RunUntil([&] { return sta.state() == sim::Station::State::Connected; }, 2 * plat::kSec)) return 0;
  sim::Bytes data(kUdpPayload, 0);
  const plat::VTime measure_from = machine.Now() + kWarmup, end = measure_from + kSpan;
  std::uint64_t n = 0, at_start = 0;
  bool measuring = false;
  while (machine.Now() < end) {
    while (sta.radio().pending() < 2) {
      for (int i = 0; i < 8; ++i) data[i] = (std::uint8_t)(n >> (8 * i));
      sta.SendUdp(kFarHost, 40000, 9, data, kFarMac);
      n++;
    }
    const plat::VTime until = measuring ? end : measure_from;
    machine.RunUntil([&] { return sta.radio().pending() < 2; }, until - machine.Now());
    if (!measuring && machine.Now() >= measure_from) {
      measuring = true;
      at_start = ap.counters().rx_data;
    }
  }
  const std::uint64_t delivered = ap.counters().rx_data - at_start;
  return (double)delivered * kUdpPayload * 8 / ((double)kSpan / plat::kSec) / 1e6;
}

// The saturated run with at most `limit` frames between the host and the air (tighter than the
// chips' transmit FIFO of 4): the host hands over the next datagram only when the chip's radio has
// finished enough of the ones before, so host, driver, USB and chip bring it to the air while the
// medium waits.
struct Paced {
  double mbps = 0;
  double host_to_air_us = 0;  // mean, from the host's send to the frame's first bit on the air
};

Paced PacedGoodput(std::uint16_t chip, std::int64_t limit, benchmark::State& state) {
  Paced out;
  Connected p;
  if (!Connect(chip, p, state)) return out;
  sim::Radio* radio = p.bed->radio();
  const kvhost::HostAdapter* adapter = p.bed->adapter();
  plat::Machine& m = p.bed->machine();
  auto finished = [radio] { return (std::int64_t)(radio->counters().tx_frames + radio->counters().tx_failed); };
  const std::int64_t sent0 = (std::int64_t)adapter->sent().size(), done0 = finished();
  auto in_flight = [&] { return (std::int64_t)adapter->sent().size() - sent0 - (finished() - done0); };
  // With one frame in flight the frame on the air is the one last let go.
  plat::VTime released = -1, latency_sum = 0;
  std::uint64_t latencies = 0;
  const sim::MacAddr own = p.svc->own_address();
  const int tap = p.bed->medium().AddTap([&](const sim::AirFrame& f) {
    const sim::Bytes& b = *f.frame;
    if (limit != 1 || released < 0 || b.size() < 24 || (b[0] & 0x0C) != 0x08 || (b[1] & 0x08) ||
        std::memcmp(&b[10], own.b.data(), 6) != 0)
      return;
    latency_sum += f.start - released;
    latencies++;
    released = -1;
  });
  out.mbps = p.svc->UdpSaturated(kSpan, kUdpPayload, kWindow, kWarmup, kFarHost, [&] {
    const bool hold = in_flight() >= limit;
    if (!hold) released = m.Now();
    return hold;
  }).goodput_mbps;
  p.bed->medium().RemoveTap(tap);
  if (latencies) out.host_to_air_us = (double)latency_sum / latencies / plat::kUs;
  p.svc->Disconnect();
  return out;
}

void BM_SaturatedUdp(benchmark::State& state, std::uint16_t chip) {
  for (auto _ : state) {
    Connected c;
    if (!Connect(chip, c, state)) return;
    AirCount air;
    const int tap = CountAir(c.bed->medium(), c.svc->own_address(), air);
    const plat::VTime virtual0 = c.bed->machine().Now();
    const double cpu0 = ThreadCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const kvhost::SaturatedUdpResult r = c.svc->UdpSaturated(kSpan, kUdpPayload, kWindow, kWarmup, kFarHost);
    const double wall = Seconds(std::chrono::steady_clock::now() - wall0);
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double simulated = (double)(c.bed->machine().Now() - virtual0) / plat::kSec;
    c.bed->medium().RemoveTap(tap);
    // Datagrams still queued in the chip for the air (its transmit FIFO).
    state.counters["chip_queue"] = (double)c.bed->radio()->pending();
    c.svc->Disconnect();
    c.bed->TearDown();
    const bool clean = c.bed->findings().clean();
    c.svc.reset();
    c.bed.reset();  // one machine at a time: the station's world comes next
    // The same with at most 1 or 2 frames between the host and the air.
    const Paced paced1 = PacedGoodput(chip, 1, state), paced2 = PacedGoodput(chip, 2, state);
    const double station = StationGoodput();
    state.counters["driver_Mbps"] = r.goodput_mbps;
    state.counters["station_Mbps"] = station;
    state.counters["ratio"] = station > 0 ? r.goodput_mbps / station : 0;
    state.counters["paced1_ratio"] = station > 0 ? paced1.mbps / station : 0;
    state.counters["paced1_host_to_air_us"] = paced1.host_to_air_us;
    state.counters["paced2_ratio"] = station > 0 ? paced2.mbps / station : 0;
    state.counters["failed_sends"] = (double)r.failed;

    state.counters["at_54_share"] = air.data_from ? (double)air.data_at_54 / air.data_from : 0;
    state.counters["mean_rate_Mbps"] = air.data_from ? air.rate_sum / air.data_from : 0;
    state.counters["retry_share"] = air.data_from ? (double)air.data_retries / air.data_from : 0;
    state.counters["air_frames_per_wall_s"] = wall > 0 ? air.frames / wall : 0;
    state.counters["datagrams_per_wall_s"] = wall > 0 ? r.sent / wall : 0;
    // Virtual seconds of the saturated run per second of wall time, and per second of this
    // thread's CPU time (steadier on a shared machine).
    state.counters["virtual_per_wall"] = wall > 0 ? simulated / wall : 0;
    state.counters["virtual_per_cpu"] = cpu > 0 ? simulated / cpu : 0;
    if (!clean) state.SkipWithError("driver checks found something");
  }
}

BENCHMARK_CAPTURE(BM_SaturatedUdp, kv3301, std::uint16_t{0x3301})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaturatedUdp, kv3302, std::uint16_t{0x3302})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaturatedUdp, kv3303, std::uint16_t{0x3303})->Iterations(1)->Unit(benchmark::kMillisecond);

// The frame copy's buffers, 64-byte aligned and apart, so that the copy's time does not depend on
// where the heap happens to put them (two vectors of 1,500 bytes took 9.6 or 14.3 ns by placement).
// The length is hidden from the compiler, which would expand a copy of known size inline (as
// rep movsq, twice the C library's time).
struct CopyBuffers {
  alignas(64) unsigned char from[2048];
  alignas(64) unsigned char to[2048];
};

// One memcpy of a 1,500-byte frame, timed here so that it stands beside the driver's figures: the
// best of several batches (the machine is shared).
double MemcpyNs() {
  static CopyBuffers b;
  std::memset(b.from, 0x5a, sizeof b.from);
  std::size_t n = 1500;
  benchmark::DoNotOptimize(n);
  benchmark::DoNotOptimize(b.from);
  benchmark::DoNotOptimize(b.to);
  constexpr int kCopies = 1 << 14;
  double best = 1e300;
  for (int batch = 0; batch < 32; ++batch) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCopies; ++i) {
      std::memcpy(b.to, b.from, n);
      benchmark::ClobberMemory();
    }
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0) * 1e9 / kCopies);
  }
  return best;
}

// The access point sends the station 1,500-byte datagrams as fast as its radio takes them, for
// `span`; returns the frames the driver indicated.
std::uint64_t Downlink(Connected& c, plat::VTime span) {
  sim::AccessPoint& ap = *c.bed->world().access_points().front();
  kvhost::HostAdapter& adapter = *c.bed->adapter();
  const std::uint64_t before = adapter.received_total();
  sim::Bytes data(kUdpPayload, 0);
  plat::Machine& m = c.bed->machine();
  const plat::VTime end = m.Now() + span;
  std::uint64_t n = 0;
  while (m.Now() < end) {
    while (ap.radio().pending() < 2) {
      for (int i = 0; i < 8; ++i) data[i] = (std::uint8_t)(n++ >> (8 * i));
      ap.SendData(c.svc->own_address(), sim::wifi::kEtherIpv4, sim::net::UdpPacket(kFarHost, c.svc->own_ip(), 9, 40000, data));
    }
    c.svc->RunUntil([&] { return ap.radio().pending() < 2; }, end - m.Now());
  }
  return adapter.received_total() - before;
}

// The driver path's rounds, each a send stretch and a receive stretch sampled on their own. The
// sampler takes the program counter about every 100 us of CPU time (as fast as a virtual
// machine's timer goes), so a round holds some 150 driver samples each way (a round's figure is
// good to about 1/sqrt(150), 8%; the median of seven to some 4%). Before them the
// adapter sends and receives until the host's frame histories are full (their memory taken once),
// so no round pays for the process's cold state.
constexpr std::uint64_t kSamplePeriodNs = 100000;
constexpr int kPathRounds = 7;
constexpr plat::VTime kUpRound = 5 * plat::kSec, kDownRound = 6 * plat::kSec;

// One direction's rounds: driver time and CPU time per frame of each.
struct PathRounds {
  std::vector<double> driver_ns, stack_ns;
  std::uint64_t driver_samples = 0, library_samples = 0, samples = 0, lost = 0;

  void Add(const e2e::DriverSampler& s, std::uint64_t frames) {
    driver_ns.push_back(frames ? s.driver_ns() / (double)frames : 0);
    stack_ns.push_back(frames ? (double)s.cpu_ns() / (double)frames : 0);
    driver_samples += s.driver_samples();
    library_samples += s.library_samples();
    samples += s.samples();
    lost += s.lost();
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Driver CPU time per frame on the send path (saturated UDP out) and on the receive path
// (saturated UDP in), from CPU samples of the program counter: the median of the rounds (a burst
// of load elsewhere on the machine spoils one round, not the figure); the whole simulation's CPU
// time per frame beside it, and one memcpy of the frame (timed after each round, the median).
void BM_DriverPath(benchmark::State& state, std::uint16_t chip) {
  for (auto _ : state) {
    Connected c;
    if (!Connect(chip, c, state)) return;
    e2e::DriverSampler sampler(KV_DRIVER_SYMBOLS, kSamplePeriodNs);
    if (!sampler.error().empty()) {
      state.SkipWithError(sampler.error().c_str());
      return;
    }
    kvhost::HostAdapter& adapter = *c.bed->adapter();
    auto drained = [&] { return c.bed->radio()->pending() == 0; };  // the chip's queue on the air
    while (adapter.sent_total() <= adapter.history() || adapter.received_total() <= adapter.history()) {
      c.svc->UdpSaturated(plat::kSec, kUdpPayload, kWindow, 0, kFarHost);
      c.svc->RunUntil(drained, 60 * plat::kSec);
      Downlink(c, plat::kSec);
    }
    PathRounds up, down;
    std::vector<double> copies;  // the memcpy's time after each round
    for (int round = 0; round < kPathRounds; ++round) {
      c.svc->RunUntil(drained, 60 * plat::kSec);
      sampler.Start();
      const kvhost::SaturatedUdpResult r = c.svc->UdpSaturated(kUpRound, kUdpPayload, kWindow, 0, kFarHost);
      sampler.Stop();
      up.Add(sampler, r.sent);
      c.svc->RunUntil(drained, 60 * plat::kSec);
      sampler.Start();
      const std::uint64_t frames = Downlink(c, kDownRound);
      sampler.Stop();
      down.Add(sampler, frames);
      copies.push_back(MemcpyNs());
    }
    c.svc->Disconnect();
    c.bed->TearDown();
    const bool clean = c.bed->findings().clean();
    const double memcpy_ns = Median(copies);
    const double send_ns = Median(up.driver_ns), recv_ns = Median(down.driver_ns);
    state.counters["send_driver_ns"] = send_ns;
    state.counters["recv_driver_ns"] = recv_ns;
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["send_per_memcpy"] = memcpy_ns > 0 ? send_ns / memcpy_ns : 0;
    state.counters["recv_per_memcpy"] = memcpy_ns > 0 ? recv_ns / memcpy_ns : 0;
    state.counters["send_stack_ns"] = Median(up.stack_ns);
    state.counters["recv_stack_ns"] = Median(down.stack_ns);
    state.counters["send_driver_samples"] = (double)up.driver_samples;
    state.counters["recv_driver_samples"] = (double)down.driver_samples;
    state.counters["library_samples"] = (double)(up.library_samples + down.library_samples);
    state.counters["samples"] = (double)(up.samples + down.samples);
    if (up.lost + down.lost != 0) state.counters["lost_samples"] = (double)(up.lost + down.lost);
    state.counters["driver_functions"] = (double)sampler.driver_functions();
    if (!clean) state.SkipWithError("driver checks found something");
  }
}

BENCHMARK_CAPTURE(BM_DriverPath, kv3301, std::uint16_t{0x3301})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DriverPath, kv3302, std::uint16_t{0x3302})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DriverPath, kv3303, std::uint16_t{0x3303})->Iterations(1)->Unit(benchmark::kMillisecond);

// The same copy as a benchmark of its own.
void BM_FrameMemcpy(benchmark::State& state) {
  static CopyBuffers b;
  std::memset(b.from, 0x5a, sizeof b.from);
  std::size_t n = 1500;
  benchmark::DoNotOptimize(n);
  for (auto _ : state) {
    std::memcpy(b.to, b.from, n);
    benchmark::DoNotOptimize(b.to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((std::int64_t)state.iterations() * 1500);
}
BENCHMARK(BM_FrameMemcpy);

}  // namespace

BENCHMARK_MAIN();
