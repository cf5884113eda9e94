// Base types, status codes and list primitives of the simulated kernel.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives driver code the basic Windows kernel vocabulary on a host compiler: fixed-width types,
// status codes with severity tests, IRQL numbers and intrusive lists. The list functions work on
// links embedded in the caller's own structures; they allocate nothing and take no lock, so
// callers must serialise access. A doubly linked list is a ring through its head, which must be
// initialised before any other list call. CONTAINING_RECORD leads from a link back to the
// structure around it.
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef std::uint8_t UCHAR, *PUCHAR;
typedef std::uint8_t BYTE, *PBYTE;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef std::uint16_t USHORT, *PUSHORT;
typedef std::int16_t SHORT, *PSHORT;
// Fixed at 16 bits even where the host's wchar_t is wider, so a byte length is always twice the
// count of code units.
typedef std::uint16_t WCHAR, *PWCHAR, *PWSTR;
typedef const WCHAR* PCWSTR;
typedef std::uint32_t ULONG, *PULONG;
typedef std::int32_t LONG, *PLONG;
typedef std::int32_t INT, *PINT;
typedef std::uint32_t UINT, *PUINT;
typedef std::uint64_t ULONGLONG, *PULONGLONG;
typedef std::int64_t LONGLONG, *PLONGLONG;
typedef std::uint64_t ULONG64, *PULONG64;
typedef std::int64_t LONG64, *PLONG64;
typedef std::uintptr_t ULONG_PTR, *PULONG_PTR;
typedef std::intptr_t LONG_PTR, *PLONG_PTR;
typedef std::size_t SIZE_T, *PSIZE_T;
// One byte wide: storing 0x100 here keeps only the low byte and yields FALSE, so compare a flag
// test with 0 before storing it.
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef PVOID HANDLE, *PHANDLE;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG ACCESS_MASK;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// Both views share the same eight bytes, low half first as on a little-endian processor: QuadPart
// 0x100000002 reads as HighPart 1 and LowPart 2.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING, STRING, *PSTRING;

// Tests only the sign bit, so STATUS_TIMEOUT and STATUS_PENDING pass as success and need their own
// comparison. STATUS_BUFFER_OVERFLOW (0x80000005) fails here, yet NT_ERROR is false for it because
// its top two bits are 2.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// Severity 3 (the top two bits set): an error status, as opposed to success, information or a
// warning.
#define NT_ERROR(s) ((((ULONG)(s)) >> 30) == 3)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_NDIS_CLOSING ((NTSTATUS)0xC0230002L)
#define STATUS_NDIS_ADAPTER_NOT_FOUND ((NTSTATUS)0xC0230006L)
#define STATUS_NDIS_DEVICE_FAILED ((NTSTATUS)0xC0230008L)
#define STATUS_NDIS_MULTICAST_FULL ((NTSTATUS)0xC0230009L)
#define STATUS_NDIS_MULTICAST_EXISTS ((NTSTATUS)0xC023000AL)
#define STATUS_NDIS_MULTICAST_NOT_FOUND ((NTSTATUS)0xC023000BL)
#define STATUS_NDIS_REQUEST_ABORTED ((NTSTATUS)0xC023000CL)
#define STATUS_NDIS_RESET_IN_PROGRESS ((NTSTATUS)0xC023000DL)
#define STATUS_NDIS_INVALID_PACKET ((NTSTATUS)0xC023000FL)
#define STATUS_NDIS_ADAPTER_NOT_READY ((NTSTATUS)0xC0230011L)
#define STATUS_NDIS_INVALID_LENGTH ((NTSTATUS)0xC0230014L)
#define STATUS_NDIS_INVALID_DATA ((NTSTATUS)0xC0230015L)
#define STATUS_NDIS_BUFFER_TOO_SHORT ((NTSTATUS)0xC0230016L)
#define STATUS_NDIS_INVALID_OID ((NTSTATUS)0xC0230017L)
#define STATUS_NDIS_FILE_NOT_FOUND ((NTSTATUS)0xC023001BL)
#define STATUS_NDIS_MEDIA_DISCONNECTED ((NTSTATUS)0xC023001FL)
#define STATUS_NDIS_PAUSED ((NTSTATUS)0xC023002AL)
#define STATUS_NDIS_LOW_POWER_STATE ((NTSTATUS)0xC023002FL)
#define STATUS_NDIS_NOT_SUPPORTED ((NTSTATUS)0xC02300BBL)
// Severity 1, unlike its neighbours: NT_SUCCESS accepts it.
#define STATUS_NDIS_INDICATION_REQUIRED ((NTSTATUS)0x40230001L)
#define STATUS_NDIS_DOT11_AUTO_CONFIG_ENABLED ((NTSTATUS)0xC0232000L)
#define STATUS_NDIS_DOT11_MEDIA_IN_USE ((NTSTATUS)0xC0232001L)
#define STATUS_NDIS_DOT11_POWER_STATE_INVALID ((NTSTATUS)0xC0232002L)

// IRQLs of an x64 processor as the driver sees them.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// Doubly linked list.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Singly linked list.
typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _SLIST_ENTRY {
  struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

typedef struct _SLIST_HEADER {
  PSLIST_ENTRY Next;
  USHORT Depth;
  USHORT Sequence;
} SLIST_HEADER, *PSLIST_HEADER;

// Subtracts the field's offset: with the field at offset 16, address 0x1010 gives 0x1000. A null
// address does not stay null unless the offset is 0, so test the link first.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - offsetof(type, field)))

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The operand of sizeof is not evaluated, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Needs no head, since the neighbours are joined directly. They are the same node only when the
// head alone remains, so TRUE means the list is now empty. The entry keeps its stale links;
// removing it again would corrupt the ring.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list this returns the head itself, not null, so check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// The entry must not be on a list already. When the list is empty, prev is the head, so the same
// four writes set both of its links.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY prev = head->Blink;
  entry->Flink = head;
  entry->Blink = prev;
  prev->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY next = head->Flink;
  entry->Flink = next;
  entry->Blink = head;
  next->Blink = entry;
  head->Flink = entry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  entry->Next = head->Next;
  head->Next = entry;
}
// Returns null when empty. The popped entry's Next still points into the list.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first != nullptr) head->Next = first->Next;
  return first;
}
