#include "driver_samples.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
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

// The program's function symbols that belong to the driver, as address ranges.
bool DriverRanges(const std::string& list, std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                  std::string& error) {
  std::unordered_set<std::string> sources, symbols;
  std::ifstream in(list);
  if (!in) {
    error = "no driver symbol list at " + list;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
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
  std::uint64_t bias = 0;
  dl_iterate_phdr(LoadBias, &bias);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    const char* names = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
    const std::size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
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
  if (ranges.empty()) error = "no driver function found in the program's symbol table";
  return !ranges.empty();
}

}  // namespace

DriverSampler::DriverSampler(const std::string& symbols, std::uint64_t period_ns) {
  if (!DriverRanges(symbols, ranges_, error_)) return;
  perf_event_attr a{};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_SW_TASK_CLOCK;
  a.sample_period = period_ns;
  a.sample_type = PERF_SAMPLE_IP;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  a.disabled = 1;
  a.wakeup_events = 0;
  fd_ = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
  if (fd_ < 0) {
    error_ = std::string("perf_event_open: ") + std::strerror(errno);
    return;
  }
  page_ = (std::size_t)sysconf(_SC_PAGESIZE);
  ring_bytes_ = page_ * 2048;  // 8 MiB of 16-byte samples, drained at Stop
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
  samples_ = driver_samples_ = lost_ = cpu_ns_ = 0;
  if (!error_.empty()) return;
  Drain();
  samples_ = driver_samples_ = lost_ = 0;
  ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
  cpu_start_ = ThreadCpuNs();
  ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

void DriverSampler::Stop() {
  if (!error_.empty()) return;
  ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
  cpu_ns_ = ThreadCpuNs() - cpu_start_;
  Drain();
}

bool DriverSampler::InDriver(std::uint64_t ip) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(ip, ~std::uint64_t{0}));
  return it != ranges_.begin() && ip < std::prev(it)->second;
}

void DriverSampler::Drain() {
  auto* meta = static_cast<perf_event_mmap_page*>(ring_);
  const auto* data = static_cast<const unsigned char*>(ring_) + page_;
  const std::uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
  std::uint64_t tail = meta->data_tail;
  while (tail < head) {
    perf_event_header h;
    unsigned char rec[64];
    auto copy = [&](void* to, std::uint64_t at, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(to)[i] = data[(at + i) % ring_bytes_];
    };
    copy(&h, tail, sizeof h);
    if (h.size == 0) break;
    if (h.size <= sizeof rec) {
      copy(rec, tail, h.size);
      if (h.type == PERF_RECORD_SAMPLE && h.size >= sizeof h + 8) {
        std::uint64_t ip;
        std::memcpy(&ip, rec + sizeof h, 8);
        samples_++;
        if (InDriver(ip)) driver_samples_++;
      } else if (h.type == PERF_RECORD_LOST && h.size >= sizeof h + 16) {
        std::uint64_t n;
        std::memcpy(&n, rec + sizeof h + 8, 8);
        lost_ += n;
      }
    }
    tail += h.size;
  }
  __atomic_store_n(&meta->data_tail, tail, __ATOMIC_RELEASE);
}

}  // namespace e2e
