// Tracked pool: tags, sizes, callers, guard bytes, fill patterns, leak report, lookaside lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/machine_impl.h"

namespace plat::core {

namespace {

// PoolFree compares the guard as two 64-bit words, so changing this size means changing that check
// too.
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kNewFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;
// Masked out of both tags before they are compared, so 0xE4636261 at the free matches 0x64636261
// at the allocation.
constexpr ULONG kProtectedTagBit = 0x80000000u;

// What the pool keeps of a live block; the texts of a report are made only when one is asked for.
struct Info {
  // The size asked for, without the guard, which starts exactly this many bytes into the block.
  std::size_t size;
  ULONG tag;
  // Only the pointers to these two texts are kept, so the texts must outlive the block.
  const char* call;
  const char* file;
  int line;
  char context[48];  // the allocating context's name (cut at 47 bytes)
  VTime time;
  // Counts up from 1 and is never reused, so it gives the order of allocation even when an address
  // comes back.
  std::uint64_t serial;
};

std::uint64_t Key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A block is in here from its allocation until PoolFree accepts it; a refused free leaves the
// entry alone.
FlatMap<Info> g_live;
// The most recent frees, so that a double free is named as one: the set holds each address with
// the serial of its free, the ring the order in which they go again. Kept small, so that its
// lookup in every free stays in the cache; an older double free is still refused, as a block the
// pool does not know. An address allocated again stays in the set: a free looks among the live
// blocks first.
constexpr std::size_t kFreedKept = 1u << 14;
FlatMap<std::uint64_t> g_freed;
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_freed_ring;  // address, free serial
std::uint64_t g_free_serial = 0;

// The ring fills by appending, then each free overwrites the oldest slot. Serials start at 1, so
// with 16384 slots serial 16385 lands on index 0, where serial 1 was.
void NoteFreed(std::uint64_t key) {
  const std::uint64_t serial = ++g_free_serial;
  if (g_freed_ring.size() < kFreedKept) {
    g_freed_ring.emplace_back(key, serial);
  } else {
    auto& oldest = g_freed_ring[(serial - 1) % kFreedKept];
    const std::uint64_t* kept = g_freed.Find(oldest.first);
    // An address may have been freed again since this slot was written. If it was freed as serial
    // 1 and again as serial 5, the set holds 5, and retiring the slot of serial 1 must not drop
    // it.
    if (kept != nullptr && *kept == oldest.second) g_freed.Erase(oldest.first);
    oldest = {key, serial};
  }
  g_freed[key] = serial;
}

std::uint64_t g_serial = 0;
// The value of g_serial at the last MarkBaseline; blocks with a higher serial count as new.
std::uint64_t g_baseline = 0;

std::string WhereText(const char* file, int line) {
  if (file == nullptr) return "?";
  const char* base = std::strrchr(file, '/');
  return Format("%s:%d", base != nullptr ? base + 1 : file, line);
}

// Builds a report entry from the record of a live block, which PoolFree erases later.
mem::Block ToBlock(const void* p, const Info& i) {
  mem::Block b;
  b.address = p;
  b.size = i.size;
  b.tag = i.tag;
  b.call = i.call;
  b.where = WhereText(i.file, i.line);
  b.context = i.context;
  b.time = i.time;
  b.serial = i.serial;
  return b;
}

}  // namespace

// Checks come first and nothing is recorded until malloc has succeeded, so each early return hands
// back null and leaves g_live as it was. PoolFree relies on the layout made here: the caller's
// bytes, then the guard directly behind them.
void* PoolAllocate(std::size_t size, ULONG tag, bool paged, const char* call, const char* file, int line) {
  Machine::Impl* m = M();
  Context& c = Cur();
  if (m != nullptr) m->PreemptPoint(call);
  // Non-paged memory may be taken up to and including DISPATCH_LEVEL, paged memory only below it.
  // At DISPATCH_LEVEL itself a paged request is therefore refused and a non-paged one goes on.
  if (c.irql > DISPATCH_LEVEL || (paged && c.irql >= DISPATCH_LEVEL)) {
    verifier::Fail(verifier::rule::kIrqlTooHigh, Site(call, file, line),
                   Format("%s pool allocation at IRQL %d", paged ? "paged" : "non-paged", c.irql));
    return nullptr;
  }
  // The tag is turned into text only while fault rules are armed, which spares ordinary
  // allocations the string. A hit looks to the caller like exhausted memory.
  if (faults::Hit("pool.alloc", FaultRulesArmed() ? mem::TagString(tag) : std::string())) return nullptr;
  // A request for 0 bytes still gets a block of its own, made up of the guard alone.
  auto* p = static_cast<unsigned char*>(std::malloc(size + kGuard));
  if (p == nullptr) return nullptr;
  // The contents are deliberately not zero, so code that counts on cleared memory shows itself.
  std::memset(p, kNewFill, size);
  std::memset(p + size, kGuardByte, kGuard);
  Info& info = g_live[Key(p)];
  info.size = size;
  info.tag = tag;
  info.call = call;
  info.file = file;
  info.line = line;
  // The name is cut to leave room for the terminator: 60 characters are stored as the first 47 and
  // a zero byte.
  const std::size_t n = std::min(c.name.size(), sizeof info.context - 1);
  std::memcpy(info.context, c.name.data(), n);
  info.context[n] = '\0';
  info.time = m != nullptr ? m->now : 0;
  info.serial = ++g_serial;
  return p;
}

// Null, unknown and wrongly tagged pointers are reported and nothing is freed. An overrun is
// reported too, but the free then goes on, since the block itself is known.
void PoolFree(void* p, ULONG tag, bool check_tag, const char* call, const char* file, int line) {
  Machine::Impl* m = M();
  const Where site{call, file, line};
  if (p == nullptr) {
    verifier::Fail(verifier::rule::kFreeUnknown, site, "NULL pointer freed");
    return;
  }
  Info* found = g_live.Find(Key(p));
  if (found == nullptr) {
    if (g_freed.Find(Key(p)) != nullptr)
      verifier::Fail(verifier::rule::kDoubleFree, site, Format("block %p was already freed", p));
    else
      verifier::Fail(verifier::rule::kFreeUnknown, site, Format("%p is not a block of the pool", p));
    return;
  }
  Info& info = *found;
  // Skipped for the calls that carry no tag. On a mismatch the block stays live, so it can still
  // be freed with the right tag and otherwise counts as a leak.
  if (check_tag && (tag & ~kProtectedTagBit) != (info.tag & ~kProtectedTagBit)) {
    verifier::Fail(verifier::rule::kWrongTag, site,
                   Format("block of %zu bytes allocated with tag '%s' at %s, freed with tag '%s'", info.size,
                          mem::TagString(info.tag).c_str(), WhereText(info.file, info.line).c_str(),
                          mem::TagString(tag).c_str()));
    return;
  }
  auto* bytes = static_cast<unsigned char*>(p);
  // The guard whole first (two words); byte by byte only to name the first one written.
  static constexpr std::uint64_t kGuardWord = 0x0101010101010101ull * kGuardByte;
  std::uint64_t guard[2];
  // Copied out rather than read in place, because the guard of a block of, say, 5 bytes is not
  // aligned for 64-bit access.
  std::memcpy(guard, bytes + info.size, sizeof guard);
  static_assert(sizeof guard == kGuard);
  // With both words intact the condition fails at once and no byte is looked at. For a block of
  // 100 bytes whose first changed byte is at offset 103, i is 3 and the report says 4 bytes past
  // the end.
  for (std::size_t i = 0; (guard[0] != kGuardWord || guard[1] != kGuardWord) && i < kGuard; ++i) {
    if (bytes[info.size + i] != kGuardByte) {
      verifier::Fail(verifier::rule::kOverrun, site,
                     Format("block of %zu bytes tag '%s' allocated at %s was written %zu byte(s) past its end",
                            info.size, mem::TagString(info.tag).c_str(), WhereText(info.file, info.line).c_str(), i + 1));
      break;
    }
  }
  // Has to come before the fill and the erase, while the contents and the record are still there.
  verifier::CheckRangeIdle(p, info.size, site);
  std::memset(p, kFreedFill, info.size);
  // The record goes before the memory does, so the heap can hand out the address again without
  // meeting an old entry. After this line info no longer refers to a live record and must not be
  // used.
  g_live.Erase(Key(p));
  NoteFreed(Key(p));
  std::free(p);
  // Comes last, when both maps already agree that the block is gone.
  if (m != nullptr) m->PreemptPoint(call);
}

}  // namespace plat::core

namespace plat::mem {

// Reads the lowest byte first, so 0x656e6f4e gives "None". Bytes outside printable ASCII become
// dots; a tag with its top bit set therefore ends in one.
std::string TagString(std::uint32_t tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char ch = static_cast<char>((tag >> (8 * i)) & 0xff);
    s += (ch >= 0x20 && ch < 0x7f) ? ch : '.';
  }
  return s;
}

namespace {

// The live blocks allocated after `serial`, oldest first; a block's texts are made only for those.
std::vector<Block> LiveAfter(std::uint64_t serial) {
  std::vector<Block> out;
  core::g_live.ForEach([&](std::uint64_t p, const core::Info& i) {
    if (i.serial > serial) out.push_back(core::ToBlock(reinterpret_cast<const void*>(p), i));
  });
  // Serials are unique, so the order of the report does not depend on how the map walks its
  // entries.
  std::sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.serial < b.serial; });
  return out;
}

}  // namespace

// The first serial is 1, so 0 selects every live block.
std::vector<Block> LiveBlocks() { return LiveAfter(0); }

std::size_t LiveCount() { return core::g_live.size(); }

// Adds up requested sizes; the 16 guard bytes per block are not counted.
std::size_t LiveBytes() {
  std::size_t n = 0;
  core::g_live.ForEach([&](std::uint64_t, const core::Info& i) { n += i.size; });
  return n;
}

// Frees nothing: if the last serial is 10, blocks up to 10 are left out of later leak checks, live
// or not, and 11 is the first that counts.
void MarkBaseline() { core::g_baseline = core::g_serial; }

std::vector<Block> LiveSinceBaseline() { return LiveAfter(core::g_baseline); }

std::string Describe(const Block& b) {
  return core::Format("'%s' %zu bytes at %s (%s, context '%s', t=%lld)", TagString(b.tag).c_str(), b.size,
                      b.where.c_str(), b.call.c_str(), b.context.c_str(), static_cast<long long>(b.time));
}

// All leaks go into one finding. The blocks stay allocated and the baseline stays put, so a second
// call reports them again.
bool CheckNoLeaks(std::string_view call) {
  std::vector<Block> left = LiveSinceBaseline();
  if (left.empty()) return true;
  std::size_t bytes = 0;
  for (auto& b : left) bytes += b.size;
  std::string detail = core::Format("%zu block(s), %zu bytes still allocated:", left.size(), bytes);
  for (auto& b : left) detail += "\n    " + Describe(b);
  verifier::Fail(verifier::rule::kLeak, call, detail);
  return false;
}

}  // namespace plat::mem

// ---- C interface ---------------------------------------------------------------------------------

using plat::core::PoolAllocate;
using plat::core::PoolFree;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const char* plat_file, int plat_line) {
  // Any type other than these two is held to the non-paged IRQL rule.
  bool paged = PoolType == PagedPool || PoolType == PagedPoolCacheAligned;
  return PoolAllocate(NumberOfBytes, Tag, paged, "ExAllocatePoolWithTag", plat_file, plat_line);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, const char* plat_file, int plat_line) {
  bool paged = PoolType == PagedPool || PoolType == PagedPoolCacheAligned;
  return PoolAllocate(NumberOfBytes, 0x656e6f4e /* 'None' */, paged, "ExAllocatePool", plat_file, plat_line);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag, const char* plat_file, int plat_line) {
  PoolFree(P, Tag, true, "ExFreePoolWithTag", plat_file, plat_line);
}

// The tag passed here is never compared, so blocks of any tag can be freed this way.
VOID ExFreePool(PVOID P, const char* plat_file, int plat_line) { PoolFree(P, 0, false, "ExFreePool", plat_file, plat_line); }

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT Length, ULONG Tag, EX_POOL_PRIORITY, const char* plat_file,
                                        int plat_line) {
  return PoolAllocate(Length, Tag, false, "NdisAllocateMemoryWithTagPriority", plat_file, plat_line);
}

// The out pointer is written on failure too, and is then null.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag, const char* plat_file, int plat_line) {
  *VirtualAddress = PoolAllocate(Length, Tag, false, "NdisAllocateMemoryWithTag", plat_file, plat_line);
  return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Length and flags are ignored; the size comes from the pool's own record.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT, UINT, const char* plat_file, int plat_line) {
  PoolFree(VirtualAddress, 0, false, "NdisFreeMemory", plat_file, plat_line);
}

VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID VirtualAddress, ULONG Tag, const char* plat_file, int plat_line) {
  PoolFree(VirtualAddress, Tag, true, "NdisFreeMemoryWithTagPriority", plat_file, plat_line);
}

// Depth is stored but does not steer anything here: entries are not cached on the list, and each
// allocation and free goes straight to the callback or the pool.
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG, SIZE_T Size, ULONG Tag, USHORT Depth) {
  std::memset(Lookaside, 0, sizeof *Lookaside);
  InitializeSListHead(&Lookaside->ListHead);
  Lookaside->Depth = Depth;
  Lookaside->MaximumDepth = Depth;
  Lookaside->Type = NonPagedPool;
  Lookaside->Tag = Tag;
  Lookaside->Size = static_cast<ULONG>(Size);
  Lookaside->Allocate = Allocate;
  Lookaside->Free = Free;
  InitializeListHead(&Lookaside->ListEntry);
}

// No entries wait on the list, so none need freeing; those still in use remain live blocks of the
// pool.
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { Lookaside->Size = 0; }

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, const char* plat_file, int plat_line) {
  Lookaside->TotalAllocates++;
  // Nothing is ever served from the list, so each allocation counts as a miss.
  Lookaside->AllocateMisses++;
  if (Lookaside->Allocate != nullptr) return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
  return PoolAllocate(Lookaside->Size, Lookaside->Tag, false, "ExAllocateFromNPagedLookasideList", plat_file, plat_line);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry, const char* plat_file, int plat_line) {
  Lookaside->TotalFrees++;
  Lookaside->FreeMisses++;
  // Allocate and Free are tested separately. A list with only an Allocate of its own gets its
  // entries checked by PoolFree, which then expects a live pool block carrying the list's tag.
  if (Lookaside->Free != nullptr) {
    Lookaside->Free(Entry);
    return;
  }
  PoolFree(Entry, Lookaside->Tag, true, "ExFreeToNPagedLookasideList", plat_file, plat_line);
}

VOID NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                       ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
  ExInitializeNPagedLookasideList(Lookaside, Allocate, Free, Flags, Size, Tag, Depth);
}

VOID NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { ExDeleteNPagedLookasideList(Lookaside); }

PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, const char* plat_file, int plat_line) {
  Lookaside->TotalAllocates++;
  if (Lookaside->Allocate != nullptr) return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
  return PoolAllocate(Lookaside->Size, Lookaside->Tag, false, "NdisAllocateFromNPagedLookasideList", plat_file, plat_line);
}

VOID NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry, const char* plat_file, int plat_line) {
  Lookaside->TotalFrees++;
  if (Lookaside->Free != nullptr) {
    Lookaside->Free(Entry);
    return;
  }
  // The tag check catches an entry returned to a list with a different tag.
  PoolFree(Entry, Lookaside->Tag, true, "NdisFreeToNPagedLookasideList", plat_file, plat_line);
}
