/*
 * Implements a miniport driver whose handlers keep what they were given in one global State and
 * pick their behaviour from one global Knobs. DriverEntry registers the handlers, Initialize then
 * builds the pools and the receive lists, and Halt gives them back. Sends, a scan request and a
 * reset can be held instead of finished in the handler; CompleteSends, CompletePendingOid and
 * CompleteReset finish them later, and IndicateFrames plays the receive side. The handlers ignore
 * the context NDIS passes them and go straight to the globals, so the code serves one adapter at a
 * time.
 */
#include "test_miniport.h"

#include <cstring>

namespace tmp {
namespace {

// Handlers read the knobs at the moment they are called, so a change takes effect at the next
// call. surprise_remove_ok and fail_general_attributes are read in Initialize alone and must be
// set before it runs.
Knobs g_knobs;
State g_state;

constexpr ULONG kTag = 0x706D5474;  // 'tTmp'
const NDIS_OID kOids[] = {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_VENDOR_DESCRIPTION, OID_DOT11_SCAN_REQUEST,
                          OID_DOT11_RESET_REQUEST};
const char kVendor[] = "Kyrmont";
// Three characters with no terminating zero; the number of entries is passed separately in
// Initialize.
const UCHAR kCountry[1][3] = {{'U', 'S', ' '}};
const DOT11_AUTH_CIPHER_PAIR kPairs[] = {{DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE},
                                         {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP}};

// Wraps the literal without copying it, so the text must outlive the result. Length counts bytes
// and leaves out the terminator: u"Name" gives 8.
NDIS_STRING Str(const char16_t* s) {
  NDIS_STRING out{};
  out.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(s));
  out.Length = (USHORT)(std::char_traits<char16_t>::length(s) * 2);
  out.MaximumLength = out.Length;
  return out;
}

// If the configuration cannot be opened, the function returns early and the fields of g_state keep
// the values they had.
void ReadRegistry(NDIS_HANDLE adapter) {
  NDIS_CONFIGURATION_OBJECT co{};
  co.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
               NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
  co.NdisHandle = adapter;
  NDIS_HANDLE config = nullptr;
  if (NdisOpenConfigurationEx(&co, &config) != NDIS_STATUS_SUCCESS) return;
  NDIS_STATUS s;
  PNDIS_CONFIGURATION_PARAMETER p;
  NDIS_STRING key = Str(u"IntValue");
  NdisReadConfiguration(&s, &p, config, &key, NdisParameterInteger);
  // The type is checked as well as the status, since the parameter read may be of another type.
  // Widening to long long before the choice keeps -1 apart from real data: a stored 0xFFFFFFFF
  // becomes 4294967295, not -1.
  g_state.int_value = (s == NDIS_STATUS_SUCCESS && p->ParameterType == NdisParameterInteger) ? (long long)p->ParameterData.IntegerData : -1LL;
  key = Str(u"HexValue");
  NdisReadConfiguration(&s, &p, config, &key, NdisParameterHexInteger);
  g_state.hex_value = (s == NDIS_STATUS_SUCCESS && p->ParameterType == NdisParameterHexInteger) ? (long long)p->ParameterData.IntegerData : -1LL;
  key = Str(u"Name");
  NdisReadConfiguration(&s, &p, config, &key, NdisParameterString);
  g_state.name_value.clear();
  // Length is in bytes, so it is halved to count characters. Each character is cut to its low
  // byte, which keeps ASCII names intact.
  if (s == NDIS_STATUS_SUCCESS && p->ParameterType == NdisParameterString)
    for (USHORT i = 0; i < p->ParameterData.StringData.Length / 2; ++i)
      g_state.name_value += (char)p->ParameterData.StringData.Buffer[i];
  PVOID addr = nullptr;
  UINT len = 0;
  NdisReadNetworkAddress(&s, &addr, &len, config);
  g_state.network_address.clear();
  // The bytes are copied here because the pointer belongs to NDIS and must not be used once the
  // configuration is closed below.
  if (s == NDIS_STATUS_SUCCESS) g_state.network_address.assign((PUCHAR)addr, (PUCHAR)addr + len);
  key = Str(u"LoadCount");
  NdisReadConfiguration(&s, &p, config, &key, NdisParameterInteger);
  // A missing or wrongly typed LoadCount counts as 0, so the first start writes 1 and the next one
  // reads 1 and writes 2.
  ULONG loads = (s == NDIS_STATUS_SUCCESS && p->ParameterType == NdisParameterInteger) ? p->ParameterData.IntegerData : 0;
  NDIS_CONFIGURATION_PARAMETER w{};
  w.ParameterType = NdisParameterInteger;
  w.ParameterData.IntegerData = loads + 1;
  NdisWriteConfiguration(&s, config, &key, &w);
  g_state.loads = loads + 1;
  NdisCloseConfiguration(config);
}

// Finding no pending request is normal here: CompletePendingOid returns at once if the scan was
// completed or cancelled first.
VOID ScanTimer(PVOID, PVOID, PVOID, PVOID) { CompletePendingOid(NDIS_STATUS_SUCCESS); }

NDIS_STATUS SetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

// The registration attributes go first, as NDIS requires, because they carry the adapter context.
// The 802.11 attributes follow, then the pools, receive lists and timer, and the general
// attributes come last.
NDIS_STATUS Initialize(NDIS_HANDLE adapter, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
  g_state.adapter = adapter;
  ReadRegistry(adapter);

  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
  a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  a.RegistrationAttributes.MiniportAdapterContext = &g_state;
  a.RegistrationAttributes.AttributeFlags =
      NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | (g_knobs.surprise_remove_ok ? NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK : 0);
  a.RegistrationAttributes.CheckForHangTimeInSeconds = 6;
  a.RegistrationAttributes.InterfaceType = NdisInterfaceInternal;
  NdisMSetMiniportAttributes(adapter, &a);

  static DOT11_PHY_ATTRIBUTES phy;
  // The structure is static and still holds the values of an earlier initialisation, so it is
  // cleared each time before being filled.
  std::memset(&phy, 0, sizeof phy);
  phy.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PHY_ATTRIBUTES_REVISION_1, sizeof(DOT11_PHY_ATTRIBUTES)};
  phy.PhyType = dot11_phy_type_erp;
  phy.uMPDUMaxLength = 2346;
  static DOT11_EXTSTA_ATTRIBUTES ext;
  std::memset(&ext, 0, sizeof ext);
  ext.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1, sizeof(DOT11_EXTSTA_ATTRIBUTES)};
  ext.uScanSSIDListSize = 4;
  ext.uNumSupportedCountryOrRegionStrings = 1;
  ext.pSupportedCountryOrRegionStrings = (PDOT11_COUNTRY_OR_REGION_STRING)kCountry;
  // Must match the number of entries in kPairs; change the two together.
  ext.uInfraNumSupportedUcastAlgoPairs = 2;
  ext.pInfraSupportedUcastAlgoPairs = const_cast<PDOT11_AUTH_CIPHER_PAIR>(kPairs);
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES n{};
  n.Native_802_11_Attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, 1,
                                       sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES)};
  n.Native_802_11_Attributes.OpModeCapability = DOT11_OPERATION_MODE_EXTENSIBLE_STATION | DOT11_OPERATION_MODE_NETWORK_MONITOR;
  n.Native_802_11_Attributes.NumSupportedPhys = 1;
  n.Native_802_11_Attributes.SupportedPhyAttributes = &phy;
  n.Native_802_11_Attributes.ExtSTAAttributes = &ext;
  NdisMSetMiniportAttributes(adapter, &n);

  NET_BUFFER_LIST_POOL_PARAMETERS lp{};
  lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(lp)};
  lp.PoolTag = kTag;
  g_state.nbl_pool = NdisAllocateNetBufferListPool(adapter, &lp);
  NET_BUFFER_POOL_PARAMETERS bp{};
  bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(bp)};
  bp.PoolTag = kTag;
  g_state.nb_pool = NdisAllocateNetBufferPool(adapter, &bp);
  if (g_state.nbl_pool == nullptr || g_state.nb_pool == nullptr) return NDIS_STATUS_RESOURCES;
  for (int i = 0; i < State::kRx; ++i) {
    // The MDL describes rx_data inside g_state itself, so that State has to stay at the same
    // address while the lists exist.
    g_state.rx_mdl[i] = IoAllocateMdl(g_state.rx_data[i], sizeof g_state.rx_data[i], FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(g_state.rx_mdl[i]);
    g_state.rx[i] = NdisAllocateNetBufferList(g_state.nbl_pool, 0, 0);
    // The frame starts at offset 0 and is 24 bytes long, although the buffer behind it has 64.
    g_state.rx[i]->FirstNetBuffer = NdisAllocateNetBuffer(g_state.nb_pool, g_state.rx_mdl[i], 0, 24);
    // The slot number travels with the list, which is how Return and IndicateFrames find the
    // rx_out flag to clear.
    g_state.rx[i]->MiniportReserved[0] = (PVOID)(ULONG_PTR)i;
    g_state.rx_ctx[i].Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_RECV_CONTEXT_REVISION_1,
                                sizeof(DOT11_EXTSTA_RECV_CONTEXT)};
    g_state.rx_ctx[i].usNumberOfMPDUsReceived = 1;
    g_state.rx_ctx[i].lRSSI = -40;
    NET_BUFFER_LIST_INFO(g_state.rx[i], MediaSpecificInformation) = &g_state.rx_ctx[i];
    // Each slot gets its own fill, so a receiver can tell the frames apart: slot 2 carries 24
    // bytes of 0x12.
    std::memset(g_state.rx_data[i], 0x10 + i, 24);
  }
  NdisMInitializeTimer(&g_state.scan_timer, adapter, ScanTimer, &g_state);

  // By now the registration and 802.11 attributes have been set, so this knob gives an
  // initialisation that stops just short of the general ones.
  if (g_knobs.fail_general_attributes) return NDIS_STATUS_FAILURE;
  static NDIS_PNP_CAPABILITIES pnp{};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES g{};
  auto& ga = g.GeneralAttributes;
  ga.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1, sizeof(ga)};
  ga.MediaType = NdisMediumNative802_11;
  ga.PhysicalMediumType = NdisPhysicalMediumNative802_11;
  ga.MtuSize = 2318;
  ga.MaxXmitLinkSpeed = ga.MaxRcvLinkSpeed = 54000000;
  ga.XmitLinkSpeed = ga.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
  ga.MediaConnectState = MediaConnectStateConnected;
  ga.MediaDuplexState = MediaDuplexStateFull;
  ga.LookaheadSize = 220;
  ga.PowerManagementCapabilities = &pnp;
  ga.MacOptions = 0x4D;
  ga.SupportedPacketFilters = 0xF;
  ga.MaxMulticastListSize = 32;
  ga.MacAddressLength = 6;
  ga.IfType = IF_TYPE_IEEE80211;
  ga.IfConnectorPresent = TRUE;
  ga.DataBackFillSize = 12;
  ga.SupportedOidList = const_cast<PNDIS_OID>(kOids);
  // The length is in bytes, not entries: four OIDs of 4 bytes make 16.
  ga.SupportedOidListLength = sizeof kOids;
  NdisMSetMiniportAttributes(adapter, &g);
  return NDIS_STATUS_SUCCESS;
}

// Undoes the allocations from the inside out: net buffer, list, MDL, then the pools they came
// from. The pointers tested here are cleared afterwards, so a second call does nothing. rx_out is
// not consulted, so indicated lists must be back before this runs.
void FreeResources() {
  for (int i = 0; i < State::kRx; ++i) {
    if (g_state.rx[i] == nullptr) continue;
    NdisFreeNetBuffer(g_state.rx[i]->FirstNetBuffer);
    // Unhooked before the list is freed, so that the list does not go back to its pool pointing at
    // a net buffer already released.
    g_state.rx[i]->FirstNetBuffer = nullptr;
    NdisFreeNetBufferList(g_state.rx[i]);
    IoFreeMdl(g_state.rx_mdl[i]);
    g_state.rx[i] = nullptr;
  }
  if (g_state.nbl_pool) NdisFreeNetBufferListPool(g_state.nbl_pool);
  if (g_state.nb_pool) NdisFreeNetBufferPool(g_state.nb_pool);
  g_state.nbl_pool = g_state.nb_pool = nullptr;
}

VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {
  BOOLEAN cancelled;
  // The timer is stopped before the resources go, and whether it was still queued makes no
  // difference here.
  NdisMCancelTimer(&g_state.scan_timer, &cancelled);
  FreeResources();
}

VOID Unload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(g_state.driver); }
NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }

// A failing restart_status is returned before anything is indicated. Otherwise the radio is
// reported as on, in hardware and software, for all PHYs. The status buffer is on the stack, so a
// receiver may use it only during the indication.
NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) {
  if (g_knobs.restart_status != NDIS_STATUS_SUCCESS) return g_knobs.restart_status;
  DOT11_PHY_STATE_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PHY_STATE_PARAMETERS_REVISION_1, sizeof p};
  p.uPhyId = DOT11_PHY_ID_ANY;
  p.bHardwarePhyState = TRUE;
  p.bSoftwarePhyState = TRUE;
  NDIS_STATUS_INDICATION s{};
  s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  s.SourceHandle = g_state.adapter;
  s.StatusCode = NDIS_STATUS_DOT11_PHY_STATE_CHANGED;
  s.StatusBuffer = &p;
  s.StatusBufferSize = sizeof p;
  NdisMIndicateStatusEx(g_state.adapter, &s);
  return NDIS_STATUS_SUCCESS;
}

// Answers queries, sets and methods from g_state and g_knobs. A buffer of the wrong size gets
// BytesNeeded and NDIS_STATUS_INVALID_LENGTH with nothing copied, except for the BSS list, which
// is cut to fit.
NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST r) {
  // The three references are views of one union; use the one that matches RequestType.
  auto& q = r->DATA.QUERY_INFORMATION;
  auto& s = r->DATA.SET_INFORMATION;
  auto& m = r->DATA.METHOD_INFORMATION;
  switch (r->RequestType) {
    case NdisRequestQueryInformation:
      if (q.Oid == OID_GEN_VENDOR_DESCRIPTION) {
        // sizeof counts the terminating zero, so the seven letters need 8 bytes.
        if (q.InformationBufferLength < sizeof kVendor) {
          q.BytesNeeded = sizeof kVendor;
          return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(q.InformationBuffer, kVendor, sizeof kVendor);
        q.BytesWritten = sizeof kVendor;
        return NDIS_STATUS_SUCCESS;
      }
      if (q.Oid == OID_GEN_CURRENT_PACKET_FILTER) {
        if (q.InformationBufferLength < 4) {
          q.BytesNeeded = 4;
          return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(q.InformationBuffer, &g_state.packet_filter, 4);
        q.BytesWritten = 4;
        return NDIS_STATUS_SUCCESS;
      }
      return NDIS_STATUS_INVALID_OID;
    case NdisRequestSetInformation:
      if (s.Oid == OID_GEN_CURRENT_PACKET_FILTER) {
        // A set must be exactly 4 bytes long, whereas the query above also accepts a larger
        // buffer.
        if (s.InformationBufferLength != 4) {
          s.BytesNeeded = 4;
          return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(&g_state.packet_filter, s.InformationBuffer, 4);
        s.BytesRead = 4;
        return NDIS_STATUS_SUCCESS;
      }
      if (s.Oid == OID_DOT11_SCAN_REQUEST) {
        // The fixed part before ucBuffer is enough to be accepted, while the size reported back is
        // that of the whole structure.
        if (s.InformationBufferLength < offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer)) {
          s.BytesNeeded = sizeof(DOT11_SCAN_REQUEST_V2);
          return NDIS_STATUS_INVALID_LENGTH;
        }
        s.BytesRead = s.InformationBufferLength;
        if (!g_knobs.pend_scan) return NDIS_STATUS_SUCCESS;
        // Stored before the timer is armed, so that ScanTimer finds it. One slot is enough because
        // NDIS gives a miniport one OID request at a time.
        g_state.pending_oid = r;
        if (g_knobs.scan_timer) NdisMSetTimer(&g_state.scan_timer, 10);
        return NDIS_STATUS_PENDING;
      }
      return NDIS_STATUS_INVALID_OID;
    case NdisRequestMethod:
      if (m.Oid == OID_DOT11_RESET_REQUEST) {
        // A method request uses one buffer for input and output, so both lengths are checked, and
        // the larger of the two sizes is reported when either is short.
        if (m.InputBufferLength < sizeof(DOT11_RESET_REQUEST) || m.OutputBufferLength < sizeof(DOT11_STATUS_INDICATION)) {
          m.BytesNeeded = (UINT)std::max(sizeof(DOT11_RESET_REQUEST), sizeof(DOT11_STATUS_INDICATION));
          return NDIS_STATUS_INVALID_LENGTH;
        }
        m.BytesRead = sizeof(DOT11_RESET_REQUEST);
        DOT11_STATUS_INDICATION out{DOT11_STATUS_RESET_CONFIRM, NDIS_STATUS_SUCCESS};
        // The confirmation overwrites the request in the shared buffer; the request's own fields
        // are not read.
        std::memcpy(m.InformationBuffer, &out, sizeof out);
        m.BytesWritten = sizeof out;
        return NDIS_STATUS_SUCCESS;
      }
      if (m.Oid == OID_DOT11_ENUM_BSS_LIST) {
        const std::vector<UCHAR>& list = g_knobs.bss_list;
        // A 12-byte list and an 8-byte buffer give 8 bytes copied and BytesWritten 8. Cutting the
        // list does not change the status, which comes from the knob alone.
        const ULONG n = std::min<ULONG>((ULONG)list.size(), m.OutputBufferLength);
        std::memcpy(m.InformationBuffer, list.data(), n);
        m.BytesWritten = n;
        return g_knobs.bss_list_status;
      }
      return NDIS_STATUS_INVALID_OID;
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

// An id that does not match the held request is ignored. The timer is cancelled first; if it fires
// anyway, whichever side reaches the pending slot second finds it empty.
VOID CancelOid(NDIS_HANDLE, PVOID id) {
  if (g_state.pending_oid != nullptr && g_state.pending_oid->RequestId == id) {
    BOOLEAN cancelled;
    NdisMCancelTimer(&g_state.scan_timer, &cancelled);
    CompletePendingOid(NDIS_STATUS_REQUEST_ABORTED);
  }
}

VOID Send(NDIS_HANDLE, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER, ULONG flags) {
  if (g_knobs.complete_sends_at_once) {
    for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) n->Status = NDIS_STATUS_SUCCESS;
    // The caller's dispatch-level flag is translated to its completion counterpart, so NDIS knows
    // the IRQL of this call.
    NdisMSendNetBufferListsComplete(g_state.adapter, chain,
                                    (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    return;
  }
  while (chain != nullptr) {
    // The next pointer is saved before the list is cut from its chain. Holding lists singly lets
    // CancelSend take one out without disturbing its neighbours.
    PNET_BUFFER_LIST next = chain->Next;
    chain->Next = nullptr;
    g_state.pending_sends.push_back(chain);
    chain = next;
  }
}

VOID CancelSend(NDIS_HANDLE, PVOID id) {
  for (auto it = g_state.pending_sends.begin(); it != g_state.pending_sends.end();) {
    if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(*it) == id) {
      PNET_BUFFER_LIST n = *it;
      // Taken out of the vector before completion, because completing it gives the list back to
      // its owner. Next was already cleared in Send, so exactly one list is completed.
      it = g_state.pending_sends.erase(it);
      n->Status = NDIS_STATUS_REQUEST_ABORTED;
      NdisMSendNetBufferListsComplete(g_state.adapter, n, 0);
    } else {
      ++it;
    }
  }
}

// Counts lists, not calls: a chain of three adds 3 to returns. The reserved field still holds the
// slot number set in Initialize.
VOID Return(NDIS_HANDLE, PNET_BUFFER_LIST chain, ULONG) {
  for (; chain != nullptr; chain = chain->Next) {
    g_state.rx_out[(int)(ULONG_PTR)chain->MiniportReserved[0]] = false;
    ++g_state.returns;
  }
}

BOOLEAN CheckForHang(NDIS_HANDLE) { return FALSE; }

NDIS_STATUS Reset(NDIS_HANDLE, PBOOLEAN addressing) {
  *addressing = FALSE;
  // Counted before the knobs are looked at, so resets that are refused below are included.
  ++g_state.resets;
  if (!g_knobs.pend_reset) return NDIS_STATUS_SUCCESS;
  // One reset may be outstanding; a second is refused until CompleteReset clears the flag.
  if (g_state.reset_pending) return NDIS_STATUS_RESET_IN_PROGRESS;
  g_state.reset_pending = true;
  return NDIS_STATUS_PENDING;
}

VOID PnP(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT e) {
  if (e->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) ++g_state.pnp_surprise;
}

VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

}  // namespace

Knobs& knobs() { return g_knobs; }
State& state() { return g_state; }

// Rebuilds g_state in place, so references from state() stay usable, but releases no NDIS object.
// Call it with the driver halted and unloaded: Unload needs the driver handle that this clears.
void ResetAll() {
  g_knobs = Knobs{};
  g_state.~State();
  new (&g_state) State();
}

// Registration stores the driver handle in g_state, where Unload later picks it up.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
              NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 0;
  c.MajorDriverVersion = 1;
  c.MinorDriverVersion = 9;
  c.SetOptionsHandler = SetOptions;
  c.InitializeHandlerEx = Initialize;
  c.HaltHandlerEx = Halt;
  c.UnloadHandler = Unload;
  c.PauseHandler = Pause;
  c.RestartHandler = Restart;
  c.OidRequestHandler = Oid;
  c.SendNetBufferListsHandler = Send;
  c.ReturnNetBufferListsHandler = Return;
  c.CancelSendHandler = CancelSend;
  c.CheckForHangHandlerEx = CheckForHang;
  c.ResetHandlerEx = Reset;
  c.DevicePnPEventNotifyHandler = PnP;
  c.ShutdownHandlerEx = Shutdown;
  c.CancelOidRequestHandler = CancelOid;
  return NdisMRegisterMiniportDriver(driver_object, registry_path, nullptr, &c, &g_state.driver);
}

// Links the held lists again in the order they arrived and completes them in one call, all with
// the same status. With A, B and C held, A points to B, B to C, and C ends the chain.
void CompleteSends(NDIS_STATUS status) {
  if (g_state.pending_sends.empty()) return;
  for (std::size_t i = 0; i < g_state.pending_sends.size(); ++i) {
    g_state.pending_sends[i]->Status = status;
    g_state.pending_sends[i]->Next = i + 1 < g_state.pending_sends.size() ? g_state.pending_sends[i + 1] : nullptr;
  }
  PNET_BUFFER_LIST head = g_state.pending_sends[0];
  // Emptied before the completion call, so a send that arrives as a result of it is kept rather
  // than wiped.
  g_state.pending_sends.clear();
  NdisMSendNetBufferListsComplete(g_state.adapter, head, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
}

// Takes free slots from the lowest up and returns how many it used, which may be fewer than asked:
// a count of 6 with all four free gives 4. A count of zero or less gives 0 and no indication.
// Initialize must have built the lists.
int IndicateFrames(int count, bool resources, UCHAR priority) {
  PNET_BUFFER_LIST head = nullptr;
  PNET_BUFFER_LIST* tail = &head;
  int n = 0;
  for (int i = 0; i < State::kRx && n < count; ++i) {
    if (g_state.rx_out[i]) continue;
    g_state.rx_out[i] = true;
    PNET_BUFFER_LIST l = g_state.rx[i];
    l->Next = nullptr;
    l->Status = NDIS_STATUS_SUCCESS;
    NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
    // The priority has three bits, so larger values wrap: 9 is sent as 1.
    q.WLanTagHeader.WMMInfo = priority & 7;
    NET_BUFFER_LIST_INFO(l, Ieee8021QNetBufferListInfo) = q.Value;
    *tail = l;
    tail = &l->Next;
    ++n;
  }
  if (n == 0) return 0;
  NdisMIndicateReceiveNetBufferLists(g_state.adapter, head, 0, (ULONG)n,
                                     NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | (resources ? NDIS_RECEIVE_FLAGS_RESOURCES : 0));
  // With the resources flag, NDIS does not call Return and the lists belong to the miniport again
  // once the indication returns. They are freed here and do not add to returns; without the flag
  // they stay out until Return.
  if (resources)
    for (PNET_BUFFER_LIST l = head; l != nullptr; l = l->Next) g_state.rx_out[(int)(ULONG_PTR)l->MiniportReserved[0]] = false;
  return n;
}

void CompletePendingOid(NDIS_STATUS status) {
  PNDIS_OID_REQUEST r = g_state.pending_oid;
  if (r == nullptr) return;
  // Cleared before completing, so a request that follows straight from the completion can use the
  // slot without being erased.
  g_state.pending_oid = nullptr;
  NdisMOidRequestComplete(g_state.adapter, r, status);
}

void CompleteReset(NDIS_STATUS status) {
  // Cleared first, so that a reset asked for once this one completes is not refused as still in
  // progress.
  g_state.reset_pending = false;
  NdisMResetComplete(g_state.adapter, status, FALSE);
}

// Counts the slots not lent out, by their flags alone, so it also gives 4 before Initialize has
// built any list.
int FreeRx() {
  int n = 0;
  for (bool out : g_state.rx_out) n += out ? 0 : 1;
  return n;
}

}  // namespace tmp
