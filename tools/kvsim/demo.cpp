// kvsim demo: a small program on the simulated machine showing the scheduler, virtual time and
// the verifier, printed as a timeline.
#include <platform/machine.h>
#include <platform/ndis_core.h>
#include <platform/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "args.h"
#include "command.h"

namespace {

using plat::kMs;
using plat::Machine;

std::FILE* g_out = stdout;

void Log(const std::string& what) {
  Machine& m = Machine::Current();
  plat::VTime t = m.Now();
  std::fprintf(g_out, "%4lld.%04lld s  %-12s IRQL %d  %s\n", static_cast<long long>(t / plat::kSec),
              static_cast<long long>(t % plat::kSec / 1000), m.CurrentContextName().c_str(), m.CurrentIrql(), what.c_str());
}

struct Demo {
  NDIS_MINIPORT_TIMER tick;
  NDIS_EVENT work_done;
  KEVENT reader_done, writer_done;
  NDIS_SPIN_LOCK lock;
  int ticks = 0;
  int adapter = 0;  // stands for the owner handle
};

void OnTick(PVOID, PVOID ctx, PVOID, PVOID) {
  auto* d = static_cast<Demo*>(ctx);
  ++d->ticks;
  Log("periodic timer tick " + std::to_string(d->ticks));
  if (d->ticks == 2) {
    NDIS_HANDLE item = NdisAllocateIoWorkItem(&d->adapter);
    Log("queue work item");
    NdisQueueIoWorkItem(
        item,
        [](PVOID c, NDIS_HANDLE self) {
          auto* dd = static_cast<Demo*>(c);
          Log("work item runs, sleeps 100 ms");
          NdisMSleep(100'000);
          Log("work item signals the event and frees itself");
          NdisSetEvent(&dd->work_done);
          NdisFreeIoWorkItem(self);
        },
        d);
  }
}

int Run(const std::vector<std::string>& args, const kvsim::Io& io) {
  static const kvsim::Usage usage{
      "demo", "[--seed N]",
      "A small program on the simulated machine: a periodic timer, a work item, two threads and a\n"
      "spin lock, printed as a timeline; then the verifier catching a wrong pool tag and a leak.",
      {{"seed", "N", "seed of the simulated machine (default 1)"}}, 0, 0, "kvsim demo --seed 7"};
  kvsim::Args a;
  if (int rc = 0; !kvsim::Parse(usage, args, io, &a, &rc)) return rc;
  auto parsed = kvsim::SeedArg(usage, a, io);
  if (!parsed) return kvsim::kExitUsage;
  const std::uint64_t seed = *parsed;
  g_out = io.out;

  Machine m({.seed = seed});
  Demo d;
  std::fprintf(io.out, "simulated machine, seed %llu\n\n     time     context      IRQL   event\n",
              static_cast<unsigned long long>(seed));
  m.RunPassive("init", [&] {
    NdisInitializeEvent(&d.work_done);
    KeInitializeEvent(&d.reader_done, NotificationEvent, FALSE);
    KeInitializeEvent(&d.writer_done, NotificationEvent, FALSE);
    NdisAllocateSpinLock(&d.lock);
    NdisMInitializeTimer(&d.tick, &d.adapter, OnTick, &d);
    NdisMSetPeriodicTimer(&d.tick, 250);
    Log("periodic timer armed: every 250 ms");

    m.Spawn("reader", [&] {
      Log("waits for the work item (time-out 2 s)");
      BOOLEAN ok = NdisWaitEvent(&d.work_done, 2000);
      Log(ok ? "work item event signalled" : "work item event timed out");
      NDIS_EVENT never;
      NdisInitializeEvent(&never);
      Log("waits for an event nobody sets (time-out 300 ms)");
      ok = NdisWaitEvent(&never, 300);
      Log(ok ? "signalled" : "timed out, as expected");
      KeSetEvent(&d.reader_done, 0, FALSE);
    });
    m.Spawn("writer", [&] {
      for (int i = 0; i < 3; ++i) {
        NdisAcquireSpinLock(&d.lock);
        Log("holds the spin lock (raised to DISPATCH)");
        NdisReleaseSpinLock(&d.lock);
        NdisMSleep(200'000);
      }
      Log("done");
      KeSetEvent(&d.writer_done, 0, FALSE);
    });

    PVOID both[2] = {&d.reader_done, &d.writer_done};
    Log("waits for reader and writer (WaitAll)");
    KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&d.tick, &cancelled);
    Log(std::string("periodic timer cancelled: ") + (cancelled ? "was queued" : "was idle") + ", " +
        std::to_string(d.ticks) + " ticks");
    plat::verifier::CheckOwnerIdle(&d.adapter, "halt");
    Log("owner idle: no timer or work item left");
  });

  std::fprintf(io.out, "\nverifier at work (findings recorded instead of stopping the run):\n");
  {
    plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
    plat::verifier::ClearFindings();
    m.RunPassive("misuser", [] {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, 'omeD');
      Log("frees a block with the wrong tag");
      ExFreePoolWithTag(p, 'gnrW');
      Log("forgets the block and unloads");
      plat::mem::CheckNoLeaks("DriverUnload");
      ExFreePoolWithTag(p, 'omeD');
    });
    for (const auto& f : plat::verifier::Findings()) std::fprintf(io.out, "  %s\n", f.message.c_str());
    plat::verifier::ClearFindings();
  }
  std::fprintf(io.out, "\nvirtual time %.3f s, %zu trace lines, trace hash %016llx\n",
              static_cast<double>(m.Now()) / plat::kSec, m.Trace().size(),
              static_cast<unsigned long long>(m.TraceHash()));
  return 0;
}

const kvsim::Registration reg{"demo", "scheduler, virtual time and verifier on a small program", Run};

}  // namespace
