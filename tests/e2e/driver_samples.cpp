/*
 * Measures how much of a thread's CPU time is spent in a chosen set of functions, by sampling the
 * thread with perf events. The constructor turns a list of source and symbol names into sorted
 * address ranges read from the program's own symbol table, then opens a disabled event and maps
 * its ring. Start empties the ring and enables the event; Stop disables it and has Drain sort the
 * samples into driver, library and other. The event follows the thread that constructs the sampler
 * and the CPU clock is the caller's, so construct, Start and Stop belong on one thread. A failed
 * setup leaves its reason in error_, which turns Start and Stop into no-ops apart from zeroed
 * counters.
 */
#include "driver_samples.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <asm/perf_regs.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <unordered_set>

namespace e2e {

namespace {

std::uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (std::uint64_t)t.tv_sec * 1000000000u + (std::uint64_t)t.tv_nsec;
}

int LoadBias(dl_phdr_info* info, std::size_t, void* out) {
  *static_cast<std::uint64_t*>(out) = info->dlpi_addr;
  return 1;  // the first object is the program itself
}

// The executable segments of the C library.
int LibcText(dl_phdr_info* info, std::size_t, void* out) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libc.so") == nullptr) return 0;
  auto& ranges = *static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      ranges.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 1;
}

bool In(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t ip) {
  // Needs sorted ranges: the pair finds the first range starting above ip, so the one before it is
  // the last that starts at or below ip. Ends are exclusive: with 100-200 and 300-400, ip 199 is
  // inside, while 200 is not.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(ip, ~std::uint64_t{0}));
  return it != ranges.begin() && ip < std::prev(it)->second;
}

// The program's function symbols that belong to the driver, as address ranges.
// `stubs` gets the program's PLT sections (the jumps into the C library).
bool DriverRanges(const std::string& list, std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& stubs, std::string& error) {
  std::unordered_set<std::string> sources, symbols;
  std::ifstream in(list);
  if (!in) {
    error = "no driver symbol list at " + list;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    // A line is a kind letter, a separator and a name: F marks a source file, anything else a
    // symbol. Lines too short to hold a name are skipped.
    if (line.size() < 3) continue;
    (line[0] == 'F' ? sources : symbols).insert(line.substr(2));
  }
  const int fd = open("/proc/self/exe", O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = "cannot read the program";
    if (fd >= 0) close(fd);
    return false;
  }
  void* map = mmap(nullptr, (std::size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    error = "cannot map the program";
    return false;
  }
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  // The symbol table holds link-time addresses while samples carry run-time ones, so the load bias
  // is added to each range.
  std::uint64_t bias = 0;
  dl_iterate_phdr(LoadBias, &bias);
  const char* section_names = reinterpret_cast<const char*>(base + sh[eh->e_shstrndx].sh_offset);
  for (int i = 0; i < eh->e_shnum; ++i) {
    const char* section = section_names + sh[i].sh_name;
    if (std::strcmp(section, ".plt") == 0 || std::strcmp(section, ".plt.sec") == 0 || std::strcmp(section, ".plt.got") == 0)
      stubs.emplace_back(bias + sh[i].sh_addr, bias + sh[i].sh_addr + sh[i].sh_size);
    // Only the full symbol table names local functions and their files; a stripped program has
    // none and ends with the error below.
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    const char* names = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
    const std::size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    // A file symbol precedes the local symbols of its source, so the flag carries over to the
    // locals that follow. Global and weak functions are matched by name instead.
    bool driver_file = false;
    for (std::size_t k = 0; k < count; ++k) {
      const int type = ELF64_ST_TYPE(sym[k].st_info), bind = ELF64_ST_BIND(sym[k].st_info);
      if (type == STT_FILE) {
        driver_file = sources.count(names + sym[k].st_name) != 0;
        continue;
      }
      if (type != STT_FUNC || sym[k].st_size == 0 || sym[k].st_shndx == SHN_UNDEF) continue;
      const bool driver = bind == STB_LOCAL ? driver_file : symbols.count(names + sym[k].st_name) != 0;
      if (driver) ranges.emplace_back(bias + sym[k].st_value, bias + sym[k].st_value + sym[k].st_size);
    }
  }
  munmap(map, (std::size_t)st.st_size);
  std::sort(ranges.begin(), ranges.end());
  std::sort(stubs.begin(), stubs.end());
  if (ranges.empty()) error = "no driver function found in the program's symbol table";
  return !ranges.empty();
}

}  // namespace

DriverSampler::DriverSampler(const std::string& symbols, std::uint64_t period_ns) {
  if (!DriverRanges(symbols, ranges_, library_, error_)) return;
  // The PLT stubs are already in library_; appending the C library's segments breaks their order,
  // hence the second sort.
  dl_iterate_phdr(LibcText, &library_);
  std::sort(library_.begin(), library_.end());
  perf_event_attr a{};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_SW_TASK_CLOCK;
  a.sample_period = period_ns;
  // The stack pointer and the word it points at: in a C library function the driver called (a
  // copy, a fill, a compare: leaves that push nothing) that word is the return address.
  a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
  a.sample_regs_user = 1u << PERF_REG_X86_SP;
  a.sample_stack_user = 8;
  a.exclude_hv = 1;
  a.disabled = 1;
  a.wakeup_events = 0;
  // Kernel samples too (page faults, system calls), so that the driver's share is of all the
  // thread's CPU time; user space only where that is not allowed.
  fd_ = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
  if (fd_ < 0) {
    a.exclude_kernel = 1;
    fd_ = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
    user_only_ = true;
  }
  if (fd_ < 0) {
    error_ = std::string("perf_event_open: ") + std::strerror(errno);
    return;
  }
  page_ = (std::size_t)sysconf(_SC_PAGESIZE);
  ring_bytes_ = page_ * 2048;  // 8 MiB of 56-byte samples, drained at Stop
  // One metadata page precedes the data pages, whose number must be a power of two. Mapped
  // writable, the ring does not overwrite unread samples: when full, it drops new ones and reports
  // them as lost.
  ring_ = mmap(nullptr, page_ + ring_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (ring_ == MAP_FAILED) {
    ring_ = nullptr;
    error_ = std::string("perf ring: ") + std::strerror(errno);
  }
}

DriverSampler::~DriverSampler() {
  if (ring_ != nullptr) munmap(ring_, page_ + ring_bytes_);
  if (fd_ >= 0) close(fd_);
}

void DriverSampler::Start() {
  samples_ = driver_samples_ = library_samples_ = lost_ = cpu_ns_ = 0;
  if (!error_.empty()) return;
  Drain();
  // Drain adds whatever was left in the ring to the counters, so they are cleared again.
  samples_ = driver_samples_ = library_samples_ = lost_ = 0;
  ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
  cpu_start_ = ThreadCpuNs();
  ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

void DriverSampler::Stop() {
  if (!error_.empty()) return;
  ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
  // Read after the disable, as the start was read before the enable, so the CPU time encloses the
  // whole sampled span.
  cpu_ns_ = ThreadCpuNs() - cpu_start_;
  Drain();
}

bool DriverSampler::InDriver(std::uint64_t ip) const { return In(ranges_, ip); }

void DriverSampler::Drain() {
  auto* meta = static_cast<perf_event_mmap_page*>(ring_);
  const auto* data = static_cast<const unsigned char*>(ring_) + page_;
  const std::uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
  std::uint64_t tail = meta->data_tail;
  while (tail < head) {
    perf_event_header h;
    unsigned char rec[128];
    auto copy = [&](void* to, std::uint64_t at, std::size_t n) {
      // Positions only grow and are reduced modulo the ring size here, because a record may wrap:
      // with 8388608 bytes, 56 bytes at 8388600 take 8 from the end and 48 from the start.
      for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(to)[i] = data[(at + i) % ring_bytes_];
    };
    copy(&h, tail, sizeof h);
    if (h.size == 0) break;
    // A record larger than the buffer is not decoded, but the tail still moves past it.
    if (h.size <= sizeof rec) {
      copy(rec, tail, h.size);
      if (h.type == PERF_RECORD_SAMPLE && h.size >= sizeof h + 8) {
        // ip; abi, sp (when abi != 0); stack size, the word at sp, its dynamic size (when size != 0)
        std::uint64_t ip, abi = 0, size = 0, word = 0;
        std::memcpy(&ip, rec + sizeof h, 8);
        std::size_t at = sizeof h + 8;
        if (h.size >= at + 8) std::memcpy(&abi, rec + at, 8);
        // With registers present, abi and sp take 16 bytes, putting the stack size at 32 and the
        // word at 40; without them, abi alone takes 8.
        at += abi != 0 ? 16 : 8;
        if (h.size >= at + 8) std::memcpy(&size, rec + at, 8);
        if (size >= 8 && h.size >= at + 16) std::memcpy(&word, rec + at + 8, 8);
        samples_++;
        // A library sample called from the driver counts in both counters, so library_samples_ is
        // a part of driver_samples_.
        if (InDriver(ip)) {
          driver_samples_++;
        } else if (In(library_, ip) && InDriver(word)) {
          driver_samples_++;
          library_samples_++;
        }
      } else if (h.type == PERF_RECORD_LOST && h.size >= sizeof h + 16) {
        std::uint64_t n;
        std::memcpy(&n, rec + sizeof h + 8, 8);
        lost_ += n;
      }
    }
    tail += h.size;
  }
  // Hands the space back to the kernel, so it must come after the records are copied out.
  __atomic_store_n(&meta->data_tail, tail, __ATOMIC_RELEASE);
}

}  // namespace e2e
