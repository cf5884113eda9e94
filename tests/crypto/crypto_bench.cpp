// Throughput of the cipher algorithms on frame-sized buffers, beside OpenSSL's AES-128-CCM
// and RC4 on the same sizes.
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

const UCHAR kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const UCHAR kHdr[26] = {0x88, 0x42, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0xAA, 0xBB,
                        0xCC, 0xDD, 0xEE, 0, 0x66, 0x77, 0x88, 0x99, 1, 0x10, 0, 3, 0};

std::vector<UCHAR> buffer(benchmark::State& state) {
  std::vector<UCHAR> b(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<UCHAR>(i * 7);
  return b;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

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
    tkip_mixing_phase2(rc4key, kKey, ttak, iv16++);
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, rc4key, sizeof(rc4key));
    michael_ctx m;
    michael_init(&m, kKey);
    michael_update(&m, kHdr, 16);  // the pseudo-header
    const ULONG crc = ieee80211_rc4_crypt_crc32_michael(&st, b.data(), b.size(), IEEE80211_CRC32_INIT, &m, b.size() - 8);
    michael_final(&m, mic);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(mic);
  }
  finish(state);
}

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
    rc4key[2]++;
  }
  finish(state);
}

void BM_OpenSslAes128Ccm(benchmark::State& state) {
  auto b = buffer(state);
  std::vector<UCHAR> out(b.size() + 16);
  UCHAR nonce[13] = {3}, aad[24] = {}, tag[8];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, nonce);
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
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* rc4 = legacy != nullptr && deflt != nullptr ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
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

// ---- Summary: the driver's ciphers beside OpenSSL with its default capabilities (AES-NI on
// where the CPU has it) and with AES-NI off, in one run. OpenSSL reads its capability mask once
// per process, so the AES-NI-off figures come from this program run again for the OpenSSL
// references alone.

constexpr const char* kAesNiOff = "~0x200000200000000";
constexpr const char* kChildEnv = "KV_CRYPTO_BENCH_RATES_ONLY";

using Rates = std::map<std::string, double>;

double rate_of(const benchmark::BenchmarkReporter::Run& run) {
  auto it = run.counters.find("bytes_per_second");
  return it != run.counters.end() ? static_cast<double>(it->second) : 0.0;
}

// The console report, remembering each benchmark's rate.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) rates[r.benchmark_name()] = rate_of(r);
  }
  Rates rates;
};

// "rate <name> <bytes per second>" lines only, for the parent run.
class RateLineReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) std::printf("rate %s %.0f\n", r.benchmark_name().c_str(), rate_of(r));
  }
};

Rates openssl_rates_aesni_off() {
  Rates out;
  char exe[4096];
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
    if (std::sscanf(line, "rate %399s %lf", name, &v) == 2) out[name] = v;
  }
  pclose(p);
  return out;
}

void print_summary(const Rates& ours, const Rates& ref_on, const Rates& ref_off) {
  auto get = [](const Rates& r, const std::string& k) {
    auto it = r.find(k);
    return it != r.end() ? it->second / 1e6 : 0.0;
  };
  const char* env = std::getenv("OPENSSL_ia32cap");
  std::printf("\nCiphers beside OpenSSL, 1500-byte frames, MB/s (OpenSSL \"on\": %s; \"off\": AES-NI masked)\n",
              env != nullptr ? env : "default capabilities");
  std::printf("%-28s %10s %-22s %10s %8s %10s %8s\n", "driver", "MB/s", "OpenSSL reference", "on", "ratio", "off",
              "ratio");
  const struct {
    const char* label;
    const char* ours;
    const char* ref_label;
    const char* ref;
  } rows[] = {
      {"CCMP encrypt", "BM_CcmpEncrypt/1500", "AES-128-CCM", "BM_OpenSslAes128Ccm/1500"},
      {"CCMP decrypt", "BM_CcmpDecrypt/1500", "AES-128-CCM", "BM_OpenSslAes128Ccm/1500"},
      {"TKIP decrypt (RC4+CRC+MIC)", "BM_TkipDecrypt/1500", "RC4 alone", "BM_OpenSslRc4/1500"},
      {"WEP decrypt (RC4+CRC)", "BM_WepDecrypt/1500", "RC4 alone", "BM_OpenSslRc4/1500"},
      {"RC4", "BM_Rc4/1500", "RC4 alone", "BM_OpenSslRc4/1500"},
  };
  for (const auto& row : rows) {
    const double o = get(ours, row.ours), on = get(ref_on, row.ref), off = get(ref_off, row.ref);
    std::printf("%-28s %10.1f %-22s %10.1f %7.2fx %10.1f %7.2fx\n", row.label, o, row.ref_label, on,
                on > 0 ? o / on : 0.0, off, off > 0 ? o / off : 0.0);
  }
  std::printf("%-28s %10.1f\n", "AES-128 blocks", get(ours, "BM_Aes128Blocks/1500"));
  std::printf("%-28s %10.1f\n", "CRC-32", get(ours, "BM_Crc32/1500"));
  std::printf("%-28s %10.1f\n", "Michael", get(ours, "BM_Michael/1500"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (std::getenv(kChildEnv) != nullptr) {
    RateLineReporter lines;
    benchmark::RunSpecifiedBenchmarks(&lines);
    return 0;
  }
  RecordingReporter console;
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  const Rates& r = console.rates;
  if (r.count("BM_CcmpEncrypt/1500") != 0 && r.count("BM_OpenSslAes128Ccm/1500") != 0)
    print_summary(r, r, openssl_rates_aesni_off());
  return 0;
}
