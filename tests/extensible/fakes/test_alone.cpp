// Services the miniport's fakes provide where the miniport is linked; here for the station alone.
#include <cstring>

#include "fakes/test_layer.h"
#include "winvista/mp_indicate.h"

void kyr_debug_print(const char*, ...) {}

void Hw11LeaveIbss(ieee80211_vap*) { stafake::L().calls.push_back("Hw11LeaveIbss"); }

void MpIndicateStatusRaw(PMP_ADAPTER, PNDIS_STATUS_INDICATION indication) {
  stafake::Indication i;
  i.code = indication->StatusCode;
  i.request_id = indication->RequestId;
  i.source = indication->SourceHandle;
  i.port = indication->PortNumber;
  i.header = indication->Header;
  const auto* p = static_cast<const UCHAR*>(indication->StatusBuffer);
  i.null_buffer = p == nullptr;
  if (p != nullptr) i.bytes.assign(p, p + indication->StatusBufferSize);
  stafake::L().indications.push_back(std::move(i));
}
