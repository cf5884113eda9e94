// For binaries without the miniport's frame buffers (kyr_core_tests): the receive-buffer calls of
// the driver core's glue, recorded in Calls().
#include <string>

#include "fake_services.h"
#include "winvista/mp_wbuf.h"

using kyrfake::Calls;

wbuf_t MpWbufAlloc(PMP_ADAPTER, ULONG kind, ULONG size) {
  Calls().push_back("MpWbufAlloc:" + std::to_string(kind) + ":" + std::to_string(size));
  return nullptr;
}
void MpWbufFreeRecv(PVOID, PVOID, wbuf_t) { Calls().push_back("MpWbufFreeRecv"); }
