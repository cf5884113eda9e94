// Fuzz target over the NIC-specific extension tunnel: byte 0 chooses the request (even: the method
// OID_DOT11_NIC_SPECIFIC_EXTENSION, odd: the private query 0xFF220000), byte 1 the share of the
// buffer that is the method's input; the rest is the information buffer, allocated at exactly its
// length. The miniport runs over its fakes on one simulated machine for all inputs; an answer may
// never report more bytes written than the buffer holds (AddressSanitizer watches the buffer), and
// a request it pends completes by its own work (only a channel or frequency set waits on a layer
// the fakes leave out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fakes/fake_pm.h"
#include "harness.h"
#include "winvista/mp_main.h"
#include "winvista/mp_radio.h"

namespace {

struct Env {
  plat::Machine machine{{.keep_trace = false}};  // kept for all inputs: its trace lines would pile up
  DRIVER_OBJECT object{};
  UNICODE_STRING path{};
  plat::ndis::Profile profile;
  spine::Upper upper;
  std::unique_ptr<plat::ndis::Adapter> adapter;
  Env() {
    fake::Reset();
    fake::ResetPm();
    machine.RunPassive("load", [&] {
      if (DriverEntry(&object, &path) != STATUS_SUCCESS) std::abort();
    });
    plat::ndis::Driver* d = plat::ndis::FindDriver(&object);
    if (d == nullptr) std::abort();
    adapter = std::make_unique<plat::ndis::Adapter>(*d, profile, upper, "fuzz0");
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    machine.RunPassive("initialize", [&] { st = adapter->Initialize(); });
    if (st != NDIS_STATUS_SUCCESS) std::abort();
    fake::P().wakeSupported = true;
  }
};

ULONG Word(const std::uint8_t* p, std::size_t offset) {
  ULONG v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  Env& e = TheEnv();
  const bool query = data[0] & 1;
  const ULONG length = (ULONG)(size - 2);
  const ULONG input = (ULONG)((std::uint64_t)length * data[1] / 255);
  std::unique_ptr<UCHAR[]> buffer(length ? new UCHAR[length] : nullptr);
  if (length) std::memcpy(buffer.get(), data + 2, length);
  NDIS_OID_REQUEST req{};
  req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  req.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
  ULONG written = 0;
  if (query) {
    req.RequestType = NdisRequestQueryInformation;
    req.DATA.QUERY_INFORMATION.Oid = 0xFF220000u;
    req.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
    req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  } else {
    req.RequestType = NdisRequestMethod;
    req.DATA.METHOD_INFORMATION.Oid = OID_DOT11_NIC_SPECIFIC_EXTENSION;
    req.DATA.METHOD_INFORMATION.InformationBuffer = buffer.get();
    req.DATA.METHOD_INFORMATION.InputBufferLength = input;
    req.DATA.METHOD_INFORMATION.OutputBufferLength = length;
  }
  // The one request whose completion is not the miniport's own: a long-form set of the channel or
  // the frequency ends when the 802.11 layer's channel change is done, which the fakes never start.
  // (Read from the input: the miniport moves the buffer as it unwraps it.)
  const bool tuning = !query && input >= 32 && Word(data + 2, 0) == 1 &&
                      (Word(data + 2, 4) == OID_DOT11_CURRENT_CHANNEL || Word(data + 2, 4) == OID_DOT11_CURRENT_FREQUENCY);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  e.machine.RunPassive("oid", [&] { status = e.adapter->Oid(&req); });
  // A request the miniport pends completes before its record and buffer go (else the adapter
  // would hold it, and queue every later request behind it), by the miniport's own work on the
  // machine; a channel or frequency set the target ends as the 802.11 layer would. Any other
  // request still pending is a request that never completes.
  if (status == NDIS_STATUS_PENDING) {
    if (!e.machine.RunUntil([&] { return !e.upper.oidCompletions.empty(); }, 10 * plat::kSec)) {
      if (!tuning) {
        std::fprintf(stderr, "tunnel: a request pended and did not complete in 10 s\n");
        std::abort();
      }
      e.machine.RunPassive("channel change done", [&] {
        MpCompletePendingOid(static_cast<PMP_ADAPTER>(e.adapter->context()), NDIS_STATUS_SUCCESS);
      });
    }
    if (e.upper.oidCompletions.empty()) std::abort();
  }
  written = query ? req.DATA.QUERY_INFORMATION.BytesWritten : req.DATA.METHOD_INFORMATION.BytesWritten;
  if (written > length) std::abort();
  // What the inputs leave is not kept over them.
  fake::S().calls.clear();
  e.upper.oidCompletions.clear();
  e.upper.statuses.clear();
  e.upper.statusBuffers.clear();
  return 0;
}
