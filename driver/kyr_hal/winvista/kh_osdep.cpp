// Hardware-layer entry from the driver core and its OS glue: chip selection, tunables,
// allocation and the silent print.
#include "kyr_hal/winvista/kh_osdep.h"

#include <cstdarg>
#include <cstring>

#include "kyr_hal/kyr_hal_params.h"
#include "winvista/mp_alloc.h"

// Copy of the last attach record; the allocator falls back on its adapter handle while an object
// does not yet carry its own.
kyr_hal_attach_args kyr_hal_attach_copy;

namespace {
constexpr const char kSourceUnit[] = "kh_osdep";
}  // namespace

const kyr_hal_params kyr_hal_params_default = {
    /*halPciePowerSaveEnable*/ 0, /*halPcieL1SKPEnable*/ 1, /*halPcieClockReq*/ 0, /*htEnable*/ 1,
    /*ofdmTrigLow*/ 200, /*ofdmTrigHigh*/ 500, /*cckTrigHigh*/ 200, /*cckTrigLow*/ 100,
    /*enableANI*/ 1, /*noiseImmunityLvl*/ 4, /*ofdmWeakSigDet*/ 1, /*cckWeakSigThr*/ 0,
    /*spurImmunityLvl*/ 2, /*firStepLvl*/ 0, /*rssiThrHigh*/ 40, /*rssiThrLow*/ 7,
    /*antennaSwitch*/ 0, /*antennaSwitchSwap*/ 0, /*forceBias*/ 0, /*forceBiasAuto*/ 1,
    /*disableTurboG*/ 2, /*radioSwitch*/ 0, /*antDiversityEnable*/ 0, /*antMonitorDur1*/ 100,
    /*antMonitorDur2*/ 1, /*antNiceSigThr*/ 48, /*defaultAntenna*/ 0,
};

// Live tunables, replaced as a whole by kyr_hal_set_params. Until that runs, the two copies below
// hold the same start values as the default block: 2 for disableTurboG and 48 for antNiceSigThr.
kyr_hal_params kyr_hal_tunables = kyr_hal_params_default;
ULONG kyr_hal_disable_turbo_g = 2;
UCHAR kyr_hal_ant_nice_sig_thr[2] = {48, 48};

// A null block leaves the tunables and both copies as they were.
void kyr_hal_set_params(const kyr_hal_params* params) {
  if (params == nullptr) return;
  kyr_hal_tunables = *params;
  // The block keeps antMonitorDur1 in one byte while its range reaches 1000: 256, 512 and 768
  // arrive as 0, and the diversity step divides by it. Such a value takes the default.
  if (kyr_hal_tunables.antMonitorDur1 == 0) kyr_hal_tunables.antMonitorDur1 = kyr_hal_params_default.antMonitorDur1;
  kyr_hal_disable_turbo_g = params->disableTurboG;
  kyr_hal_ant_nice_sig_thr[0] = params->antNiceSigThr;
  kyr_hal_ant_nice_sig_thr[1] = params->antNiceSigThr;
}

// Answers with enableANI alone and does not read ah, so the value is shared by all objects.
ULONG kyr_hal_get_param(kyr_hal* ah) {
  (void)ah;
  return kyr_hal_tunables.enableANI;
}

// The null test comes first because KYR_HAL_PRIV is then applied to ah. A caller that has no
// object yet may pass null and gets the adapter of the last attach record.
PVOID kyr_hal_get_osdev(kyr_hal* ah) {
  if (ah != nullptr && KYR_HAL_PRIV(ah)->ah_osdev != nullptr) return KYR_HAL_PRIV(ah)->ah_osdev;
  return kyr_hal_attach_copy.adapter;
}

// Returns a zeroed block, or null when the allocation fails, so callers must test the result. The
// unit name and line recorded with the block are those of this call, not the caller's. Release it
// with kyr_hal_free.
PVOID kyr_hal_malloc(kyr_hal* ah, ULONG size) {
  PVOID p = MpAllocTracked(kyr_hal_get_osdev(ah), size, MP_TAG_HAL, MP_PRIORITY_NORMAL, kSourceUnit, __LINE__, 0);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void kyr_hal_free(PVOID block) {
  if (block != nullptr) MpFreeTracked(block);
}

USHORT kyr_hal_analog_rev(kyr_hal* ah) {
  (void)ah;
  return (USHORT)kyr_hal_reverse_bits(0x62, 8);
}

// The search stops at the first row that matches, so a second row with the same devid would not be
// reached. When the chip's attach itself returns null, the status is left as that attach set it.
kyr_hal* kyr_hal_dispatch(const kyr_hal_chip_row* table, ULONG rows, USHORT devid, kyr_softc* sc, ULONG config,
                          kyrusb_softc* usb, HAL_STATUS* status) {
  kyr_hal_chip_attach_fn attach = nullptr;
  for (ULONG i = 0; i < rows; i++) {
    if (table[i].devid == devid) {
      attach = table[i].attach;
      break;
    }
  }
  if (attach == nullptr) {
    if (status) *status = HAL_ENOTSUPP;
    return nullptr;
  }
  kyr_hal* ah = attach(devid, sc, config, usb, status);
  if (ah == nullptr) return nullptr;
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  ah->ah_devid = p->ah_devid;
  ah->ah_subrev = p->ah_subrev;
  ah->ah_macFamily = p->ah_macFamily;
  ah->ah_macVersion = p->ah_macVersion;
  ah->ah_macRev = p->ah_macRev;
  ah->ah_phyRev = p->ah_phyRev;
  ah->ah_analogRev = p->ah_analogRev;
  ah->ah_sc = sc;
  // Gives the object its own adapter handle, so later allocations for it no longer depend on the
  // shared attach record, which the next attach may overwrite.
  if (p->ah_osdev == nullptr) p->ah_osdev = kyr_hal_attach_copy.adapter;
  return ah;
}

void kyr_hal_detach(kyr_hal* ah) {
  if (ah != nullptr && ah->ops.Detach != nullptr) ah->ops.Detach(ah);
}

// ---- Silent print ----

namespace {

// Bounded output. Put drops what does not fit and keeps the last byte for the NUL: with size 4,
// "abcdef" stores "abc" and n stays at 3. The size must not be 0 when the NUL is written, which
// kyr_hal_vformat checks first.
struct Out {
  char* buf;
  ULONG size;
  ULONG n;
  void Put(char c) {
    if (n + 1 < size) buf[n++] = c;
  }
};

// Digits are gathered lowest first and written out backwards; 24 places are enough, since a 64-bit
// value has at most 20 decimal digits. Value 42 with width 6 and precision 4 gives two zeros, len
// 4 and two leading spaces: "  0042". The caller passes the magnitude in v and the sign in neg.
void PutNumber(Out& o, unsigned long long v, unsigned base, bool upper, bool neg, bool left, bool zero,
               bool plus, bool space, int width, int prec) {
  char digits[24];
  int nd = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Zero printed with precision 0 yields no digit at all, as in standard printf.
  if (v == 0 && prec != 0) digits[nd++] = '0';
  while (v != 0) {
    digits[nd++] = set[v % base];
    v /= base;
  }
  int zeros = prec > nd ? prec - nd : 0;
  const char sign = neg ? '-' : (plus ? '+' : (space ? ' ' : 0));
  int len = nd + zeros + (sign ? 1 : 0);
  // Zero padding turns the missing width into leading zeros after the sign: -42 with width 6 has
  // len 3, gains three zeros and prints "-00042". A given precision or left alignment switches it
  // off.
  if (zero && !left && prec < 0 && width > len) {
    zeros += width - len;
    len = width;
  }
  if (!left)
    for (int i = len; i < width; i++) o.Put(' ');
  if (sign) o.Put(sign);
  for (int i = 0; i < zeros; i++) o.Put('0');
  while (nd > 0) o.Put(digits[--nd]);
  if (left)
    for (int i = len; i < width; i++) o.Put(' ');
}

}  // namespace

// A null format yields an empty string. With size 0 nothing is written, not even the NUL.
ULONG kyr_hal_vformat(char* buf, ULONG size, const char* format, va_list ap) {
  Out o{buf, size, 0};
  if (size == 0) return 0;
  for (const char* f = format; f != nullptr && *f != 0; f++) {
    if (*f != '%') {
      o.Put(*f);
      continue;
    }
    f++;
    bool left = false, zero = false, plus = false, space = false;
    for (;; f++) {
      if (*f == '-') left = true;
      else if (*f == '0') zero = true;
      else if (*f == '+') plus = true;
      else if (*f == ' ') space = true;
      else if (*f == '#') {}
      else break;
    }
    int width = 0;
    if (*f == '*') {
      width = va_arg(ap, int);
      f++;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    // -1 means no precision was given, which differs from 0: a lone '.' sets 0.
    int prec = -1;
    if (*f == '.') {
      f++;
      prec = 0;
      if (*f == '*') {
        prec = va_arg(ap, int);
        f++;
      } else {
        while (*f >= '0' && *f <= '9') prec = prec * 10 + (*f++ - '0');
      }
    }
    int lng = 0;  // -2 hh, -1 h, 1 l, 2 ll, 3 z
    if (*f == 'h') { lng = -1; if (*++f == 'h') { lng = -2; f++; } }
    else if (*f == 'l') { lng = 1; if (*++f == 'l') { lng = 2; f++; } }
    else if (*f == 'z') { lng = 3; f++; }
    const char conv = *f;
    // The format ended inside a conversion. Leaving here keeps the loop's f++ from stepping past
    // the NUL.
    if (conv == 0) break;
    switch (conv) {
      case 'd': case 'i': {
        // Variadic arguments narrower than int arrive as int, so h and hh are read as int and cut
        // down afterwards: 300 under %hhd prints 44.
        long long v = lng == 2 ? va_arg(ap, long long) : lng == 1 ? va_arg(ap, long)
                      : lng == 3 ? (long long)va_arg(ap, long) : va_arg(ap, int);
        if (lng == -1) v = (short)v;
        if (lng == -2) v = (signed char)v;
        const bool neg = v < 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
        // has no signed form.
        const unsigned long long mag = neg ? 0ull - (unsigned long long)v : (unsigned long long)v;
        PutNumber(o, mag, 10, false, neg, left, zero, plus, space, width, prec);
        break;
      }
      case 'u': case 'x': case 'X': {
        unsigned long long v = lng == 2 ? va_arg(ap, unsigned long long) : lng == 1 ? va_arg(ap, unsigned long)
                               : lng == 3 ? (unsigned long long)va_arg(ap, size_t) : va_arg(ap, unsigned);
        if (lng == -1) v = (unsigned short)v;
        if (lng == -2) v = (unsigned char)v;
        PutNumber(o, v, conv == 'u' ? 10 : 16, conv == 'X', false, left, zero, false, false, width, prec);
        break;
      }
      case 'p': {
        const unsigned long long v = (unsigned long long)(uintptr_t)va_arg(ap, void*);
        o.Put('0');
        o.Put('x');
        PutNumber(o, v, 16, false, false, left, zero, false, false, width > 2 ? width - 2 : 0, prec);
        break;
      }
      case 'c': {
        const char c = (char)va_arg(ap, int);
        if (!left) for (int i = 1; i < width; i++) o.Put(' ');
        o.Put(c);
        if (left) for (int i = 1; i < width; i++) o.Put(' ');
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) s = "(null)";
        // The precision is tested before the byte is needed in the output, and it caps the text:
        // "%.3s" of "abcdef" prints "abc".
        int len = 0;
        while (s[len] != 0 && (prec < 0 || len < prec)) len++;
        if (!left) for (int i = len; i < width; i++) o.Put(' ');
        for (int i = 0; i < len; i++) o.Put(s[i]);
        if (left) for (int i = len; i < width; i++) o.Put(' ');
        break;
      }
      case '%':
        o.Put('%');
        break;
      // An unknown conversion is echoed and takes no argument, so the conversions after it read
      // from that same position.
      default:
        o.Put('%');
        o.Put(conv);
        break;
    }
  }
  o.buf[o.n] = 0;
  return o.n;
}

// The messages go nowhere, so none is formatted: the transmit path prints on every frame.
NTSTATUS kyr_hal_vprintf(kyr_hal* ah, const char* format, va_list ap) {
  (void)ah;
  (void)format;
  (void)ap;
  return STATUS_SUCCESS;
}

NTSTATUS kyr_hal_printf(kyr_hal* ah, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const NTSTATUS st = kyr_hal_vprintf(ah, format, ap);
  va_end(ap);
  return st;
}
