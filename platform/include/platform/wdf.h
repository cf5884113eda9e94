// Kernel-mode driver framework objects for a USB miniport: driver, miniport device, memory,
// USB target device, interface, pipes, continuous readers, I/O targets and requests.
//
// Every object is a handle. Objects form a tree: deleting one deletes its children. A handle
// used after its deletion stops the run (verifier rule WDF_OBJECT_DELETED).
//
// Completion routines and continuous-reader callbacks run at DISPATCH_LEVEL as machine events.
// Synchronous calls (…Synchronously, WdfIoTargetStop with WdfIoTargetCancelSentIo) wait in
// virtual time and are for PASSIVE_LEVEL only.
//
// The USB device behind a miniport device is found from the device objects passed to
// WdfDeviceMiniportCreate (physical first, then next, then functional): the host binds a bus
// device to a DEVICE_OBJECT with plat::usb::Bind (end of this header).
#pragma once

#include <cstddef>

#include <platform/ke.h>
#include <platform/nt.h>
#include <platform/usbspec.h>

// ---------------------------------------------------------------------------------------------
// Device and driver objects of the operating system (only what the framework needs).

// Defined by the NDIS half (ndis.h); the framework keys devices by their address only.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;


// ---------------------------------------------------------------------------------------------
// Handles.

typedef PVOID WDFOBJECT;
typedef PVOID WDFCONTEXT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFMEMORY__* WDFMEMORY;
typedef struct WDFUSBDEVICE__* WDFUSBDEVICE;
typedef struct WDFUSBINTERFACE__* WDFUSBINTERFACE;
typedef struct WDFUSBPIPE__* WDFUSBPIPE;
typedef struct WDFIOTARGET__* WDFIOTARGET;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef WDFMEMORY* PWDFMEMORY;

#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_SEND_OPTIONS NULL

// ---------------------------------------------------------------------------------------------
// Object attributes.

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  SIZE_T ContextSizeOverride;
  PCVOID ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
  *attributes = WDF_OBJECT_ATTRIBUTES{};
  attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Deletes the object and, first, all of its children. Deleting a request that is pending is a
// verifier failure (WDF_REQUEST_DELETED_PENDING); deleting a pipe cancels its reads and
// requests.
VOID WdfObjectDelete(WDFOBJECT Object);

// ---------------------------------------------------------------------------------------------
// Driver.

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PVOID DeviceInit);
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

#define WdfDriverInitNonPnpDriver 0x00000001
#define WdfDriverInitNoDispatchOverride 0x00000002

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD evt_device_add) {
  *config = WDF_DRIVER_CONFIG{};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = evt_device_add;
}

// One driver object per driver; a second create fails with STATUS_INVALID_DEVICE_STATE.
// A miniport passes WdfDriverInitNoDispatchOverride and no device-add callback.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);
// The driver object, or NULL before WdfDriverCreate and after WdfDriverMiniportUnload.
WDFDRIVER WdfGetDriver(VOID);
// The miniport's unload: deletes the driver object with everything under it.
VOID WdfDriverMiniportUnload(WDFDRIVER Driver);

// ---------------------------------------------------------------------------------------------
// Miniport device.

// Creates the framework device of a miniport adapter. Fails with STATUS_NO_SUCH_DEVICE when
// none of the three device objects is bound to a USB device (plat::usb::Bind).
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                 PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                 PDEVICE_OBJECT Pdo, WDFDEVICE* Device);

// ---------------------------------------------------------------------------------------------
// Memory.

typedef struct _WDFMEMORY_OFFSET {
  SIZE_T BufferOffset;
  SIZE_T BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer,
  WdfMemoryDescriptorTypeMdl,
  WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  union {
    struct {
      PVOID Buffer;
      ULONG Length;
    } BufferType;
    struct {
      PVOID Mdl;
      ULONG BufferLength;
    } MdlType;
    struct {
      WDFMEMORY Memory;
      PWDFMEMORY_OFFSET Offsets;
    } HandleType;
  } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG length) {
  *descriptor = WDF_MEMORY_DESCRIPTOR{};
  descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  descriptor->u.BufferType.Buffer = buffer;
  descriptor->u.BufferType.Length = length;
}

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR descriptor, WDFMEMORY memory,
                                              PWDFMEMORY_OFFSET offsets) {
  *descriptor = WDF_MEMORY_DESCRIPTOR{};
  descriptor->Type = WdfMemoryDescriptorTypeHandle;
  descriptor->u.HandleType.Memory = memory;
  descriptor->u.HandleType.Offsets = offsets;
}

// A pool buffer of BufferSize bytes (not zeroed) with the tag. Its parent is
// Attributes->ParentObject, else the driver. STATUS_INSUFFICIENT_RESOURCES when the pool
// allocation fails (fault point "pool.alloc"); STATUS_INVALID_PARAMETER for a size of 0.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, SIZE_T BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer);
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, SIZE_T* BufferSize);

// ---------------------------------------------------------------------------------------------
// USB target device, interface and pipes.

typedef enum _WDF_USB_PIPE_TYPE {
  WdfUsbPipeTypeInvalid = 0,
  WdfUsbPipeTypeControl,
  WdfUsbPipeTypeIsochronous,
  WdfUsbPipeTypeBulk,
  WdfUsbPipeTypeInterrupt,
} WDF_USB_PIPE_TYPE;

typedef struct _WDF_USB_PIPE_INFORMATION {
  ULONG Size;
  ULONG MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  UCHAR SettingIndex;
  WDF_USB_PIPE_TYPE PipeType;
  ULONG MaximumTransferSize;
} WDF_USB_PIPE_INFORMATION, *PWDF_USB_PIPE_INFORMATION;

inline VOID WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION info) {
  *info = WDF_USB_PIPE_INFORMATION{};
  info->Size = sizeof(WDF_USB_PIPE_INFORMATION);
}

typedef enum _WdfUsbTargetDeviceSelectConfigType {
  WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
  WdfUsbTargetDeviceSelectConfigTypeDeconfig = 1,
  WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 2,
  WdfUsbTargetDeviceSelectConfigTypeMultiInterface = 3,
} WdfUsbTargetDeviceSelectConfigType;

typedef struct _WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
  ULONG Size;
  WdfUsbTargetDeviceSelectConfigType Type;
  union {
    struct {
      UCHAR NumberConfiguredPipes;
      WDFUSBINTERFACE ConfiguredUsbInterface;
    } SingleInterface;
  } Types;
} WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, *PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS;

inline VOID WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params) {
  *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
  params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
  params->Type = WdfUsbTargetDeviceSelectConfigTypeSingleInterface;
}

// Creates the USB target device of a framework device (a child of it) and reads the device's
// descriptors.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice);
VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor);
// With no buffer or a too small one: STATUS_BUFFER_TOO_SMALL and *ConfigDescriptorLength set
// to the full length. Otherwise copies the configuration descriptor with its interfaces and
// endpoints.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength);
// Single-interface selection: SET_CONFIGURATION on the device, then the first interface's
// endpoints become the configured pipes, in descriptor order. Pipes of an earlier selection
// are deleted. A configuration with no interface succeeds with no interface configured.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params);
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice);
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex);
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface);
// The configured pipe at PipeIndex (endpoint order), or NULL past the last one.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo);
VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation);
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe);
// Lets reads of any length be sent (not only multiples of the maximum packet size).
VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe);

// ---------------------------------------------------------------------------------------------
// Requests, send options and I/O targets.

typedef enum _WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0x0,
  WdfRequestTypeRead = 0x3,
  WdfRequestTypeWrite = 0x4,
  WdfRequestTypeDeviceControlInternal = 0xF,
  WdfRequestTypeUsb = 0x40,
  WdfRequestTypeOther = 0x41,
} WDF_REQUEST_TYPE;

typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _WDF_USB_REQUEST_TYPE {
  WdfUsbRequestTypeInvalid = 0,
  WdfUsbRequestTypePipeWrite,
  WdfUsbRequestTypePipeRead,
  WdfUsbRequestTypeSelectConfig,
  WdfUsbRequestTypeSelectInterface,
  WdfUsbRequestTypeDeviceString,
  WdfUsbRequestTypeDeviceControlTransfer,
  WdfUsbRequestTypeDeviceUrb,
  WdfUsbRequestTypePipeUrb,
} WDF_USB_REQUEST_TYPE;

typedef struct _WDF_USB_REQUEST_COMPLETION_PARAMS {
  USBD_STATUS UsbdStatus;
  WDF_USB_REQUEST_TYPE Type;
  union {
    struct {
      WDFMEMORY Buffer;
      SIZE_T Length;
      SIZE_T Offset;
    } PipeWrite;
    struct {
      WDFMEMORY Buffer;
      SIZE_T Length;
      SIZE_T Offset;
    } PipeRead;
  } Parameters;
} WDF_USB_REQUEST_COMPLETION_PARAMS, *PWDF_USB_REQUEST_COMPLETION_PARAMS;

typedef struct _WDF_REQUEST_COMPLETION_PARAMS {
  ULONG Size;
  WDF_REQUEST_TYPE Type;
  IO_STATUS_BLOCK IoStatus;
  union {
    struct {
      PWDF_USB_REQUEST_COMPLETION_PARAMS Completion;
    } Usb;
  } Parameters;
} WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;

typedef VOID EVT_WDF_REQUEST_COMPLETION_ROUTINE(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context);
typedef EVT_WDF_REQUEST_COMPLETION_ROUTINE* PFN_WDF_REQUEST_COMPLETION_ROUTINE;

#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008

typedef struct _WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  LONGLONG Timeout;  // 100 ns units; negative = relative
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;

inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS options, ULONG flags) {
  *options = WDF_REQUEST_SEND_OPTIONS{};
  options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
  options->Flags = flags;
}

inline VOID WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS options, LONGLONG timeout) {
  options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
  options->Timeout = timeout;
}

inline constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000); }
inline constexpr LONGLONG WDF_REL_TIMEOUT_IN_US(ULONGLONG us) { return -static_cast<LONGLONG>(us * 10); }
inline constexpr LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG s) { return -static_cast<LONGLONG>(s * 10000000); }

#define WDF_REQUEST_REUSE_NO_FLAGS 0x00000000
#define WDF_REQUEST_REUSE_SET_NEW_IRP 0x00000001

typedef struct _WDF_REQUEST_REUSE_PARAMS {
  ULONG Size;
  ULONG Flags;
  NTSTATUS Status;
  PVOID NewIrp;
} WDF_REQUEST_REUSE_PARAMS, *PWDF_REQUEST_REUSE_PARAMS;

inline VOID WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS params, ULONG flags, NTSTATUS status) {
  *params = WDF_REQUEST_REUSE_PARAMS{};
  params->Size = sizeof(WDF_REQUEST_REUSE_PARAMS);
  params->Flags = flags;
  params->Status = status;
}

// A request object (parent: Attributes->ParentObject, else the driver). The target is unused.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request);
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext);
// Sends a formatted request. TRUE: it is pending and its completion routine will run (at
// DISPATCH_LEVEL, as a machine event, also when it fails). FALSE: not sent (target stopped or
// deleted, request not formatted for this target); WdfRequestGetStatus says why. Sending a
// request that is still pending is a verifier failure (WDF_REQUEST_SENT_TWICE). With a
// time-out option, a request still pending then is cancelled and completes with
// STATUS_IO_TIMEOUT.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options);
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);
// The completion parameters of a completed request (also of one passed to a synchronous control
// transfer): the status, the bytes moved and the USB completion with its USBD status.
VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params);
// Asks for a pending request to be cancelled; TRUE when it was pending. It then completes with
// STATUS_CANCELLED unless the device finished it first.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request);
// Makes a completed request reusable (formatting and completion routine are cleared). Reusing a
// pending request is a verifier failure (WDF_REQUEST_REUSED_PENDING).
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams);

typedef enum _WDF_IO_TARGET_SENT_IO_ACTION {
  WdfIoTargetSentIoUndefined = 0,
  WdfIoTargetCancelSentIo,
  WdfIoTargetWaitForSentIoToComplete,
  WdfIoTargetLeaveSentIoPending,
} WDF_IO_TARGET_SENT_IO_ACTION;

// A pipe's target accepts requests from its creation; a continuous reader reads only while its
// target is started. Start (re)submits the reader's reads; on a target already started it does
// nothing and answers STATUS_SUCCESS (a reader that gave up stays stopped).
NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget);
// Stops the target: requests and synchronous transfers sent to it from then on fail with
// STATUS_INVALID_DEVICE_STATE (unless sent with WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE),
// and its reader stops. WdfIoTargetCancelSentIo cancels what was sent (reads, requests and
// synchronous transfers: they complete STATUS_CANCELLED) and, at PASSIVE_LEVEL, waits until each
// has completed and its callback has returned; WdfIoTargetWaitForSentIoToComplete waits the same
// without cancelling; WdfIoTargetLeaveSentIoPending returns at once and leaves it pending.
VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action);

// ---------------------------------------------------------------------------------------------
// Pipe I/O.

typedef VOID EVT_WDF_USB_READER_COMPLETION_ROUTINE(WDFUSBPIPE Pipe, WDFMEMORY Buffer, SIZE_T NumBytesTransferred,
                                                   WDFCONTEXT Context);
typedef BOOLEAN EVT_WDF_USB_READERS_FAILED(WDFUSBPIPE Pipe, NTSTATUS Status, USBD_STATUS UsbdStatus);
typedef EVT_WDF_USB_READER_COMPLETION_ROUTINE* PFN_WDF_USB_READER_COMPLETION_ROUTINE;
typedef EVT_WDF_USB_READERS_FAILED* PFN_WDF_USB_READERS_FAILED;

typedef struct _WDF_USB_CONTINUOUS_READER_CONFIG {
  ULONG Size;
  SIZE_T TransferLength;
  SIZE_T HeaderLength;
  SIZE_T TrailerLength;
  UCHAR NumPendingReads;  // 0 = the default of 2
  PWDF_OBJECT_ATTRIBUTES BufferAttributes;
  PFN_WDF_USB_READER_COMPLETION_ROUTINE EvtUsbTargetPipeReadComplete;
  WDFCONTEXT EvtUsbTargetPipeReadCompleteContext;
  PFN_WDF_USB_READERS_FAILED EvtUsbTargetPipeReadersFailed;
} WDF_USB_CONTINUOUS_READER_CONFIG, *PWDF_USB_CONTINUOUS_READER_CONFIG;

#define WDF_USB_CONTINUOUS_READER_DEFAULT_READS 2

inline VOID WDF_USB_CONTINUOUS_READER_CONFIG_INIT(PWDF_USB_CONTINUOUS_READER_CONFIG config,
                                                  PFN_WDF_USB_READER_COMPLETION_ROUTINE evt_read_complete,
                                                  WDFCONTEXT context, SIZE_T transfer_length) {
  *config = WDF_USB_CONTINUOUS_READER_CONFIG{};
  config->Size = sizeof(WDF_USB_CONTINUOUS_READER_CONFIG);
  config->TransferLength = transfer_length;
  config->EvtUsbTargetPipeReadComplete = evt_read_complete;
  config->EvtUsbTargetPipeReadCompleteContext = context;
}

// Configures a continuous reader on an IN pipe: NumPendingReads reads of TransferLength bytes
// stay sent while the target is started; each completed read calls the completion callback at
// DISPATCH_LEVEL with a framework buffer (valid during the call) and the byte count, then is
// sent again. A failed read stops the reader: the other reads are cancelled (their data is
// lost) and the readers-failed callback runs at DISPATCH_LEVEL; TRUE resets the pipe
// (CLEAR_FEATURE ENDPOINT_HALT) once every read is back and restarts the reads, FALSE (or no
// callback) leaves the reader stopped until the target is stopped and started again. Without
// WdfUsbTargetPipeSetNoMaximumPacketSizeCheck the transfer length must be a multiple of the
// maximum packet size (else STATUS_INVALID_BUFFER_SIZE). Configuring a started target is a
// verifier failure (WDF_READER_ON_STARTED_TARGET); a second configuration fails with
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config);

// Writes the described bytes and waits (PASSIVE_LEVEL) until the device took them, or until the
// options' time-out passes: then the write is cancelled and the result is STATUS_IO_TIMEOUT.
NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten);
NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead);
// Clears the endpoint's halt (CLEAR_FEATURE ENDPOINT_HALT) and waits for the answer. The caller
// stops the target first (WdfIoTargetStop), has nothing out on the pipe and sends nothing until
// the reset returns. What the pipe still has out (left pending by a stop) is cancelled: it
// completes STATUS_CANCELLED. A reset of a target that is not stopped while transfers are out on
// it is a verifier failure (WDF_PIPE_RESET_ON_STARTED_TARGET); they are cancelled all the same.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions);
// Formats Request as a write of WriteMemory (from WriteOffset, or the whole buffer) on Pipe.
// A range outside the memory object fails with STATUS_INVALID_BUFFER_SIZE.
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset);
NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset);

// ---------------------------------------------------------------------------------------------
// Control transfers on the default pipe.

typedef enum _WDF_USB_BMREQUEST_DIRECTION {
  BmRequestHostToDevice = 0,
  BmRequestDeviceToHost = 1,
} WDF_USB_BMREQUEST_DIRECTION;

typedef enum _WDF_USB_BMREQUEST_TYPE {
  BmRequestStandard = 0,
  BmRequestClass = 1,
  BmRequestVendor = 2,
} WDF_USB_BMREQUEST_TYPE;

typedef enum _WDF_USB_BMREQUEST_RECIPIENT {
  BmRequestToDevice = 0,
  BmRequestToInterface = 1,
  BmRequestToEndpoint = 2,
  BmRequestToOther = 3,
} WDF_USB_BMREQUEST_RECIPIENT;

typedef union _WDF_USB_CONTROL_SETUP_PACKET {
  struct {
    union {
      struct {
        BYTE Recipient : 2;
        BYTE Reserved : 3;
        BYTE Type : 2;
        BYTE Dir : 1;
      } Request;
      BYTE Byte;
    } bm;
    BYTE bRequest;
    union {
      struct {
        BYTE LowByte;
        BYTE HiByte;
      } Bytes;
      USHORT Value;
    } wValue;
    union {
      struct {
        BYTE LowByte;
        BYTE HiByte;
      } Bytes;
      USHORT Value;
    } wIndex;
    USHORT wLength;
  } Packet;
  struct {
    BYTE Bytes[8];
  } Generic;
} WDF_USB_CONTROL_SETUP_PACKET, *PWDF_USB_CONTROL_SETUP_PACKET;

static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8, "setup packet is 8 bytes");

inline VOID WDF_USB_CONTROL_SETUP_PACKET_INIT(PWDF_USB_CONTROL_SETUP_PACKET packet, WDF_USB_BMREQUEST_DIRECTION direction,
                                              WDF_USB_BMREQUEST_RECIPIENT recipient, BYTE request, USHORT value,
                                              USHORT index) {
  *packet = WDF_USB_CONTROL_SETUP_PACKET{};
  packet->Packet.bm.Byte = static_cast<BYTE>((direction << 7) | (BmRequestStandard << 5) | recipient);
  packet->Packet.bRequest = request;
  packet->Packet.wValue.Value = value;
  packet->Packet.wIndex.Value = index;
}

inline VOID WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                     WDF_USB_BMREQUEST_DIRECTION direction,
                                                     WDF_USB_BMREQUEST_RECIPIENT recipient, BYTE request, USHORT value,
                                                     USHORT index) {
  WDF_USB_CONTROL_SETUP_PACKET_INIT(packet, direction, recipient, request, value, index);
  packet->Packet.bm.Byte = static_cast<BYTE>((direction << 7) | (BmRequestVendor << 5) | recipient);
}

inline VOID WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                    WDF_USB_BMREQUEST_DIRECTION direction,
                                                    WDF_USB_BMREQUEST_RECIPIENT recipient, BYTE request, USHORT value,
                                                    USHORT index) {
  WDF_USB_CONTROL_SETUP_PACKET_INIT(packet, direction, recipient, request, value, index);
  packet->Packet.bm.Byte = static_cast<BYTE>((direction << 7) | (BmRequestClass << 5) | recipient);
}

// Sends the setup packet with the described data stage (none when MemoryDescriptor is NULL) and
// waits (PASSIVE_LEVEL). wLength is taken from the descriptor's length. A STALL answers
// STATUS_UNSUCCESSFUL; a time-out cancels the transfer and answers STATUS_IO_TIMEOUT. A request
// passed in (not pending) holds the completion afterwards, USBD status included
// (WdfRequestGetCompletionParams), which tells a STALL from a device that does not respond.
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred);

// ---------------------------------------------------------------------------------------------
// The bus side: how the framework reaches a (simulated) USB device. Not for driver code.

namespace plat::usb {

// One transfer to or from a device. The submitter owns the record and the buffer until `done`
// has been called.
struct Transfer {
  UCHAR endpoint = 0;    // endpoint address (bit 7 = IN); 0 = default control pipe
  UCHAR setup[8] = {};   // control transfers: the setup packet (wLength = length)
  PUCHAR buffer = nullptr;
  ULONG length = 0;      // OUT: bytes to send; IN: room in the buffer
  // Written by the device before `done`:
  NTSTATUS status = STATUS_PENDING;
  USBD_STATUS usbd_status = USBD_STATUS_PENDING;
  ULONG actual = 0;      // bytes moved
  VOID (*done)(Transfer* transfer) = nullptr;
  PVOID context = nullptr;
  PVOID bus_private = nullptr;  // the device's own use
};

// A device on the bus, as the framework sees it.
class Device {
 public:
  // The 18-byte device descriptor.
  virtual VOID GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor) = 0;
  // Copies up to `room` bytes of the current configuration descriptor (with its interface and
  // endpoint descriptors) and returns its full length.
  virtual ULONG GetConfigDescriptor(PUCHAR buffer, ULONG room) = 0;
  // Starts a transfer. `done` is always called later, from a machine event at DISPATCH_LEVEL,
  // never from inside Submit.
  virtual VOID Submit(Transfer* transfer) = 0;
  // Asks for a submitted transfer to end with STATUS_CANCELLED; no effect once it has finished.
  virtual VOID Cancel(Transfer* transfer) = 0;

 protected:
  ~Device() = default;
};

// Binds a bus device to a device object (for WdfDeviceMiniportCreate); nullptr unbinds.
VOID Bind(PDEVICE_OBJECT device_object, Device* device);
Device* Find(PDEVICE_OBJECT device_object);

// Forgets every framework object and binding without callbacks or I/O (a fresh process for
// the next machine; for test fixtures).
VOID ResetFramework();

// Shells of deleted objects the framework still keeps (to name a later use of their handles): the
// last kShellsKept deleted objects at least, in every build and across unloads and loads; no more
// than kShellsKept + kShellsSlack once nothing on the bus can complete into one.
inline constexpr std::size_t kShellsKept = 4096;
inline constexpr std::size_t kShellsSlack = 512;
std::size_t RetainedShells();
// Framework objects not deleted.
std::size_t LiveObjects();

}  // namespace plat::usb
