/*
 * Walks 802.11 information elements, each an id byte, a length byte and that many payload bytes,
 * and returns pointers into the caller's buffer without copying. MpIeFindElement does the
 * bounds-checked search that the other finders build on. The vendor search repeats it past each
 * vendor element that does not match, and the HT lookups can try a standard element id before
 * falling back to the vendor form. Results stay valid only as long as the buffer does.
 */
#include "winvista/mp_ie.h"

#include <platform/nt.h>

#include <cstring>

#include "net80211/ieee80211_var.h"

namespace {

// The top bit is clear, so NT_SUCCESS takes this value for a success; compare with STATUS_SUCCESS
// instead.
constexpr NTSTATUS kNotAccepted = (NTSTATUS)0x00010003L;
constexpr NTSTATUS kInvalidLength = (NTSTATUS)0xC0010014L;

// Continues the search for a vendor element whose payload starts with the big-endian oui/type word
// and carries at least minPayload bytes after it.
NTSTATUS FindVendor(const UCHAR* ies, ULONG length, ULONG ouiType, ULONG minPayload, PUCHAR payloadLength,
                    const UCHAR** payload) {
  *payloadLength = 0;
  *payload = nullptr;
  const UCHAR* run = ies;
  ULONG remaining = length;
  for (;;) {
    UCHAR len = 0;
    const UCHAR* body = nullptr;
    NTSTATUS status = MpIeFindElement(run, remaining, MP_IE_VENDOR, &len, &body);
    if (status != STATUS_SUCCESS) return status;
    // The four-byte oui/type word must fit before it is read, which also keeps len - 4 from going
    // negative.
    if (len >= 4) {
      ULONG word;
      std::memcpy(&word, body, 4);
      // The swap turns the little-endian load back into wire order: bytes 00 50 F2 01 compare as
      // 0x0050F201.
      if (MpByteSwap32(word) == ouiType && (ULONG)(len - 4) >= minPayload) {
        *payloadLength = (UCHAR)(len - 4);
        *payload = body + 4;
        return STATUS_SUCCESS;
      }
    }
    // Resumes just behind the rejected element. With len 6, next is run + 8 and remaining drops by
    // 8, so each round consumes at least the two header bytes and the search ends.
    const UCHAR* next = body + len;
    remaining -= (ULONG)(next - run);
    run = next;
  }
}

}  // namespace

// Checks that the elements from startOffset on fit in the buffer. goodLength counts from
// startOffset, not from ies. A single leftover byte cannot hold a header and is left out of the
// count without failing: 01 02 AA BB 05 gives success with goodLength 4.
NTSTATUS MpIeValidateList(const UCHAR* ies, ULONG totalLength, ULONG startOffset, PULONG goodLength) {
  *goodLength = 0;
  if (startOffset > totalLength) return kNotAccepted;
  const UCHAR* run = ies + startOffset;
  ULONG remaining = totalLength - startOffset;
  ULONG position = 0;
  while (remaining >= 2) {
    UCHAR len = run[position + 1];
    remaining -= 2;
    position += 2;
    if (len == 0) continue;
    if (len > remaining) {
      *goodLength = position;
      return kNotAccepted;
    }
    remaining -= len;
    position += len;
  }
  *goodLength = position;
  return STATUS_SUCCESS;
}

// Returns the first element with this id, even if its payload is empty. An element that claims
// more bytes than are left ends the search as not found, and both outputs stay zero and null.
NTSTATUS MpIeFindElement(const UCHAR* ies, ULONG length, UCHAR id, PUCHAR payloadLength,
                         const UCHAR** payload) {
  *payloadLength = 0;
  *payload = nullptr;
  ULONG position = 0;
  while (length - position >= 2) {
    UCHAR len = ies[position + 1];
    // Since only elements that fit are stepped over, position never passes length and the unsigned
    // subtraction cannot wrap. With 2 bytes left and len 1, 3 > 2 stops the walk.
    if ((ULONG)len + 2 > length - position) break;
    if (ies[position] == id) {
      *payloadLength = len;
      *payload = ies + position + 2;
      return STATUS_SUCCESS;
    }
    position += 2u + len;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS MpIeGetDsChannel(const UCHAR* ies, ULONG length, PUCHAR channel) {
  UCHAR len = 0;
  const UCHAR* body = nullptr;
  NTSTATUS status = MpIeFindElement(ies, length, MP_IE_DS_PARAMS, &len, &body);
  if (status != STATUS_SUCCESS) return status;
  // Any length but one byte is rejected, and channel is written only on success.
  if (len != 1) return kInvalidLength;
  *channel = body[0];
  return STATUS_SUCCESS;
}

NTSTATUS MpIeFindWpaElement(const UCHAR* ies, ULONG length, PUCHAR payloadLength, const UCHAR** payload) {
  return FindVendor(ies, length, 0x0050F201u, 0, payloadLength, payload);
}

NTSTATUS MpIeFindVendorHtCapability(const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                                    const UCHAR** payload) {
  return FindVendor(ies, length, 0x00904C33u, MP_IE_HT_MIN_PAYLOAD, payloadLength, payload);
}

NTSTATUS MpIeFindVendorHtInformation(const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                                     const UCHAR** payload) {
  return FindVendor(ies, length, 0x00904C34u, MP_IE_HT_MIN_PAYLOAD, payloadLength, payload);
}

// With dup set, the standard element wins if its payload is long enough. A missing or short one
// falls through to the vendor element, whose reported payload starts after the oui/type word, so
// both forms hand back data without a prefix.
static NTSTATUS FindHt(BOOLEAN dup, UCHAR id, ULONG vendorType, const UCHAR* ies, ULONG length,
                       PUCHAR payloadLength, const UCHAR** payload) {
  *payload = nullptr;
  if (dup) {
    UCHAR len = 0;
    const UCHAR* body = nullptr;
    if (MpIeFindElement(ies, length, id, &len, &body) == STATUS_SUCCESS && len >= MP_IE_HT_MIN_PAYLOAD) {
      *payloadLength = len;
      *payload = body;
      return STATUS_SUCCESS;
    }
  }
  return FindVendor(ies, length, vendorType, MP_IE_HT_MIN_PAYLOAD, payloadLength, payload);
}

NTSTATUS MpIeFindHtCapabilityEx(BOOLEAN htDupIeEnable, const UCHAR* ies, ULONG length,
                                PUCHAR payloadLength, const UCHAR** payload) {
  return FindHt(htDupIeEnable, MP_IE_HT_CAP, 0x00904C33u, ies, length, payloadLength, payload);
}

NTSTATUS MpIeFindHtInformationEx(BOOLEAN htDupIeEnable, const UCHAR* ies, ULONG length,
                                 PUCHAR payloadLength, const UCHAR** payload) {
  return FindHt(htDupIeEnable, MP_IE_HT_INFO, 0x00904C34u, ies, length, payloadLength, payload);
}

// Takes the choice of trying the standard element first from the interface's iv_ht_dup_ie setting;
// MpIeFindHtInformation does the same.
NTSTATUS MpIeFindHtCapability(ieee80211_vap* vap, const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                              const UCHAR** payload) {
  return MpIeFindHtCapabilityEx(vap->iv_ht_dup_ie != 0, ies, length, payloadLength, payload);
}

NTSTATUS MpIeFindHtInformation(ieee80211_vap* vap, const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                               const UCHAR** payload) {
  return MpIeFindHtInformationEx(vap->iv_ht_dup_ie != 0, ies, length, payloadLength, payload);
}
