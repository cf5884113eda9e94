/*
 * Builds NDIS status indications and sends them up through the adapter's NDIS handle.
 * MpIndicateStatus wraps a caller's buffer in a zeroed record, MpIndicateStatusRaw passes on a
 * record already filled in, and MpIndicatePhyState reads both radio states from the core and
 * reports them through MpIndicateStatus.
 */
#include "winvista/mp_indicate.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"

void MpIndicateStatus(PMP_ADAPTER adapter, NDIS_STATUS code, PVOID requestId, PVOID buffer, ULONG size) {
  NDIS_STATUS_INDICATION ind;
  std::memset(&ind, 0, sizeof(ind));
  ind.Header.Type = 0x98;
  ind.Header.Revision = 1;
  ind.Header.Size = 112;
  ind.SourceHandle = adapter->AdapterHandle;
  ind.PortNumber = 0;
  ind.StatusCode = code;
  ind.Flags = 0;
  ind.DestinationHandle = nullptr;
  ind.RequestId = requestId;
  // The buffer is lent for the length of the call, so a stack buffer will do.
  ind.StatusBuffer = buffer;
  ind.StatusBufferSize = size;
  NdisMIndicateStatusEx(adapter->AdapterHandle, &ind);
}

void MpIndicateStatusRaw(PMP_ADAPTER adapter, PNDIS_STATUS_INDICATION indication) {
  NdisMIndicateStatusEx(adapter->AdapterHandle, indication);
}

void MpIndicatePhyState(PMP_ADAPTER adapter) {
  DOT11_PHY_STATE_PARAMETERS params;
  std::memset(&params, 0, sizeof(params));
  params.Header.Type = 0x80;
  params.Header.Revision = 1;
  params.Header.Size = 12;
  params.uPhyId = 0xFFFFFFFFu;
  params.bHardwarePhyState = (BOOLEAN)kyr_hw_get_hw_radio(adapter->Core);
  params.bSoftwarePhyState = (BOOLEAN)kyr_hw_get_sw_radio(adapter->Core);
  MpIndicateStatus(adapter, MP_STATUS_DOT11_PHY_STATE_CHANGED, nullptr, &params, 12);
}
