// Throughput of the cipher algorithms on frame-sized buffers, beside OpenSSL's AES-128-CCM
// and RC4 on the same sizes, in the forms the processor allows and in the portable forms.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net80211/ieee80211_aes.h"
#include "net80211/ieee80211_ccm.h"
#include "net80211/ieee80211_crc32.h"
#include "net80211/ieee80211_michael.h"
#include "net80211/ieee80211_rc4.h"
#include "net80211/ieee80211_tkip_mix.h"

namespace {

// One key serves the AES, RC4, TKIP and Michael runs alike; Michael's key is 8 bytes long, so it
// takes just the front of this array.
const UCHAR kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Stands in for the frame header wherever a cipher needs one: CCMP derives its first blocks from
// it, TKIP mixes in the transmitter address at offset 10, and the Michael run uses its first 16
// bytes as filler.
const UCHAR kHdr[26] = {0x88, 0x42, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0xAA, 0xBB,
                        0xCC, 0xDD, 0xEE, 0, 0x66, 0x77, 0x88, 0x99, 1, 0x10, 0, 3, 0};

// The size comes from the benchmark's first argument, so a benchmark calling this must be
// registered with an Arg. The contents are a fixed pattern, each value cut to a byte: index 37
// gives 259, stored as 3.
std::vector<UCHAR> buffer(benchmark::State& state) {
  std::vector<UCHAR> b(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<UCHAR>(i * 7);
  return b;
}

// Call it after the timing loop, when the iteration count is final. It produces the
// bytes-per-second counter that rate_of later reads; a benchmark that skips this call shows a rate
// of 0 there.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Encrypts whole blocks in place, so one pass's output is the next pass's input. At 1500 bytes the
// inner loop does 93 blocks, 1488 bytes, and leaves the last 12 alone. ClobberMemory keeps the
// compiler from dropping the stores.
void BM_Aes128Blocks(benchmark::State& state) {
  auto b = buffer(state);
  ieee80211_aes_ctx ctx;
  ieee80211_ccmp_expand_key(&ctx, kKey, 128);
  for (auto _ : state) {
    for (size_t off = 0; off + 16 <= b.size(); off += 16) ieee80211_ccmp_aes_encrypt(&ctx, &b[off], &b[off]);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// The key is expanded before the loop, so the rate covers the per-frame work: first blocks,
// payload and MIC. The packet number rises with each frame, giving each its own nonce under the
// one key.
void BM_CcmpEncrypt(benchmark::State& state) {
  auto b = buffer(state);
  ieee80211_aes_ctx ctx;
  ieee80211_ccmp_expand_key(&ctx, kKey, 128);
  UCHAR mic[8];
  ULONGLONG pn = 1;
  for (auto _ : state) {
    ieee80211_ccm_state st;
    ieee80211_ccmp_init_blocks(&st, &ctx, kHdr, pn++, b.size());
    ieee80211_ccm_encrypt_update(&st, b.data(), b.size());
    ieee80211_ccm_final(&st, mic);
    benchmark::DoNotOptimize(mic);
  }
  finish(state);
}

// The buffer holds no genuine CCMP frame, so the MIC is computed but not compared with anything.
// The packet number can stay at 1 because the amount of work follows from the length, not from the
// contents.
void BM_CcmpDecrypt(benchmark::State& state) {
  auto b = buffer(state);
  ieee80211_aes_ctx ctx;
  ieee80211_ccmp_expand_key(&ctx, kKey, 128);
  UCHAR mic[8];
  for (auto _ : state) {
    ieee80211_ccm_state st;
    ieee80211_ccmp_init_blocks(&st, &ctx, kHdr, 1, b.size());
    ieee80211_ccm_decrypt_update(&st, b.data(), b.size());
    ieee80211_ccm_final(&st, mic);
    benchmark::DoNotOptimize(mic);
  }
  finish(state);
}

// Receive path of a software TKIP key as the driver decrypts: phase 2 per frame (phase 1 is
// cached), then one pass of RC4 with the CRC-32 and the Michael MIC of the plaintext.
void BM_TkipDecrypt(benchmark::State& state) {
  auto b = buffer(state);
  USHORT ttak[5];
  tkip_mixing_phase1(ttak, kKey, kHdr + 10, 0x1234);
  UCHAR rc4key[16], mic[8];
  USHORT iv16 = 0;
  for (auto _ : state) {
    // The rising low IV half gives successive frames different RC4 keys, so the key schedule below
    // belongs inside the loop too.
    tkip_mixing_phase2(rc4key, kKey, ttak, iv16++);
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, rc4key, sizeof(rc4key));
    michael_ctx m;
    michael_init(&m, kKey);
    michael_update(&m, kHdr, 16);  // the pseudo-header
    // The last argument leaves out 8 bytes, the length of a Michael MIC. The smallest registered
    // size is 64, which gives 56; a size under 8 would wrap round to a huge unsigned value.
    const ULONG crc = ieee80211_rc4_crypt_crc32_michael(&st, b.data(), b.size(), IEEE80211_CRC32_INIT, &m, b.size() - 8);
    michael_final(&m, mic);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(mic);
  }
  finish(state);
}

// The buffer is only read, so the same bytes are summed each time; DoNotOptimize on the result
// keeps the call from being removed.
void BM_Crc32(benchmark::State& state) {
  auto b = buffer(state);
  for (auto _ : state) benchmark::DoNotOptimize(ieee80211_crc32(b.data(), b.size()));
  finish(state);
}

void BM_Michael(benchmark::State& state) {
  auto b = buffer(state);
  UCHAR mic[8];
  for (auto _ : state) {
    michael_mic_raw(kKey, b.data(), b.size(), mic);
    benchmark::DoNotOptimize(mic);
  }
  finish(state);
}

// RC4 alone with a new key schedule per frame, as OpenSSL's reference below runs.
void BM_Rc4(benchmark::State& state) {
  auto b = buffer(state);
  for (auto _ : state) {
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, kKey, 16);
    ieee80211_rc4_crypt(&st, b.data(), b.size());
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Works on a fixed-size input and has no Arg, so it must not call buffer or finish, which read
// range(0). It therefore reports time per call and no byte rate.
void BM_TkipMixingPhase1(benchmark::State& state) {
  USHORT ttak[5];
  ULONG iv32 = 0;
  for (auto _ : state) {
    tkip_mixing_phase1(ttak, kKey, kHdr + 10, iv32++);
    benchmark::DoNotOptimize(ttak);
  }
}

void BM_WepDecrypt(benchmark::State& state) {
  auto b = buffer(state);
  UCHAR rc4key[16];
  std::memcpy(rc4key, kKey, sizeof(rc4key));
  for (auto _ : state) {
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, rc4key, 16);
    benchmark::DoNotOptimize(ieee80211_rc4_crypt_crc32(&st, b.data(), b.size(), IEEE80211_CRC32_INIT));
    // Changing one key byte gives the next frame a different key schedule, as a new IV does in
    // WEP. The byte wraps, so the keys repeat after 256 frames.
    rc4key[2]++;
  }
  finish(state);
}

// The reference for the CCMP rows of the summary. It encrypts into a separate buffer and goes
// through the full set-up, key included, for each frame, reusing one context so that its
// allocation stays out of the timing.
void BM_OpenSslAes128Ccm(benchmark::State& state) {
  auto b = buffer(state);
  std::vector<UCHAR> out(b.size() + 16);
  UCHAR nonce[13] = {3}, aad[24] = {}, tag[8];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    // The nonce and tag lengths must be set between the two init calls: after the cipher is
    // chosen, before the key and nonce are given.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, nonce);
    // With null input and output this call only announces the payload length. CCM puts that length
    // in its first block, so it has to come before the additional data, which the next call passes
    // with a null output.
    EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(b.size()));
    EVP_EncryptUpdate(c, nullptr, &n, aad, sizeof(aad));
    EVP_EncryptUpdate(c, out.data(), &n, b.data(), static_cast<int>(b.size()));
    EVP_EncryptFinal_ex(c, nullptr, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(c);
  finish(state);
}

void BM_OpenSslRc4(benchmark::State& state) {
  // RC4 lives in OpenSSL's legacy provider. Loading a provider explicitly stops the default one
  // from being loaded by itself, so it is loaded here as well; otherwise the AES reference could
  // lose its cipher. The statics make both loads happen once, however often the library calls this
  // function.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* rc4 = legacy != nullptr && deflt != nullptr ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
  // A skipped run carries no byte rate, so the summary shows 0 for this reference and for the
  // ratios against it.
  if (rc4 == nullptr) {
    state.SkipWithError("OpenSSL legacy provider (RC4) not available");
    return;
  }
  auto b = buffer(state);
  std::vector<UCHAR> out(b.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(c, rc4, nullptr, kKey, nullptr);  // 16-byte key, a new schedule per frame
    EVP_EncryptUpdate(c, out.data(), &n, b.data(), static_cast<int>(b.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(rc4);
  finish(state);
}

// A benchmark run over the portable forms (tables for AES and CRC-32), the processor's forms
// restored afterwards.
void BM_Portable(benchmark::State& state, void (*body)(benchmark::State&)) {
  // The switches are global to the process, so both must be back on before another benchmark runs,
  // and before print_summary asks which forms are in use.
  ieee80211_aes_set_cpu_form(FALSE);
  ieee80211_crc32_set_cpu_form(FALSE);
  body(state);
  ieee80211_aes_set_cpu_form(TRUE);
  ieee80211_crc32_set_cpu_form(TRUE);
}

// Expands to the tail of a registration after the arrow. Keep 1500 in the list: the size becomes
// part of the benchmark's name, and print_summary looks up names ending in /1500.
#define FRAME_SIZES Arg(64)->Arg(256)->Arg(1500)->Arg(2304)

BENCHMARK(BM_Aes128Blocks)->FRAME_SIZES;
BENCHMARK(BM_CcmpEncrypt)->FRAME_SIZES;
BENCHMARK(BM_CcmpDecrypt)->FRAME_SIZES;
BENCHMARK(BM_OpenSslAes128Ccm)->FRAME_SIZES;
BENCHMARK(BM_TkipDecrypt)->FRAME_SIZES;
BENCHMARK(BM_TkipMixingPhase1);
BENCHMARK(BM_WepDecrypt)->FRAME_SIZES;
BENCHMARK(BM_Rc4)->FRAME_SIZES;
BENCHMARK(BM_OpenSslRc4)->FRAME_SIZES;
BENCHMARK(BM_Crc32)->FRAME_SIZES;
BENCHMARK(BM_Michael)->FRAME_SIZES;
// The captured label becomes part of the name, here BM_Portable/CcmpEncrypt/1500, which the
// summary's table spells out; renaming one means changing the other.
BENCHMARK_CAPTURE(BM_Portable, CcmpEncrypt, BM_CcmpEncrypt)->Arg(1500);
BENCHMARK_CAPTURE(BM_Portable, CcmpDecrypt, BM_CcmpDecrypt)->Arg(1500);
BENCHMARK_CAPTURE(BM_Portable, TkipDecrypt, BM_TkipDecrypt)->Arg(1500);
BENCHMARK_CAPTURE(BM_Portable, WepDecrypt, BM_WepDecrypt)->Arg(1500);
BENCHMARK_CAPTURE(BM_Portable, Aes128Blocks, BM_Aes128Blocks)->Arg(1500);
BENCHMARK_CAPTURE(BM_Portable, Crc32, BM_Crc32)->Arg(1500);

// ---- Summary: the driver's ciphers beside OpenSSL with its default capabilities (AES-NI on
// where the CPU has it) and with AES-NI off, in one run. OpenSSL reads its capability mask once
// per process, so the AES-NI-off figures come from this program run again for the OpenSSL
// references alone.

constexpr const char* kAesNiOff = "~0x200000200000000";
// Its presence in the environment marks the child run. main then returns before the summary, so a
// child does not start a child of its own.
constexpr const char* kChildEnv = "KV_CRYPTO_BENCH_RATES_ONLY";

using Rates = std::map<std::string, double>;

double rate_of(const benchmark::BenchmarkReporter::Run& run) {
  auto it = run.counters.find("bytes_per_second");
  return it != run.counters.end() ? static_cast<double>(it->second) : 0.0;
}

// The console report, remembering each benchmark's rate.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints the console table; the map is filled beside it, keyed by full name
  // such as BM_Crc32/1500. A name reported twice keeps the later rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) rates[r.benchmark_name()] = rate_of(r);
  }
  Rates rates;
};

// "rate <name> <bytes per second>" lines only, for the parent run.
class RateLineReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning true lets the benchmarks go ahead; returning false would make the library stop
  // before running them.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) std::printf("rate %s %.0f\n", r.benchmark_name().c_str(), rate_of(r));
  }
};

// Runs this same executable through the shell with the capability mask and the child marker set,
// then gathers its rate lines. The filter picks the benchmarks with OpenSsl in their names. If the
// path or the pipe cannot be had, the map comes back empty and the summary's "off" columns show 0.
Rates openssl_rates_aesni_off() {
  Rates out;
  char exe[4096];
  // readlink does not terminate the string, hence the byte held back here and the zero written
  // below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return out;
  exe[n] = 0;
  const std::string cmd = std::string("OPENSSL_ia32cap='") + kAesNiOff + "' " + kChildEnv + "=1 '" + exe +
                          "' --benchmark_filter=OpenSsl";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char name[400];
    double v = 0;
    // The width 399 leaves room for the terminator in name. Lines that do not yield both a name
    // and a number are passed over, so stray output does no harm to the map.
    if (std::sscanf(line, "rate %399s %lf", name, &v) == 2) out[name] = v;
  }
  pclose(p);
  return out;
}

void print_summary(const Rates& ours, const Rates& ref_on, const Rates& ref_off) {
  // Converts to MB/s with 10^6 bytes to the megabyte; a benchmark that was not run gives 0 rather
  // than an error.
  auto get = [](const Rates& r, const std::string& k) {
    auto it = r.find(k);
    return it != r.end() ? it->second / 1e6 : 0.0;
  };
  const char* env = std::getenv("OPENSSL_ia32cap");
  const char* aes_form = ieee80211_aes_cpu_form() ? "AES-NI" : "tables";
  const char* crc_form = ieee80211_crc32_cpu_form() ? "PCLMUL" : "tables";
  std::printf("\nCiphers beside OpenSSL, 1500-byte frames, MB/s. OpenSSL \"on\": %s; \"off\": AES-NI and PCLMUL"
              " masked.\n",
              env != nullptr ? env : "default capabilities");
  std::printf("Forms: \"cpu\" as chosen on this processor (AES %s, CRC-32 %s), \"portable\" tables only (what a\n"
              "processor without those instructions runs). Goals apply to the form chosen.\n\n",
              aes_form, crc_form);
  std::printf("%-27s %-8s %8s  %-12s %8s %7s %8s %7s  %s\n", "driver", "form", "MB/s", "OpenSSL", "on", "ratio", "off",
              "ratio", "goal");
  const char* kRefCcm = "BM_OpenSslAes128Ccm/1500";
  const char* kRefRc4 = "BM_OpenSslRc4/1500";
  const struct {
    const char* label;
    const char* form;
    const char* ours;
    const char* ref_label;
    const char* ref;
    double goal;  // least ratio to the reference, 0 for none
    bool off_only;  // the goal holds against OpenSSL with AES-NI off; else against both runs
  } rows[] = {
      {"CCMP encrypt", "cpu", "BM_CcmpEncrypt/1500", "AES-128-CCM", kRefCcm, 2.0, true},
      {"CCMP encrypt", "portable", "BM_Portable/CcmpEncrypt/1500", "AES-128-CCM", kRefCcm, 0, true},
      {"CCMP decrypt", "cpu", "BM_CcmpDecrypt/1500", "AES-128-CCM", kRefCcm, 2.0, true},
      {"CCMP decrypt", "portable", "BM_Portable/CcmpDecrypt/1500", "AES-128-CCM", kRefCcm, 0, true},
      {"TKIP decrypt (RC4+CRC+MIC)", "cpu", "BM_TkipDecrypt/1500", "RC4 alone", kRefRc4, 0.8, false},
      {"TKIP decrypt (RC4+CRC+MIC)", "portable", "BM_Portable/TkipDecrypt/1500", "RC4 alone", kRefRc4, 0, false},
      {"WEP decrypt (RC4+CRC)", "cpu", "BM_WepDecrypt/1500", "RC4 alone", kRefRc4, 0, false},
      {"WEP decrypt (RC4+CRC)", "portable", "BM_Portable/WepDecrypt/1500", "RC4 alone", kRefRc4, 0, false},
      {"RC4", "portable", "BM_Rc4/1500", "RC4 alone", kRefRc4, 0, false},
  };
  for (const auto& row : rows) {
    const double o = get(ours, row.ours), on = get(ref_on, row.ref), off = get(ref_off, row.ref);
    const double r_on = on > 0 ? o / on : 0.0, r_off = off > 0 ? o / off : 0.0;
    // A row that is not off_only must meet its goal against the faster reference, hence the
    // smaller ratio. With ours 1000, on 2000 and off 400, the ratios are 0.5 and 2.5: an off_only
    // goal of 2.0 is met by 2.5, while a goal of 0.8 against both is judged on 0.5 and not met. A
    // missing rate makes its ratio 0.
    const double r_goal = row.off_only || r_off < r_on ? r_off : r_on;
    char goal[48] = "";
    if (row.goal > 0)
      std::snprintf(goal, sizeof goal, ">= %.1fx %s: %s", row.goal, row.off_only ? "off" : "on and off",
                    r_goal >= row.goal ? "met" : "NOT MET");
    std::printf("%-27s %-8s %8.1f  %-12s %8.1f %6.2fx %8.1f %6.2fx  %s\n", row.label, row.form, o, row.ref_label, on,
                r_on, off, r_off, goal);
  }
  std::printf("\n%-27s %-8s %8s  %s\n", "driver", "form", "MB/s", "goal");
  const struct {
    const char* label;
    const char* form;
    const char* ours;
    double goal;  // MB/s, 0 for none
  } alone[] = {
      {"AES-128 blocks", "cpu", "BM_Aes128Blocks/1500", 0},
      {"AES-128 blocks", "portable", "BM_Portable/Aes128Blocks/1500", 0},
      {"CRC-32", "cpu", "BM_Crc32/1500", 2000},
      {"CRC-32", "portable", "BM_Portable/Crc32/1500", 0},
      {"Michael", "portable", "BM_Michael/1500", 0},
  };
  // These rows have no OpenSSL counterpart, so a goal here is an absolute rate: CRC-32 at 2500
  // MB/s would meet its 2000.
  for (const auto& row : alone) {
    const double o = get(ours, row.ours);
    char goal[48] = "";
    if (row.goal > 0) std::snprintf(goal, sizeof goal, ">= %.0f MB/s: %s", row.goal, o >= row.goal ? "met" : "NOT MET");
    std::printf("%-27s %-8s %8.1f  %s\n", row.label, row.form, o, goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Checked after Initialize, which has by then taken in the filter given on the child's command
  // line.
  if (std::getenv(kChildEnv) != nullptr) {
    RateLineReporter lines;
    benchmark::RunSpecifiedBenchmarks(&lines);
    return 0;
  }
  RecordingReporter console;
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  const Rates& r = console.rates;
  // A filtered run lacking either CCM figure gets no summary and starts no child. Otherwise this
  // run supplies both our rates and the "on" reference, and the child starts only after the
  // benchmarks here have finished, so the two do not compete for the processor.
  if (r.count("BM_CcmpEncrypt/1500") != 0 && r.count("BM_OpenSslAes128Ccm/1500") != 0)
    print_summary(r, r, openssl_rates_aesni_off());
  return 0;
}
