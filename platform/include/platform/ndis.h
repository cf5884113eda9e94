// NDIS 6.0 miniport services: records, constants and calls the miniport uses beyond the core
// (drivers, adapters, attributes, OID requests, status indications, NET_BUFFER_LISTs, NET_BUFFERs,
// MDLs, configuration, error log, device properties, bus data and port I/O).
//
// Every call checks the IRQL it is documented for through the verifier; misuse stops the run.
#pragma once

#include <platform/ke.h>
#include <platform/ndis_core.h>
#include <platform/nt.h>

// ---------------------------------------------------------------------------------------------
// Status codes the core does not define

#ifndef NDIS_STATUS_BAD_VERSION
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#endif
#ifndef NDIS_STATUS_BAD_CHARACTERISTICS
// The guard keeps a definition from the core header in force, so this value applies only when the
// core did not supply one. The leading 0xC sets both severity bits, which marks the code as an
// error.
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#endif
#ifndef NDIS_STATUS_ADAPTER_NOT_FOUND
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#endif
#ifndef NDIS_STATUS_INVALID_PARAMETER
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)0xC000000DL)
#endif
#ifndef NDIS_STATUS_UNSUPPORTED_MEDIA
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)
#endif
#ifndef NDIS_STATUS_MEDIA_CONNECT
// The leading 0x4 gives this code informational severity, so tests that look for the error bits do
// not treat it as a failure. It is meant for status indications and not as the result of a call.
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#endif
#ifndef NDIS_STATUS_MEDIA_DISCONNECT
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#endif

// ---------------------------------------------------------------------------------------------
// Base NDIS types

typedef ULONG NDIS_OID, *PNDIS_OID;
typedef ULONG NDIS_PORT_NUMBER, *PNDIS_PORT_NUMBER;
// A counted string: Length and MaximumLength are in bytes, not characters, and the buffer need not
// end in a terminator. A three-character keyword therefore has Length 6.
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef ULONG NDIS_ERROR_CODE, *PNDIS_ERROR_CODE;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;
typedef USHORT NET_IFTYPE;
typedef ULONG NET_IFINDEX;

// Versioned prefix that lets the receiver of a structure tell which record it has and how much of
// it is filled in. The caller sets all three fields before handing the structure over; it takes 4
// bytes, so a pointer that follows it directly starts at offset 8.
typedef struct _NDIS_OBJECT_HEADER {
  UCHAR Type;
  UCHAR Revision;
  // Byte size of the whole structure for the stated revision, not of this header. Being a USHORT,
  // it is why the size macros below cast their results.
  USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS 0x81
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x85
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS 0x92
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0x97
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS 0x9C
#define NDIS_OBJECT_TYPE_PORT_STATE 0x9D
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9F
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES 0xA0
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES 0xA1
#define NDIS_OBJECT_TYPE_RESTART_GENERAL_ATTRIBUTES 0xA2
#define NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES 0xA4
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9
#define NDIS_OBJECT_REVISION_1 1

// The fixed LONG base keeps the enum at 4 bytes wherever it is embedded, which the layout
// assertions at the end of the header depend on. The same holds for the other enums here that are
// used as structure fields.
typedef enum _NDIS_MEDIUM : LONG {
  NdisMedium802_3 = 0,
  NdisMediumNative802_11 = 16,
} NDIS_MEDIUM, *PNDIS_MEDIUM;

typedef enum _NDIS_PHYSICAL_MEDIUM : LONG {
  NdisPhysicalMediumUnspecified = 0,
  NdisPhysicalMediumWirelessLan = 1,
  NdisPhysicalMediumNative802_11 = 9,
} NDIS_PHYSICAL_MEDIUM, *PNDIS_PHYSICAL_MEDIUM;

typedef enum _NDIS_HARDWARE_STATUS : LONG {
  NdisHardwareStatusReady = 0,
  NdisHardwareStatusInitializing = 1,
  NdisHardwareStatusReset = 2,
  NdisHardwareStatusClosing = 3,
  NdisHardwareStatusNotReady = 4,
} NDIS_HARDWARE_STATUS, *PNDIS_HARDWARE_STATUS;

// This encoding differs from NDIS_MEDIA_CONNECT_STATE below, so the two must be converted by name
// and not by a cast. Cast directly, Connected (0) would turn into Unknown and Disconnected (1)
// would turn into Connected.
typedef enum _NDIS_MEDIA_STATE : LONG { NdisMediaStateConnected = 0, NdisMediaStateDisconnected = 1 } NDIS_MEDIA_STATE;

typedef enum _NDIS_MEDIA_CONNECT_STATE : LONG {
  MediaConnectStateUnknown = 0,
  MediaConnectStateConnected = 1,
  MediaConnectStateDisconnected = 2,
} NDIS_MEDIA_CONNECT_STATE, NET_IF_MEDIA_CONNECT_STATE;

typedef enum _NDIS_MEDIA_DUPLEX_STATE : LONG {
  MediaDuplexStateUnknown = 0,
  MediaDuplexStateHalf = 1,
  MediaDuplexStateFull = 2,
} NDIS_MEDIA_DUPLEX_STATE, NET_IF_MEDIA_DUPLEX_STATE;

// The first four values behave like two bits, send-only 1 plus receive-only 2 giving 3. Unknown is
// 4 and is a separate state, so the value as a whole must not be tested as a bit mask.
typedef enum _NDIS_SUPPORTED_PAUSE_FUNCTIONS : LONG {
  NdisPauseFunctionsUnsupported = 0,
  NdisPauseFunctionsSendOnly = 1,
  NdisPauseFunctionsReceiveOnly = 2,
  NdisPauseFunctionsSendAndReceive = 3,
  NdisPauseFunctionsUnknown = 4,
} NDIS_SUPPORTED_PAUSE_FUNCTIONS;

// Numbering starts at 1, so a zero-filled attributes structure does not hold a valid access type.
// The connection type below has the same property, while direction 0 already means send and
// receive.
typedef enum _NET_IF_ACCESS_TYPE : LONG {
  NET_IF_ACCESS_LOOPBACK = 1,
  NET_IF_ACCESS_BROADCAST = 2,
  NET_IF_ACCESS_POINT_TO_POINT = 3,
  NET_IF_ACCESS_POINT_TO_MULTI_POINT = 4,
} NET_IF_ACCESS_TYPE;

typedef enum _NET_IF_DIRECTION_TYPE : LONG {
  NET_IF_DIRECTION_SENDRECEIVE = 0,
  NET_IF_DIRECTION_SENDONLY = 1,
  NET_IF_DIRECTION_RECEIVEONLY = 2,
} NET_IF_DIRECTION_TYPE;

typedef enum _NET_IF_CONNECTION_TYPE : LONG {
  NET_IF_CONNECTION_DEDICATED = 1,
  NET_IF_CONNECTION_PASSIVE = 2,
  NET_IF_CONNECTION_DEMAND = 3,
} NET_IF_CONNECTION_TYPE;

typedef enum _NDIS_INTERFACE_TYPE : LONG {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfacePci = 5,
  NdisInterfacePNPBus = 15,
} NDIS_INTERFACE_TYPE;

// Values are one higher than the D-state number: D0 is 1 and D3 is 4. Zero is kept for
// unspecified, so a zeroed field does not read as full power. Larger values mean deeper sleep,
// which makes ordered comparisons meaningful once zero is ruled out.
typedef enum _NDIS_DEVICE_POWER_STATE : LONG {
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0 = 1,
  NdisDeviceStateD1 = 2,
  NdisDeviceStateD2 = 3,
  NdisDeviceStateD3 = 4,
} NDIS_DEVICE_POWER_STATE, *PNDIS_DEVICE_POWER_STATE;

#define IF_TYPE_IEEE80211 71
// Capacity of the address arrays, not the length of an address. An IEEE 802 address fills 6 of the
// 32 bytes, and a separate length field tells readers where to stop.
#define IF_MAX_PHYS_ADDRESS_LENGTH 32
#define NDIS_MAX_PHYS_ADDRESS_LENGTH IF_MAX_PHYS_ADDRESS_LENGTH
#define NDIS_DEFAULT_PORT_NUMBER ((NDIS_PORT_NUMBER)0)
#define NDIS_MAXIMUM_PORTS 0x1000000

// MAC options, packet filters, statistics flags
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001u
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002u
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004u
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008u
#define NDIS_MAC_OPTION_FULL_DUPLEX 0x00000010u
#define NDIS_MAC_OPTION_EOTX_INDICATION 0x00000020u
#define NDIS_MAC_OPTION_8021P_PRIORITY 0x00000040u
#define NDIS_MAC_OPTION_SUPPORTS_MAC_ADDRESS_OVERWRITE 0x00000080u
#define NDIS_MAC_OPTION_RECEIVE_AT_DPC 0x00000100u
#define NDIS_MAC_OPTION_8021Q_VLAN 0x00000200u
#define NDIS_MAC_OPTION_RESERVED 0x80000000u

// Packet filter values are single bits that are combined with OR. A filter of 0x0B, for example,
// asks for directed, multicast and broadcast frames.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001u
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002u
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004u
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008u
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010u
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020u
#define NDIS_PACKET_TYPE_SMT 0x00000040u
#define NDIS_PACKET_TYPE_ALL_LOCAL 0x00000080u
#define NDIS_PACKET_TYPE_GROUP 0x00001000u
#define NDIS_PACKET_TYPE_ALL_FUNCTIONAL 0x00002000u
#define NDIS_PACKET_TYPE_FUNCTIONAL 0x00004000u
#define NDIS_PACKET_TYPE_MAC_FRAME 0x00008000u
#define NDIS_PACKET_TYPE_NO_LOCAL 0x00010000u
// The 802.11 data filters reuse the bit values of the general filters above, so directed,
// multicast, all-multicast, broadcast and promiscuous keep their meaning on both media. The
// management and control filters start at bit 16.
#define NDIS_PACKET_TYPE_802_11_DIRECTED_DATA 0x00000001u
#define NDIS_PACKET_TYPE_802_11_MULTICAST_DATA 0x00000002u
#define NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_DATA 0x00000004u
#define NDIS_PACKET_TYPE_802_11_BROADCAST_DATA 0x00000008u
#define NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA 0x00000020u
// Covers bits 16 to 27, the range whose meaning depends on the medium. Bit 16 is an example: it is
// NO_LOCAL in the general set and RAW_DATA in the 802.11 set, so the medium must be known before
// such a bit is interpreted.
#define NDIS_PACKET_TYPE_MEDIA_SPECIFIC_MASK 0x0FFF0000u
#define NDIS_PACKET_TYPE_802_11_RAW_DATA 0x00010000u
#define NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT 0x00020000u
#define NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT 0x00040000u
#define NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT 0x00080000u
#define NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT 0x00100000u
#define NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT 0x00200000u
#define NDIS_PACKET_TYPE_802_11_RAW_MGMT 0x00400000u
#define NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL 0x00800000u
#define NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL 0x01000000u
#define NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL 0x02000000u
// Union of the 802.11 filters above: the data bits 0x01, 0x02, 0x04, 0x08 and 0x20 give 0x2F, and
// bits 16 to 25 give 0x03FF0000. A new 802.11 filter bit must be added here too, or a check
// against this mask will reject it.
#define NDIS_PACKET_TYPE_ALL_802_11_FILTERS 0x03FF002Fu

// Each bit says that the matching counter in NDIS_STATISTICS_INFO is really maintained. Without
// the bit, a zero counter cannot be told apart from one that is not supported.
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV 0x00000001u
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV 0x00000002u
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV 0x00000004u
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV 0x00000008u
#define NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS 0x00000010u
#define NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR 0x00000020u
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT 0x00000040u
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT 0x00000080u
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT 0x00000100u
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT 0x00000200u
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR 0x00000400u
// The numbering jumps from 0x400 to 0x8000 here, so the flags do not form a contiguous run and
// cannot be generated by shifting a counter.
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_DISCARDS 0x00008000u
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_RCV 0x00010000u
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_RCV 0x00020000u
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_RCV 0x00040000u
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_XMIT 0x00080000u
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_XMIT 0x00100000u
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_XMIT 0x00200000u

#define NDIS_PNP_WAKE_UP_MAGIC_PACKET 0x00000001u
#define NDIS_PNP_WAKE_UP_PATTERN_MATCH 0x00000002u
#define NDIS_PNP_WAKE_UP_LINK_CHANGE 0x00000004u
// This set is numbered differently from the NDIS_PNP_WAKE_UP flags above, so masks cannot be
// passed from one to the other. Magic packet is 0x1 above and 0x4 here, while 0x1 here is the
// general enable bit.
#define NDIS_DEVICE_WAKE_UP_ENABLE 0x00000001u
#define NDIS_DEVICE_WAKE_ON_PATTERN_MATCH_ENABLE 0x00000002u
#define NDIS_DEVICE_WAKE_ON_MAGIC_PACKET_ENABLE 0x00000004u

// Each bit says that the related link property was negotiated with the peer and not fixed by
// configuration. The flags go into the AutoNegotiationFlags fields of the link state and the
// general attributes.
#define NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED 0x00000001u
#define NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED 0x00000002u
#define NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED 0x00000004u
#define NDIS_LINK_STATE_PAUSE_FUNCTIONS_AUTO_NEGOTIATED 0x00000008u
#define NDIS_LINK_STATE_REVISION_1 1
#define NDIS_STATISTICS_INFO_REVISION_1 1
// All bits set, so this is also the largest 64-bit value. Compare against it before scaling or
// ordering speeds; otherwise an unknown link looks like the fastest one.
#define NDIS_LINK_SPEED_UNKNOWN 0xFFFFFFFFFFFFFFFFull

// Error-log codes
#define NDIS_ERROR_CODE_RESOURCE_CONFLICT 0xC0001388u
#define NDIS_ERROR_CODE_OUT_OF_RESOURCES 0xC0001389u
#define NDIS_ERROR_CODE_HARDWARE_FAILURE 0xC000138Au
#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND 0xC000138Bu

// ---------------------------------------------------------------------------------------------
// General, 802.3 and PnP OIDs

#define OID_802_3_PERMANENT_ADDRESS 0x01010101U
#define OID_802_3_CURRENT_ADDRESS 0x01010102U
#define OID_802_3_MULTICAST_LIST 0x01010103U
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104U
// The upper bytes group the identifiers: 0x000101 and 0x000102 for general operation, 0x000201 and
// 0x000202 for general statistics, 0x010101 for 802.3 and 0xFD0101 for power management.
#define OID_GEN_SUPPORTED_LIST 0x00010101U
#define OID_GEN_HARDWARE_STATUS 0x00010102U
#define OID_GEN_MEDIA_SUPPORTED 0x00010103U
#define OID_GEN_MEDIA_IN_USE 0x00010104U
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105U
// Counts payload without the link-layer header, whereas OID_GEN_MAXIMUM_TOTAL_SIZE includes it.
// For classic Ethernet the two answers are 1500 and 1514.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106U
// Reported in units of 100 bits per second, unlike the 64-bit link speed fields below, which are
// in bits per second. A 54 Mbit/s link is 540000 here and 54000000 there.
#define OID_GEN_LINK_SPEED 0x00010107U
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108U
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109U
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010AU
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010BU
#define OID_GEN_VENDOR_ID 0x0001010CU
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010DU
// The value is a mask of NDIS_PACKET_TYPE bits and replaces the previous filter as a whole. Zero
// means that no frames are to be indicated.
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010EU
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010FU
#define OID_GEN_DRIVER_VERSION 0x00010110U
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111U
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112U
#define OID_GEN_MAC_OPTIONS 0x00010113U
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114U
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116U
#define OID_GEN_SUPPORTED_GUIDS 0x00010117U
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202U
#define OID_GEN_XMIT_OK 0x00020101U
#define OID_GEN_RCV_OK 0x00020102U
#define OID_GEN_XMIT_ERROR 0x00020103U
#define OID_GEN_RCV_ERROR 0x00020104U
#define OID_GEN_RCV_NO_BUFFER 0x00020105U
#define OID_GEN_STATISTICS 0x00020106U
#define OID_GEN_RCV_CRC_ERROR 0x0002020DU
#define OID_GEN_TRANSMIT_QUEUE_LENGTH 0x0002020EU
#define OID_PNP_CAPABILITIES 0xFD010100U
// The information buffer carries an NDIS_DEVICE_POWER_STATE, so a request for D3 arrives as 4 and
// not as 3.
#define OID_PNP_SET_POWER 0xFD010101U
#define OID_PNP_QUERY_POWER 0xFD010102U
// The buffer starts with NDIS_PM_PACKET_PATTERN, and the mask and pattern bytes follow it. Its
// length therefore has to be checked against the sizes and offset given in that structure and not
// just against the size of the structure.
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103U
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104U
// Takes a mask of the NDIS_PNP_WAKE_UP flags, not of the NDIS_DEVICE_WAKE flags. The numbering
// skips 0xFD010105, so this identifier does not directly follow the previous one.
#define OID_PNP_ENABLE_WAKE_UP 0xFD010106U

// ---------------------------------------------------------------------------------------------
// Driver and device objects

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

// A device object sits on two independent links. NextDevice runs through the devices created by
// one driver, starting from that driver's DeviceObject field, while AttachedDevice leads to the
// device stacked above this one.
struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CHAR StackSize;
};

// Represents one loaded driver. The entry point receives it together with the registry path, and
// both are handed on to NdisMRegisterMiniportDriver.
struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
};

// Declared without a body, so code that sees just this declaration can pass resource list pointers
// along but cannot read their contents or take their size.
typedef struct _CM_RESOURCE_LIST CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// ---------------------------------------------------------------------------------------------
// MDLs

typedef struct _MDL {
  struct _MDL* Next;
  SHORT Size;
  SHORT MdlFlags;
  PVOID Process;
  // Meaningful only once the buffer has a system mapping, which MdlFlags records. Go through
  // MmGetSystemAddressForMdlSafe and do not read this field directly.
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;
typedef MDL NDIS_BUFFER, *PNDIS_BUFFER;

#define PAGE_SIZE 0x1000u
#define PAGE_SHIFT 12
// Keeps the low 12 bits of the address. For 0x12345 the result is 0x345, and PAGE_ALIGN gives the
// matching 0x12000.
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
// The cast to ULONG_PTR comes before the complement on purpose. PAGE_SIZE is a 32-bit unsigned
// constant, so complementing it first would give 0xFFFFF000 and clear the upper half of a 64-bit
// address.
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))

// Bits of MdlFlags that record how the MDL was built and mapped. They are state kept by the MDL
// routines, and unmapping or freeing relies on them, so they should be tested and not set by hand.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_NETWORK_HEADER 0x1000

typedef enum _MEMORY_CACHING_TYPE : LONG { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY : LONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

// Rebuilds the original address: StartVa 0x12000 and ByteOffset 0x345 give 0x12345. This is the
// address the buffer was described with, which for user memory is valid only in its own process;
// to touch the data, use the system address. The pointer is dereferenced unchecked, so it must not
// be null.
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return (PCHAR)mdl->StartVa + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlBaseVa(const MDL* mdl) { return mdl->StartVa; }
inline PMDL NDIS_MDL_LINKAGE(PMDL mdl) { return mdl->Next; }
// Expands to the Next field itself, so it can stand on the left of an assignment when a chain is
// built. NDIS_MDL_LINKAGE above is a function that returns a copy of the link and can only be
// read.
#define NDIS_BUFFER_LINKAGE(mdl) ((mdl)->Next)

// IoAllocateMdl (<= DISPATCH): an MDL for [va, va+length); secondary/charge/irp are not supported
// (must be FALSE, FALSE, NULL).
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PVOID Irp);
// Releases the descriptor and not the memory it describes. It handles a single MDL, so when a
// chain is freed, Next must be saved before each call.
VOID IoFreeMdl(PMDL Mdl, PLAT_SITE);
// Completes an MDL whose buffer lies in nonpaged pool. Such memory is resident and already has a
// system address, so no page locking is needed. Call it after IoAllocateMdl and before the MDL is
// used for data access.
VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl);
// Returns NULL when no mapping can be made, so the result needs a check before use. An existing
// mapping is reused, which makes repeated calls on one MDL acceptable.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
// The MDL refers to the caller's memory and does not copy it. The buffer must outlive the MDL and
// is released separately after NdisFreeMdl.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
VOID NdisFreeMdl(PMDL Mdl, PLAT_SITE);
// Returns the mapped address and the byte count together. The address comes back as NULL when
// mapping fails, so test it before trusting the length alone.
VOID NdisQueryMdl(PMDL Mdl, PVOID* VirtualAddress, PUINT Length, ULONG Priority);
VOID NdisQueryMdlOffset(PMDL Mdl, PUINT Offset, PUINT Length);
// Stores NULL through Next at the end of the chain, which is the loop condition for callers. Both
// arguments are dereferenced unchecked.
inline VOID NdisGetNextMdl(PMDL Current, PMDL* Next) { *Next = Current->Next; }
inline ULONG NdisBufferLength(PMDL Mdl) { return Mdl->ByteCount; }
#define NdisQueryMdlSafe NdisQueryMdl

// ---------------------------------------------------------------------------------------------
// NET_BUFFER and NET_BUFFER_LIST

typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;
typedef struct _NET_BUFFER_LIST_CONTEXT NET_BUFFER_LIST_CONTEXT, *PNET_BUFFER_LIST_CONTEXT;

// Describes where the packet data lies in an MDL chain. Frame bytes may begin in the middle of one
// MDL and end in the middle of another, so DataLength, and not the sum of the MDL sizes, is the
// length of the frame.
typedef struct _NET_BUFFER_DATA {
  PNET_BUFFER Next;
  PMDL CurrentMdl;
  ULONG CurrentMdlOffset;
  // Both names share storage. SIZE_T alignment places the union at offset 24 and leaves a 4-byte
  // gap after CurrentMdlOffset. Writing DataLength alone leaves the upper half of stDataLength as
  // it was, so the wide field should be cleared or written first.
  union {
    ULONG DataLength;
    SIZE_T stDataLength;
  };
  PMDL MdlChain;
  ULONG DataOffset;
} NET_BUFFER_DATA, *PNET_BUFFER_DATA;

typedef union _NET_BUFFER_HEADER {
  NET_BUFFER_DATA NetBufferData;
  SLIST_HEADER Link;
} NET_BUFFER_HEADER, *PNET_BUFFER_HEADER;

// The first union repeats the NET_BUFFER_DATA fields anonymously so that they can be reached
// directly, and through NetBufferHeader as well. The two declarations must keep the same order and
// types, or the two routes would address different bytes.
struct _NET_BUFFER {
  union {
    struct {
      PNET_BUFFER Next;
      PMDL CurrentMdl;
      // CurrentMdl and this offset cache the position that DataOffset gives from the start of
      // MdlChain. With MDLs of 100 and 200 bytes and DataOffset 130, CurrentMdl is the second MDL
      // and this field is 30. Whoever changes one of them must change the others to match.
      ULONG CurrentMdlOffset;
      union {
        ULONG DataLength;
        SIZE_T stDataLength;
      };
      PMDL MdlChain;
      // Unused bytes before the data, counted from the start of MdlChain across MDL boundaries.
      // This is the room in which headers can be prepended without a new MDL.
      ULONG DataOffset;
    };
    // Shares storage with Next and the fields after it. While the structure is linked through this
    // member those fields do not hold valid values, so they must be set again after it is taken
    // off the list.
    SLIST_HEADER Link;
    NET_BUFFER_HEADER NetBufferHeader;
  };
  USHORT ChecksumBias;
  USHORT Reserved;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[6];
  // Scratch space for the miniport while it holds the NET_BUFFER. Its contents should not be
  // expected to survive once the buffer goes back to its owner.
  PVOID MiniportReserved[4];
  NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
};

// Variable-length block in which ContextData[1] marks just the first byte. Space is used from the
// end towards the start: Offset is the unused room in front, and Size is the total. Offset must
// not exceed Size.
struct _NET_BUFFER_LIST_CONTEXT {
  PNET_BUFFER_LIST_CONTEXT Next;
  USHORT Size;
  USHORT Offset;
  UCHAR ContextData[1];
};

// Index values for the NetBufferListInfo array. They are positions and not bits, and the enum
// value selects how the pointer-sized slot is interpreted.
typedef enum _NDIS_NET_BUFFER_LIST_INFO : LONG {
  TcpIpChecksumNetBufferListInfo = 0,
  TcpLargeSendNetBufferListInfo = 1,
  ClassificationHandleNetBufferListInfo = 2,
  Ieee8021QNetBufferListInfo = 3,
  NetBufferListCancelId = 4,
  // On Native 802.11 this slot carries a pointer to the send or receive context for the list,
  // which is separate from the packet data.
  MediaSpecificInformation = 5,
  NetBufferListFrameType = 6,
  // Shares slot 6 with NetBufferListFrameType, so storing one overwrites the other.
  NetBufferListProtocolId = 6,
  NetBufferListHashValue = 7,
  NetBufferListHashInfo = 8,
  WfpNetBufferListInfo = 9,
  IPsecOffloadV1NetBufferListInfo = 10,
  // Number of slots and not a valid index. It sizes the array in NET_BUFFER_LIST, so adding an
  // entry before it enlarges that structure.
  MaxNetBufferListInfo = 11,
} NDIS_NET_BUFFER_LIST_INFO;

typedef struct _NET_BUFFER_LIST_DATA {
  PNET_BUFFER_LIST Next;
  PNET_BUFFER FirstNetBuffer;
} NET_BUFFER_LIST_DATA;

typedef union _NET_BUFFER_LIST_HEADER {
  NET_BUFFER_LIST_DATA NetBufferListData;
  SLIST_HEADER Link;
} NET_BUFFER_LIST_HEADER;

// One unit of ownership in the data path. It groups one or more NET_BUFFERs that share out-of-band
// information and a status, and it is sent, completed, indicated and returned as a whole. Next
// links several lists for one call, so code that splits a chain must save and clear this link.
struct _NET_BUFFER_LIST {
  union {
    struct {
      PNET_BUFFER_LIST Next;
      PNET_BUFFER FirstNetBuffer;
    };
    SLIST_HEADER Link;
    NET_BUFFER_LIST_HEADER NetBufferListHeader;
  };
  PNET_BUFFER_LIST_CONTEXT Context;
  PNET_BUFFER_LIST ParentNetBufferList;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[4];
  PVOID MiniportReserved[2];
  PVOID Scratch;
  // For received data the miniport stores its adapter handle here before indicating the list, so
  // that NDIS can route the list back to it on return.
  NDIS_HANDLE SourceHandle;
  ULONG NblFlags;
  LONG ChildRefCount;
  ULONG Flags;
  // On send completion the miniport reports its result here. NdisMSendNetBufferListsComplete has
  // no status parameter, so each list in a chain carries its own outcome.
  NDIS_STATUS Status;
  PVOID NetBufferListInfo[MaxNetBufferListInfo];
};

// 802.1Q information (Ieee8021QNetBufferListInfo); on Native 802.11 WMMInfo carries the TID.
typedef struct _NDIS_NET_BUFFER_LIST_8021Q_INFO {
  // The two bit layouts and the pointer view are the same bytes. To read the tag, copy the info
  // slot into Value and then use a bit-field view; to write it, clear Value first so that no stray
  // upper bits are stored.
  union {
    struct {
      ULONG UserPriority : 3;
      ULONG CanonicalFormatId : 1;
      ULONG VlanId : 12;
      ULONG Reserved : 16;
    } TagHeader;
    struct {
      ULONG UserPriority : 3;
      ULONG CanonicalFormatId : 1;
      ULONG VlanId : 12;
      // Occupies bits 16 to 19, which the plain 802.1Q view counts as reserved. The value
      // 0x00050006 reads as UserPriority 6, VlanId 0 and WMMInfo 5.
      ULONG WMMInfo : 4;
      ULONG Reserved : 12;
    } WLanTagHeader;
    PVOID Value;
  };
} NDIS_NET_BUFFER_LIST_8021Q_INFO, *PNDIS_NET_BUFFER_LIST_8021Q_INFO;

// The simple field macros below expand to the fields themselves, so they serve for reading and for
// assignment. Their argument must be a valid pointer.
#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_MINIPORT_RESERVED(nb) ((nb)->MiniportReserved)
#define NET_BUFFER_PROTOCOL_RESERVED(nb) ((nb)->ProtocolReserved)
#define NET_BUFFER_CHECKSUM_BIAS(nb) ((nb)->ChecksumBias)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
// NblFlags and Flags are separate fields with similar macro names. NET_BUFFER_LIST_FLAGS reaches
// the other one, so the two macros cannot be exchanged.
#define NET_BUFFER_LIST_NBL_FLAGS(nbl) ((nbl)->NblFlags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_PROTOCOL_RESERVED(nbl) ((nbl)->ProtocolReserved)
// Adds Offset to skip the unused room in front. With Size 64 and Offset 16 the data starts at byte
// 16, and the size macro below gives 48. Both macros dereference Context, so the list must have
// one.
#define NET_BUFFER_LIST_CONTEXT_DATA_START(nbl) ((PUCHAR)(nbl)->Context->ContextData + (nbl)->Context->Offset)
#define NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl) ((ULONG)(nbl)->Context->Size - (nbl)->Context->Offset)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(nbl) (NET_BUFFER_LIST_INFO((nbl), NetBufferListCancelId))
#define NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(nbl, id) (NET_BUFFER_LIST_INFO((nbl), NetBufferListCancelId) = (id))
#define NET_BUFFER_LIST_RECEIVE_FILTER_ID(nbl) ((nbl)->NetBufferListInfo[0])

// Send, send-complete, receive and return flags.
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001u
#define NDIS_SEND_FLAGS_CHECK_FOR_LOOPBACK 0x00000002u
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001u
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001u
// Flag values depend on the direction: 0x2 means check for loopback on a send and low resources
// here. With this flag the miniport owns the lists again as soon as the indicate call returns, and
// no return handler call follows for them.
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002u
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001u
// The flag is a promise that the caller is already at DISPATCH_LEVEL, which lets locks be taken
// without raising the IRQL again. When it is clear, the current IRQL is simply not stated.
#define NDIS_TEST_SEND_AT_DISPATCH_LEVEL(f) (((f) & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0)
#define NDIS_TEST_RETURN_AT_DISPATCH_LEVEL(f) (((f) & NDIS_RETURN_FLAGS_DISPATCH_LEVEL) != 0)

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  UCHAR ProtocolId;
  // Asks the pool to provide a NET_BUFFER with each list. It has to be TRUE for a pool used with
  // NdisAllocateNetBufferAndNetBufferList.
  BOOLEAN fAllocateNetBuffer;
  // Context bytes reserved for each list in the pool. The value has to be a multiple of the memory
  // allocation alignment, which is 16 on x64.
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1

typedef struct _NET_BUFFER_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG PoolTag;
  ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

// Handlers used when retreat needs a new MDL and advance frees it. BufferSize is in-out: the
// handler receives the size wanted and stores the size it allocated.
typedef PMDL (*NET_BUFFER_ALLOCATE_MDL_HANDLER)(PULONG BufferSize);
// Counterpart of the allocate handler. An MDL that came from a custom handler must go back through
// the matching free handler, since the default routine does not know how its memory was obtained.
typedef VOID (*NET_BUFFER_FREE_MDL_HANDLER)(PMDL Mdl);

// Returns NULL on failure. The pool has to outlive the lists taken from it, so in teardown the
// lists are freed first and the pool last.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle, PLAT_SITE);
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters);
VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle, PLAT_SITE);
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
// Takes both structures in one step and attaches the given data range. DataOffset counts from the
// start of MdlChain, so DataOffset plus DataLength must stay within the chain. The result is NULL
// when the pool cannot supply an entry, and the MDL chain stays the caller's to free.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain,
                                                       ULONG DataOffset, SIZE_T DataLength);
// Frees the list structure, and with it a NET_BUFFER that was allocated together with the list.
// Separately allocated NET_BUFFERs, MDLs and data must be released by their owner beforehand,
// while they can still be reached through the list.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList, PLAT_SITE);
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer, PLAT_SITE);
// Reserves ContextSize bytes in the list's context area, with ContextBackFill as extra room for
// later users. Several layers can stack their contexts this way, so contexts are freed in reverse
// order.
NDIS_STATUS NdisAllocateNetBufferListContext(PNET_BUFFER_LIST NetBufferList, USHORT ContextSize,
                                            USHORT ContextBackFill, ULONG PoolTag);
// ContextSize must equal the size given at allocation, since it determines how far the context
// start moves back.
VOID NdisFreeNetBufferListContext(PNET_BUFFER_LIST NetBufferList, USHORT ContextSize);
// Grows the data at the front, typically for a header. With DataOffset 32 and DataLength 100, a
// delta of 24 gives 8 and 124. A delta larger than DataOffset needs another MDL at the front,
// which can fail, so the status must be checked before the header is written.
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                         NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler);
// Undoes a retreat by moving the data start forward and shortening DataLength by the same delta.
// Use the delta of the matching retreat, and set FreeMdl so that an MDL added by it is released.
VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler);
// Pointer to Bytes contiguous bytes at the data start: inside the current MDL when they fit there,
// else copied into Storage (NULL when Storage is NULL or the data is shorter).
PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset);
NDIS_HANDLE NdisGetPoolFromNetBufferList(PNET_BUFFER_LIST NetBufferList);
NDIS_HANDLE NdisGetPoolFromNetBuffer(PNET_BUFFER NetBuffer);

// ---------------------------------------------------------------------------------------------
// OID requests

typedef enum _NDIS_REQUEST_TYPE : LONG {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
  NdisRequestQueryStatistics = 2,
  // The jump from 2 to 12 is part of the interface, so the type cannot index a small table
  // directly. This value selects the METHOD_INFORMATION arm of the request.
  NdisRequestMethod = 12,
} NDIS_REQUEST_TYPE, *PNDIS_REQUEST_TYPE;

#define NDIS_OID_REQUEST_NDIS_RESERVED_SIZE 16
#define NDIS_OID_REQUEST_REVISION_1 1
// Zero stands for no time limit, not for an immediate timeout.
#define NDIS_OID_REQUEST_TIMEOUT_INFINITE 0

typedef struct _NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;
  NDIS_REQUEST_TYPE RequestType;
  NDIS_PORT_NUMBER PortNumber;
  UINT Timeout;
  // Identifies the request for cancellation: the cancel handler receives this value and compares
  // it with the requests it still holds. A status indication that belongs to a request carries it
  // too.
  PVOID RequestId;
  NDIS_HANDLE RequestHandle;
  // RequestType decides which arm is valid; both query types use QUERY_INFORMATION. The arms do
  // not line up: BytesWritten of a query sits at offset 20, where a method request keeps
  // OutputBufferLength. Using the wrong arm would therefore overwrite an input.
  union _REQUEST_DATA {
    struct _QUERY {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesWritten;
      // Filled in when InformationBufferLength is too small, so that the requester can retry with
      // a buffer of this size.
      UINT BytesNeeded;
    } QUERY_INFORMATION;
    struct _SET {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesRead;
      UINT BytesNeeded;
    } SET_INFORMATION;
    struct _METHOD {
      NDIS_OID Oid;
      // One buffer serves for input and output. Input must be read before output is stored over
      // it, and the two lengths below bound each direction separately.
      PVOID InformationBuffer;
      ULONG InputBufferLength;
      ULONG OutputBufferLength;
      ULONG MethodId;
      UINT BytesWritten;
      UINT BytesRead;
      UINT BytesNeeded;
    } METHOD_INFORMATION;
  } DATA;
  UCHAR NdisReserved[NDIS_OID_REQUEST_NDIS_RESERVED_SIZE * sizeof(PVOID)];
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR SourceReserved[2 * sizeof(PVOID)];
  UCHAR SupportedRevision;
  UCHAR Reserved1;
  USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;
// Counts up to the end of Reserved2 and leaves out tail padding. Reserved2 is at offset 234, so
// the result is 236, whereas sizeof rounds up to 240 for pointer alignment.
#define NDIS_SIZEOF_OID_REQUEST_REVISION_1 ((USHORT)(offsetof(NDIS_OID_REQUEST, Reserved2) + sizeof(USHORT)))

// Finishes a request for which the OID handler returned NDIS_STATUS_PENDING. It is called once per
// pending request, and the request no longer belongs to the miniport afterwards, so the byte
// counts must be set first.
VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status, PLAT_SITE);

// ---------------------------------------------------------------------------------------------
// Status indications

typedef struct _NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE SourceHandle;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_STATUS StatusCode;
  ULONG Flags;
  NDIS_HANDLE DestinationHandle;
  PVOID RequestId;
  // Points to a payload whose type follows from StatusCode, with StatusBufferSize giving its
  // length in bytes. A link state change, for example, carries an NDIS_LINK_STATE.
  PVOID StatusBuffer;
  ULONG StatusBufferSize;
  GUID Guid;
  PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
#define NDIS_STATUS_INDICATION_REVISION_1 1
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 ((USHORT)sizeof(NDIS_STATUS_INDICATION))
// The low twelve bits of Flags belong to NDIS, so a miniport must not use them for its own
// purposes.
#define NDIS_STATUS_INDICATION_FLAGS_NDIS_RESERVED 0xFFF

// The structure and its status buffer stay with the caller and are needed only until the call
// returns, so both may live on the stack.
VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication, PLAT_SITE);

typedef struct _NDIS_LINK_STATE {
  NDIS_OBJECT_HEADER Header;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
  NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
  // In bits per second, with NDIS_LINK_SPEED_UNKNOWN when there is no figure. The field is aligned
  // to offset 16, which leaves a 4-byte gap after the duplex state, so zero the structure before
  // filling it.
  ULONG64 XmitLinkSpeed;
  ULONG64 RcvLinkSpeed;
  NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
  ULONG AutoNegotiationFlags;
} NDIS_LINK_STATE, *PNDIS_LINK_STATE;

typedef struct _NDIS_STATISTICS_INFO {
  NDIS_OBJECT_HEADER Header;
  // Mask of NDIS_STATISTICS_FLAGS_VALID bits that tells which of the counters below may be
  // believed.
  ULONG SupportedStatistics;
  ULONG64 ifInDiscards;
  ULONG64 ifInErrors;
  // Total bytes received. The unicast, multicast and broadcast byte counters further down split
  // this total, so the receive path should update the total and its part together.
  ULONG64 ifHCInOctets;
  ULONG64 ifHCInUcastPkts;
  ULONG64 ifHCInMulticastPkts;
  ULONG64 ifHCInBroadcastPkts;
  ULONG64 ifHCOutOctets;
  ULONG64 ifHCOutUcastPkts;
  ULONG64 ifHCOutMulticastPkts;
  ULONG64 ifHCOutBroadcastPkts;
  ULONG64 ifOutErrors;
  ULONG64 ifOutDiscards;
  ULONG64 ifHCInUcastOctets;
  ULONG64 ifHCInMulticastOctets;
  ULONG64 ifHCInBroadcastOctets;
  ULONG64 ifHCOutUcastOctets;
  ULONG64 ifHCOutMulticastOctets;
  ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;

// Each field names the deepest power state from which that kind of wake-up still works.
// NdisDeviceStateUnspecified means that this kind of wake-up is not supported.
typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
  NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
  NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
  NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES, *PNDIS_PM_WAKE_UP_CAPABILITIES;

typedef struct _NDIS_PNP_CAPABILITIES {
  ULONG Flags;
  NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;

typedef struct _NDIS_PM_PACKET_PATTERN {
  ULONG Priority;
  ULONG Reserved;
  // Length in bytes of a bit mask with one bit per pattern byte. A 14-byte pattern therefore needs
  // 2 mask bytes. A clear bit means that the frame byte at that position is not compared.
  ULONG MaskSize;
  // Counted from the start of this structure to the pattern bytes. Check PatternOffset plus
  // PatternSize against the request buffer, using arithmetic that cannot wrap.
  ULONG PatternOffset;
  ULONG PatternSize;
  ULONG PatternFlags;
} NDIS_PM_PACKET_PATTERN, *PNDIS_PM_PACKET_PATTERN;

// One physically contiguous piece of a buffer for bus-master transfers. A virtually contiguous
// buffer may need several elements, because neighbouring pages can lie at unrelated physical
// addresses.
typedef struct _SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;
  ULONG Length;
  ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

// ---------------------------------------------------------------------------------------------
// Miniport driver registration

typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  // Hardware resources assigned to the adapter, from which the initialize handler takes its memory
  // ranges and interrupts. The pointer can be NULL when there are none, so test it first.
  PCM_RESOURCE_LIST AllocatedResources;
  NDIS_HANDLE IMDeviceInstanceContext;
  NDIS_HANDLE MiniportAddDeviceContext;
  NET_IFINDEX IfIndex;
  ULONG64 NetLuid;
  PVOID DefaultPortAuthStates;
  PVOID PciDeviceCustomProperties;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;
#define NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 1

typedef enum _NDIS_MINIPORT_PAUSE_REASON : LONG { NDIS_PAUSE_NDIS_INTERNAL = 1, NDIS_PAUSE_LOW_POWER = 2 } NDIS_MINIPORT_PAUSE_REASON;

typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;
#define NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 1

typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PVOID FilterModuleNameBuffer;
  ULONG FilterModuleNameBufferLength;
  PVOID RestartAttributes;
  NET_IFINDEX BoundIfIndex;
  ULONG64 BoundIfNetluid;
  ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;
#define NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 1

typedef enum _NDIS_HALT_ACTION : LONG {
  NdisHaltDeviceDisabled = 0,
  NdisHaltDeviceInstanceDeInitialized = 1,
  NdisHaltDevicePoweredDown = 2,
  NdisHaltDeviceSurpriseRemoved = 3,
  // The hardware has already gone when halt is called with this action. Register reads return no
  // useful data, so waits for the device must be bounded or skipped.
  NdisHaltDeviceFailed = 4,
  NdisHaltDeviceInitializationFailed = 5,
  NdisHaltDeviceStopped = 6,
} NDIS_HALT_ACTION;

typedef enum _NDIS_SHUTDOWN_ACTION : LONG {
  NdisShutdownPowerOff = 0,
  // The system has already crashed when shutdown is called with this action. The handler may only
  // quiet the hardware and must not wait, take locks or rely on other parts of the system.
  NdisShutdownBugCheck = 1,
} NDIS_SHUTDOWN_ACTION;

typedef enum _NDIS_DEVICE_PNP_EVENT : LONG {
  NdisDevicePnPEventQueryRemoved = 0,
  NdisDevicePnPEventRemoved = 1,
  NdisDevicePnPEventSurpriseRemoved = 2,
  NdisDevicePnPEventQueryStopped = 3,
  NdisDevicePnPEventStopped = 4,
  NdisDevicePnPEventPowerProfileChanged = 5,
} NDIS_DEVICE_PNP_EVENT;

typedef struct _NET_DEVICE_PNP_EVENT {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
  UCHAR NdisReserved[2 * sizeof(PVOID)];
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

typedef NDIS_STATUS (*SET_OPTIONS_HANDLER)(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
// Receives the adapter handle that later calls into NDIS take as their first argument. The driver
// context is the one given at registration. A failure status means that halt will not be called
// for the adapter, so everything acquired here must be released before returning.
typedef NDIS_STATUS (*MINIPORT_INITIALIZE_HANDLER)(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                                                   PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);
// From here on the first argument is the miniport's own context, as set in the registration
// attributes. It is not the adapter handle, even though both have type NDIS_HANDLE and the
// compiler will not notice a mix-up.
typedef VOID (*MINIPORT_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
typedef VOID (*MINIPORT_UNLOAD_HANDLER)(PDRIVER_OBJECT DriverObject);
typedef NDIS_STATUS (*MINIPORT_PAUSE_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                              PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
typedef NDIS_STATUS (*MINIPORT_RESTART_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
typedef NDIS_STATUS (*MINIPORT_OID_REQUEST_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
// Takes a chain of lists and passes their ownership to the miniport. Each list must be completed
// once through NdisMSendNetBufferListsComplete, including those that cannot be sent.
typedef VOID (*MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferList,
                                                       NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
// Gives back lists that were indicated without NDIS_RECEIVE_FLAGS_RESOURCES. They can return in a
// different order and grouping from the one in which they were indicated, so walk the chain and do
// not assume a match with one indicate call.
typedef VOID (*MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                         PNET_BUFFER_LIST NetBufferLists, ULONG ReturnFlags);
// Compare CancelId with NDIS_GET_NET_BUFFER_LIST_CANCEL_ID for each queued list. The matches still
// have to be completed, with an aborted status, and not merely dropped.
typedef VOID (*MINIPORT_CANCEL_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
// Called periodically; returning TRUE asks NDIS to reset the adapter through the reset handler, so
// a passing delay should not be reported as a hang.
typedef BOOLEAN (*MINIPORT_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// Either finishes at once and reports through AddressingReset whether filters and addresses must
// be set again, or returns NDIS_STATUS_PENDING and later calls NdisMResetComplete with the same
// information.
typedef NDIS_STATUS (*MINIPORT_RESET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
typedef VOID (*MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                         PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
typedef VOID (*MINIPORT_SHUTDOWN_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef VOID (*MINIPORT_CANCEL_OID_REQUEST_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);

// Table of entry points through which NDIS drives the miniport. The version bytes and Flags come
// first, then fifteen handler pointers from offset 16 to 128, giving 0x88 bytes in all. Their
// order is part of the binary layout, so handlers must not be moved.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  SET_OPTIONS_HANDLER SetOptionsHandler;
  MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
  MINIPORT_HALT_HANDLER HaltHandlerEx;
  MINIPORT_UNLOAD_HANDLER UnloadHandler;
  MINIPORT_PAUSE_HANDLER PauseHandler;
  MINIPORT_RESTART_HANDLER RestartHandler;
  MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
  MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
  MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
  MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
  MINIPORT_RESET_HANDLER ResetHandlerEx;
  MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
  MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
  MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 ((USHORT)sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS))
#define NDIS_MINIPORT_MAJOR_VERSION 6
#define NDIS_MINIPORT_MINOR_VERSION 0

// Called from the driver's entry routine with a filled characteristics table. The handle it stores
// is needed again for deregistration, so keep it beyond the entry routine. On failure there is
// nothing to deregister.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle);
// Takes the driver handle from registration and not an adapter handle. It belongs in the unload
// path, or in the entry routine when a later step fails after registration succeeded.
VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);

// ---------------------------------------------------------------------------------------------
// Adapter attributes

#define NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE 0x00000001u
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM 0x00000002u
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004u
#define NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS 0x00000008u
#define NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND 0x00000020u
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040u

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  // The pointer that NDIS passes back as the first argument of the adapter handlers. It must stay
  // valid until halt has finished.
  NDIS_HANDLE MiniportAdapterContext;
  ULONG AttributeFlags;
  UINT CheckForHangTimeInSeconds;
  NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1

typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  NDIS_MEDIUM MediaType;
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  // Largest payload without the link-layer header, matching OID_GEN_MAXIMUM_FRAME_SIZE.
  ULONG MtuSize;
  ULONG64 MaxXmitLinkSpeed;
  ULONG64 XmitLinkSpeed;
  ULONG64 MaxRcvLinkSpeed;
  ULONG64 RcvLinkSpeed;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
  NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
  ULONG LookaheadSize;
  PNDIS_PNP_CAPABILITIES PowerManagementCapabilities;
  ULONG MacOptions;
  ULONG SupportedPacketFilters;
  ULONG MaxMulticastListSize;
  // Number of valid bytes in both address arrays below. It must not exceed
  // NDIS_MAX_PHYS_ADDRESS_LENGTH, which is 32.
  USHORT MacAddressLength;
  UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  PVOID RecvScaleCapabilities;
  NET_IF_ACCESS_TYPE AccessType;
  NET_IF_DIRECTION_TYPE DirectionType;
  NET_IF_CONNECTION_TYPE ConnectionType;
  NET_IFTYPE IfType;
  BOOLEAN IfConnectorPresent;
  ULONG SupportedStatistics;
  ULONG SupportedPauseFunctions;
  // Room the miniport would like in front of the data of each frame it is given to send. Enough
  // room lets it prepend headers by a retreat without allocating another MDL.
  ULONG DataBackFillSize;
  ULONG ContextBackFillSize;
  PNDIS_OID SupportedOidList;
  // Length in bytes and not a count of entries. A list of ten OIDs has length 40, so use sizeof on
  // the array and not its element count.
  ULONG SupportedOidListLength;
  ULONG AutoNegotiationFlags;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1

struct _DOT11_PHY_ATTRIBUTES;
struct _DOT11_EXTSTA_ATTRIBUTES;

typedef struct _NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG OpModeCapability;
  ULONG NumOfTXBuffers;
  ULONG NumOfRXBuffers;
  BOOLEAN MultiDomainCapabilityImplemented;
  // Number of elements in the array at SupportedPhyAttributes; the two must be set together.
  ULONG NumSupportedPhys;
  struct _DOT11_PHY_ATTRIBUTES* SupportedPhyAttributes;
  struct _DOT11_EXTSTA_ATTRIBUTES* ExtSTAAttributes;
} NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
#define NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1 1

// Each arm begins with NDIS_OBJECT_HEADER, so Header.Type can be read through any of them to learn
// which one is present. The types are 0x9E for registration, 0x9F for general and 0xA1 for Native
// 802.11 attributes.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

// Only during MiniportInitializeEx; registration attributes first.
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE MiniportAdapterHandle,
                                       PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes);

// ---------------------------------------------------------------------------------------------
// Data path

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags, PLAT_SITE);
// NumberOfNetBufferLists must equal the length of the Next chain. Unless the resources flag is
// given, the lists and their data belong to NDIS until the return handler brings them back, so
// they must not be reused or freed before that.
VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags, PLAT_SITE);

// ---------------------------------------------------------------------------------------------
// Resets, removal, error log

VOID NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset, PLAT_SITE);
VOID NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle);
// NumberOfErrorValues says how many ULONG values follow. Nothing in the variable arguments marks
// their end, so the count has to match exactly, and zero means that none are given.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...);

// ---------------------------------------------------------------------------------------------
// Configuration

typedef struct _NDIS_CONFIGURATION_OBJECT {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE NdisHandle;
  ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 ((USHORT)sizeof(NDIS_CONFIGURATION_OBJECT))

typedef enum _NDIS_PARAMETER_TYPE : LONG {
  NdisParameterInteger = 0,
  NdisParameterHexInteger = 1,
  NdisParameterString = 2,
  NdisParameterMultiString = 3,
  NdisParameterBinary = 4,
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

// Length counts bytes and is a USHORT, so a single value can hold at most 65535 bytes.
typedef struct _BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  // ParameterType selects the valid member: IntegerData for both integer kinds, StringData for
  // both string kinds and BinaryData for binary. Check the type before reading, since the members
  // overlap.
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// The stored handle is valid only on success. Each successful open needs one
// NdisCloseConfiguration, also on error paths after the open.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
// The returned parameter belongs to the configuration handle and lives until it is closed.
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType);
VOID NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue);
// The address belongs to the configuration handle and lives until it is closed.
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
// Ends the life of the parameters and network address obtained through this handle. Copy strings
// and address bytes elsewhere first; keeping just the pointer leaves it dangling.
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// ---------------------------------------------------------------------------------------------
// Device objects, bus data, port I/O

VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            PCM_RESOURCE_LIST* AllocatedResources, PCM_RESOURCE_LIST* AllocatedResourcesTranslated);

#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350
// Bytes read or written (fewer when the range leaves the 256-byte configuration space).
ULONG NdisMGetBusData(NDIS_HANDLE MiniportAdapterHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length);
// Compare the returned count with Length, because a partial transfer is reported only this way.
// For a range at offset 0xFC with Length 8, 4 bytes lie inside the configuration space.
ULONG NdisMSetBusData(NDIS_HANDLE MiniportAdapterHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length);

// Processor port output is recorded for the host, never performed; reads return 0xFF.
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
UCHAR READ_PORT_UCHAR(PUCHAR Port);
// Accepts a plain port number. The step through ULONG_PTR widens it to pointer size before the
// pointer cast, and Data is cut to its low 8 bits, so 0x1FF is written as 0xFF.
#define NdisRawWritePortUchar(Port, Data) WRITE_PORT_UCHAR((PUCHAR)(ULONG_PTR)(Port), (UCHAR)(Data))

// ---------------------------------------------------------------------------------------------
// x64 layouts

static_assert(sizeof(NDIS_OBJECT_HEADER) == 4);
// 8 bytes for Next, 4 for the two shorts, 4 of padding, three pointers and two ULONGs make 48.
static_assert(sizeof(MDL) == 48);
static_assert(offsetof(NET_BUFFER, DataLength) == 24 && offsetof(NET_BUFFER, MdlChain) == 32 &&
              offsetof(NET_BUFFER, DataOffset) == 40);
static_assert(offsetof(NET_BUFFER_LIST, FirstNetBuffer) == 8);
// The union must fit exactly into one NetBufferListInfo slot, because callers copy it there
// through Value.
static_assert(sizeof(NDIS_NET_BUFFER_LIST_8021Q_INFO) == sizeof(PVOID));
static_assert(sizeof(NET_BUFFER_LIST_POOL_PARAMETERS) == 16);
static_assert(sizeof(NET_BUFFER_POOL_PARAMETERS) == 12);
static_assert(sizeof(NDIS_STATUS_INDICATION) == 112);
// Guid needs just 4-byte alignment, so it follows StatusBufferSize directly at 60 and ends at 76.
// NdisReserved is then aligned to 80, and its four pointers end the structure at 112.
static_assert(offsetof(NDIS_STATUS_INDICATION, SourceHandle) == 8 && offsetof(NDIS_STATUS_INDICATION, StatusCode) == 20 &&
              offsetof(NDIS_STATUS_INDICATION, RequestId) == 40 && offsetof(NDIS_STATUS_INDICATION, StatusBuffer) == 48 &&
              offsetof(NDIS_STATUS_INDICATION, Guid) == 60 && offsetof(NDIS_STATUS_INDICATION, NdisReserved) == 80);
static_assert(offsetof(NDIS_OID_REQUEST, RequestId) == 16 && offsetof(NDIS_OID_REQUEST, DATA) == 32 &&
              sizeof(NDIS_OID_REQUEST::DATA) == 40 && offsetof(NDIS_OID_REQUEST, NdisReserved) == 72);
// The 32 is the offset of DATA within the request. Together with the next assertion this fixes
// BytesNeeded at 36 inside the method arm but at 24 inside the query arm, so the field must be set
// through the arm in use.
static_assert(offsetof(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesNeeded) == 32 + 36);
static_assert(offsetof(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesNeeded) == 32 + 24);
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 216);
// These offsets catch shifts around the places where padding occurs. The permanent address starts
// at 94, right after the 2-byte length, and the two 32-byte arrays end at 158, so 2 bytes of
// padding bring the next pointer to 160.
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilities) == 72 &&
              offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PermanentMacAddress) == 94 &&
              offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RecvScaleCapabilities) == 160 &&
              offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, IfType) == 180 &&
              offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedOidList) == 200);
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) == 40);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, SupportedPhyAttributes) == 24);
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 0x88);
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 16 &&
              offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler) == 128);
static_assert(sizeof(NDIS_CONFIGURATION_OBJECT) == 24);
static_assert(sizeof(NDIS_LINK_STATE) == 40 && offsetof(NDIS_LINK_STATE, XmitLinkSpeed) == 16);
// A 4-byte header, a 4-byte mask and eighteen 8-byte counters make 152, so there is no padding. A
// counter added or dropped by mistake changes this sum and stops the build.
static_assert(sizeof(NDIS_STATISTICS_INFO) == 152);
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);
static_assert(sizeof(NDIS_PM_PACKET_PATTERN) == 24);

#include <platform/dot11.h>
