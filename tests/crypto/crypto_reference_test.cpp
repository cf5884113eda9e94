// Published test vectors for the cipher algorithms, and cross-checks against two separate
// implementations on seeded random inputs: OpenSSL (AES-128, AES-128-CCM, RC4) and the
// simulated world's ciphers (TKIP key mixing, Michael, whole WEP/TKIP/CCMP MPDUs). Every
// algorithm with a published vector below is also checked against one of those.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher_form.h"
#include "net80211/ieee80211_aes.h"
#include "net80211/ieee80211_ccm.h"
#include "net80211/ieee80211_crc32.h"
#include "net80211/ieee80211_michael.h"
#include "net80211/ieee80211_rc4.h"
#include "net80211/ieee80211_tkip_mix.h"
#include "world/crypto.h"
#include "world/frame.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Keeps only the hex digits of s and joins them in pairs, so a vector may be written with or
// without spaces: "08 48" becomes the digits 0848 and then the bytes 08 and 48.
Bytes hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // The bound i + 1 < size() holds for an empty string too, where size() - 1 would wrap around to
  // a huge value. It also drops an odd digit left at the end, so a mistyped vector comes out
  // short.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Counts up from first and wraps past 255 through the cast. seq(0xC0, 16) gives C0 to CF, and
// seq(8, 23) gives 08 to 1E.
Bytes seq(int first, int count) {
  Bytes b(count);
  for (int i = 0; i < count; i++) b[i] = static_cast<UCHAR>(first + i);
  return b;
}

// ---------------------------------------------------------------------------------------
// AES: FIPS-197 Appendix B ("Cipher Example") and Appendix C.1 to C.3 ("Example Vectors",
// AES-128, AES-192, AES-256). AES-128 is also checked against OpenSSL in OpensslCrossCheck.

struct AesVector {
  const char* name;
  // The number of digits sets the key size: 32, 48 or 64 digits give 16, 24 or 32 bytes, and the
  // test derives the bit count from that.
  const char* key;
  const char* plain;
  const char* cipher;
};

const AesVector kFips197[] = {
    {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// Runs each vector three ways: into a separate output, over its own input, and back from the
// cipher text. Encryption and decryption are both held to the published values, so two errors that
// cancel in a round trip would still show.
TEST(AesReference, Fips197VectorsEncryptDecryptAndInPlace) {
  for (const auto& v : kFips197) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key), pt = hex(v.plain), ct = hex(v.cipher);
    ieee80211_aes_ctx ctx;
    // The key size goes in as bits, not bytes. This one call fills the encryption schedule and
    // also the decryption schedule ctx.dk used further down.
    ieee80211_ccmp_expand_key(&ctx, key.data(), static_cast<int>(key.size() * 8));
    // AES runs 6 rounds more than the key has 32-bit words: 16 bytes are 4 words and give 10
    // rounds, 24 bytes give 12, 32 bytes give 14.
    EXPECT_EQ(ctx.Nr, 6u + key.size() / 4);

    UCHAR out[16];
    ieee80211_ccmp_aes_encrypt(&ctx, pt.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), ct);

    UCHAR inplace[16];
    std::memcpy(inplace, pt.data(), 16);
    // Input and output are the same 16 bytes here, so the cipher has to read the whole block
    // before it writes any of it. The CCMP paths transform frames in place.
    ieee80211_ccmp_aes_encrypt(&ctx, inplace, inplace);
    EXPECT_EQ(Bytes(inplace, inplace + 16), ct);

    // The block decryption takes the bare schedule and round count instead of the context. It must
    // be given dk, because ek holds the round keys for the other direction.
    aes_decrypt_block(ctx.dk, static_cast<int>(ctx.Nr), ct.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), pt);
  }
}

TEST(AesReference, Fips197AppendixAKeyExpansion) {
  // FIPS-197 Appendix A.1 ("Expansion of a 128-bit Cipher Key"): w[0], w[4] and the last
  // round key w[40..43] of the expansion of 2b7e1516...4f3c.
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  ULONG rk[AES_SCHEDULE_WORDS];
  // The return value is the number of rounds. An assertion is used because the words checked next
  // mean nothing if the expansion was refused.
  ASSERT_EQ(aes_set_key_enc(rk, key.data(), 128), 10);
  // Schedule words are big-endian readings of the key: the bytes 2b 7e 15 16 become 0x2b7e1516. A
  // byte-swapped load would fail here, before any derived word is looked at.
  EXPECT_EQ(rk[0], 0x2b7e1516u);
  EXPECT_EQ(rk[4], 0xa0fafe17u);
  // Ten rounds need eleven round keys of four words, 44 in all, so words 40 to 43 are the last
  // round key. Each depends on the words before it, so a slip anywhere in the expansion reaches
  // them.
  EXPECT_EQ(rk[40], 0xd014f9a8u);
  EXPECT_EQ(rk[41], 0xc9ee2589u);
  EXPECT_EQ(rk[42], 0xe13f0cc8u);
  EXPECT_EQ(rk[43], 0xb6630ca6u);
}

TEST(AesReference, UnsupportedKeySizeGivesNoRoundsAndZeroOutput) {
  const Bytes key = seq(0, 32);
  ieee80211_aes_ctx ctx;
  // The context starts full of 0xA5 so that the zeros expected below can only come from the
  // expansion call clearing it, not from memory that happened to be zero.
  std::memset(&ctx, 0xA5, sizeof(ctx));
  // 100 bits is no AES key size. The rule pinned here is that the call leaves a defined context,
  // with no rounds and a cleared encryption schedule, instead of stale round keys.
  ieee80211_ccmp_expand_key(&ctx, key.data(), 100);
  EXPECT_EQ(ctx.Nr, 0u);
  for (ULONG w : ctx.ek) EXPECT_EQ(w, 0u);
  UCHAR out[16];
  // Filled with 0xFF so that an encryption call that returned without writing would be noticed.
  // With Nr at 0 the block must come out as zeros, not as a copy of the input.
  std::memset(out, 0xFF, sizeof(out));
  ieee80211_ccmp_aes_encrypt(&ctx, key.data(), out);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
}

// ---------------------------------------------------------------------------------------
// CCM: RFC 3610 section 8 ("Test Vectors"), Packet Vectors #1 to #3 (M = 8, L = 2, the CCMP
// parameters): key C0..CF, 8 bytes of additional data 00..07, payload counting up from 08.
// CCM is also checked against OpenSSL's AES-128-CCM.

struct CcmVector {
  const char* name;
  const char* nonce;
  // Only the length is stored, because the payload is a count the test rebuilds with seq. The
  // lengths 23, 24 and 25 each make one full block and a partial one of 7, 8 or 9 bytes.
  int payload_len;
  // The encrypted payload alone. The published packets end in the MIC, which is kept apart here
  // because the driver returns it from a separate call.
  const char* cipher;
  const char* mac;
};

const CcmVector kRfc3610[] = {
    {"#1", "00000003020100a0a1a2a3a4a5", 23, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384", "17e8d12cfdf926e0"},
    {"#2", "00000004030201a0a1a2a3a4a5", 24, "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3b", "a091d56e10400916"},
    {"#3", "00000005040302a0a1a2a3a4a5", 25, "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da859657", "4adaa76fbd9fb0c5"},
};

TEST(CcmReference, Rfc3610PacketVectors) {
  const Bytes key = seq(0xC0, 16), aad = seq(0, 8);
  ieee80211_aes_ctx aes;
  ieee80211_ccmp_expand_key(&aes, key.data(), 128);
  for (const auto& v : kRfc3610) {
    SCOPED_TRACE(v.name);
    const Bytes nonce = hex(v.nonce), ct = hex(v.cipher), mac = hex(v.mac);
    Bytes data = seq(8, v.payload_len);
    const Bytes pt = data;
    ieee80211_ccm_state st;
    UCHAR mic[8];
    // The total data length must be known at this point, before any data is fed, because CCM puts
    // it into the first block it authenticates. The update calls that follow must add up to
    // exactly that length.
    ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), data.size());
    // Encrypts in place, so data holds the cipher text afterwards and serves as the input of the
    // decryption pass below.
    ieee80211_ccm_encrypt_update(&st, data.data(), data.size());
    ieee80211_ccm_final(&st, mic);
    EXPECT_EQ(data, ct);
    EXPECT_EQ(Bytes(mic, mic + 8), mac);

    // The finished state cannot simply go on: both the counter and the running MAC have to
    // restart, so decryption begins afresh with the same nonce, additional data and length.
    ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), data.size());
    ieee80211_ccm_decrypt_update(&st, data.data(), data.size());
    ieee80211_ccm_final(&st, mic);
    EXPECT_EQ(data, pt);
    // Decryption does not judge the frame. It recomputes the MIC over the recovered plain text,
    // and the caller has to compare it with the expected one.
    EXPECT_EQ(Bytes(mic, mic + 8), mac);
  }
}

// IEEE Std 802.11i-2004, Annex H (test vectors), the CCMP MPDU example: the encapsulation
// of one MPDU. Checks the nonce and AAD construction from the 802.11 header end to end; the
// same construction is cross-checked against the world's CCMP in WorldCrossCheck.
TEST(CcmReference, Ieee80211CcmpMpduVector) {
  const Bytes tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
  // A 24-byte header: control and duration fields, three addresses and the sequence control, with
  // no fourth address and no QoS field. The second byte, 0x48, has the retry bit set, which CCMP
  // leaves out of the AAD, so the expected MIC is reached only if that bit is masked.
  const Bytes hdr = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
  // Twenty bytes, one full block and four more, so the MPDU also passes through the partial-block
  // path.
  Bytes body = hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
  const Bytes ct = hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19");
  const Bytes mic_expected = hex("78 45 ce 0b 16 f9 76 23");
  const ULONGLONG pn = 0xB5039776E70Cull;

  ieee80211_aes_ctx aes;
  ieee80211_ccmp_expand_key(&aes, tk.data(), 128);
  ieee80211_ccm_state st;
  UCHAR mic[8];
  // Takes the place of ieee80211_ccm_begin: the nonce and the additional data are built from the
  // header and the packet number instead of being passed in. The updates and the final call are
  // the same afterwards.
  ieee80211_ccmp_init_blocks(&st, &aes, hdr.data(), pn, body.size());
  ieee80211_ccm_encrypt_update(&st, body.data(), body.size());
  ieee80211_ccm_final(&st, mic);
  EXPECT_EQ(body, ct);
  EXPECT_EQ(Bytes(mic, mic + 8), mic_expected);
}

// ---------------------------------------------------------------------------------------
// TKIP key mixing: IEEE Std 802.11i-2004, Annex H (test vectors), TKIP temporal-key mixing
// (phase 1 TTAK and phase 2 RC4 key). Also checked against the world's key mixing.

struct TkipMixVector {
  const char* name;
  const char* tk;
  const char* ta;
  // iv32 and iv16 are the upper 32 and lower 16 bits of one 48-bit counter. Rows 3 and 4 are
  // neighbours in it: 20DCFD43 with FFFF is followed by 20DCFD44 with 0000, so iv32 and with it
  // the phase 1 result change.
  ULONG iv32;
  USHORT iv16;
  // The output of phase 1 is kept as well as the final key, so a failure tells which phase went
  // wrong. Rows 1 and 2 share it because they differ only in iv16.
  USHORT ttak[5];
  // The first three bytes depend on iv16 alone: the high byte, the high byte with bit 5 set and
  // bit 7 cleared, then the low byte. FFFF gives ff 7f ff, and 0001 gives 00 20 01.
  const char* rc4key;
};

const TkipMixVector kTkipMix[] = {
    {"1", "000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0000,
     {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8}, "00200033ea8d2f60ca6d1374234a660b"},
    {"2", "000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0001,
     {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8}, "00200190ffdc314389a9d9d074fd20aa"},
    {"3", "63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20DCFD43, 0xFFFF,
     {0x7C67, 0x49D7, 0x9724, 0xB5E9, 0xB4F1}, "ff7fff93810fc6e58f5dd326251544ce"},
    {"4", "63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20DCFD44, 0x0000,
     {0x5A5D, 0x73A8, 0xA859, 0x2EC1, 0xDC8B}, "002000498ca471fcfbfaa16e3610f005"},
};

TEST(TkipReference, KeyMixingVectors) {
  for (const auto& v : kTkipMix) {
    SCOPED_TRACE(v.name);
    const Bytes tk = hex(v.tk), ta = hex(v.ta), expected = hex(v.rc4key);
    USHORT ttak[5];
    // Phase 1 never sees iv16, so its result holds for all 65,536 frames that share an iv32. Phase
    // 2 needs that result together with the same temporal key.
    tkip_mixing_phase1(ttak, tk.data(), ta.data(), v.iv32);
    for (int i = 0; i < 5; i++) EXPECT_EQ(ttak[i], v.ttak[i]) << "TTAK" << i;
    UCHAR key[16];
    tkip_mixing_phase2(key, tk.data(), ttak, v.iv16);
    EXPECT_EQ(Bytes(key, key + 16), expected);
  }
}

// Michael: IEEE Std 802.11i-2004, Annex H (test vectors), Michael. Each MIC is the key of
// the next line; the first key is all zero. Michael itself is also cross-checked against the
// world's implementation on every length.
TEST(MichaelReference, ChainedVectors) {
  const struct {
    const char* msg;
    const char* mic;
  } kMichael[] = {
      {"", "82925c1ca1d130b8"},     {"M", "434721ca40639b3f"},    {"Mi", "e8f9becae97e5d29"},
      {"Mic", "90038fc6cf13c1db"},  {"Mich", "d55e100510128986"}, {"Michael", "0a942b124ecaa546"},
  };
  UCHAR key[8] = {};
  for (const auto& v : kMichael) {
    SCOPED_TRACE(v.msg);
    UCHAR mic[8];
    michael_mic_raw(key, reinterpret_cast<const UCHAR*>(v.msg), std::strlen(v.msg), mic);
    EXPECT_EQ(Bytes(mic, mic + 8), hex(v.mic));
    // The computed MIC is carried on, not the expected one, so one wrong line makes the lines
    // after it fail as well. Look at the first failure.
    std::memcpy(key, mic, 8);
  }
}

// Cuts each message into three pieces at all pairs a <= b, empty pieces included. Michael works on
// 4-byte words, so the context must carry 0 to 3 leftover bytes from call to call. With len 5, a 1
// and b 2, the pieces are 1, 1 and 3 bytes: the third call completes the first word and leaves one
// byte for the final step.
TEST(MichaelReference, PiecewiseInputEqualsFlatAtEverySplit) {
  std::mt19937 rng(11);
  UCHAR key[8];
  for (auto& b : key) b = static_cast<UCHAR>(rng());
  // Forty bytes span ten words, and the run from 0 covers each remainder modulo 4 many times. The
  // work grows with the square of the length: 861 splits at length 40 alone.
  for (int len = 0; len <= 40; len++) {
    Bytes msg(len);
    for (auto& b : msg) b = static_cast<UCHAR>(rng());
    UCHAR flat[8];
    michael_mic_raw(key, msg.data(), msg.size(), flat);
    for (int a = 0; a <= len; a++) {
      for (int b = a; b <= len; b++) {
        michael_ctx ctx;
        michael_init(&ctx, key);
        michael_update(&ctx, msg.data(), a);
        michael_update(&ctx, msg.data() + a, b - a);
        michael_update(&ctx, msg.data() + b, len - b);
        UCHAR mic[8];
        michael_final(&ctx, mic);
        // An assertion, not an expectation, so a broken carry stops at the first failing split
        // instead of reporting thousands.
        ASSERT_EQ(std::memcmp(mic, flat, 8), 0) << "len " << len << " splits " << a << "," << b;
      }
    }
  }
}

// CRC-32 of IEEE 802.3: the catalogued check value of "123456789", 0xCBF43926.
TEST(Crc32Reference, CheckValue) {
  EXPECT_EQ(ieee80211_crc32(reinterpret_cast<const UCHAR*>("123456789"), 9), 0xCBF43926u);
  // With a length of zero nothing is read, so a null pointer is accepted, and the result is 0.
  EXPECT_EQ(ieee80211_crc32(nullptr, 0), 0u);
  // Running form over pieces equals the whole.
  ULONG crc = ieee80211_crc32_update(IEEE80211_CRC32_INIT, reinterpret_cast<const UCHAR*>("1234"), 4);
  crc = ieee80211_crc32_update(crc, reinterpret_cast<const UCHAR*>("56789"), 5);
  // The update form returns the running register without the closing inversion, so that it can be
  // passed straight to the next call. The caller inverts once after the last piece, whereas
  // ieee80211_crc32 does it itself.
  EXPECT_EQ(~crc, 0xCBF43926u);
}

// RC4: RFC 6229 section 2 ("Test Vectors for RC4"), 40-bit key 0102030405, keystream at
// offset 0. RC4 is also checked against OpenSSL.
TEST(Rc4Reference, Rfc6229FortyBitKeyOffsetZero) {
  const Bytes key = hex("0102030405");
  ieee80211_rc4_state st;
  ieee80211_rc4_init(&st, key.data(), key.size());
  // RC4 combines its keystream with the data by XOR, so encrypting zeros leaves the bare keystream
  // to compare.
  UCHAR ks[16] = {};
  ieee80211_rc4_crypt(&st, ks, sizeof(ks));
  EXPECT_EQ(Bytes(ks, ks + 16), hex("b2396305f03dc027ccc3524a0a1118a8"));
}

// ---------------------------------------------------------------------------------------
// OpenSSL as a second implementation: every length from 0 to 2,400 bytes on seeded
// random inputs.

constexpr int kMaxLen = 2400;

// Owns one OpenSSL context for a scope. The ASSERT macros return from the test function, and the
// destructor still frees the context then.
struct EvpCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(c); }
};

// Takes one draw per byte and keeps its low 8 bits. The inputs of a test depend on the seed and on
// the order of all draws, so adding or moving a call changes every later sample of that test.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<UCHAR>(rng());
  return b;
}

TEST(OpensslCrossCheck, Aes128EcbEncryptAndDecrypt) {
  std::mt19937 rng(1);
  for (int len = 0; len <= kMaxLen; len++) {
    const Bytes key = random_bytes(rng, 16);
    // ECB takes whole blocks only, so len is rounded down: 0 to 15 give no block, 100 gives 6,
    // 2,400 gives 150. Lengths that share a block count still differ in key and data.
    const size_t blocks = static_cast<size_t>(len) / 16;
    const Bytes pt = random_bytes(rng, blocks * 16);
    // theirs has one spare block because an EVP update call may in general write more than it was
    // given. It is cut to the reported count before the comparison.
    Bytes ours(pt.size()), back(pt.size()), theirs(pt.size() + 16);

    ieee80211_aes_ctx ctx;
    ieee80211_ccmp_expand_key(&ctx, key.data(), 128);
    for (size_t b = 0; b < blocks; b++) {
      ieee80211_ccmp_aes_encrypt(&ctx, pt.data() + 16 * b, ours.data() + 16 * b);
      aes_decrypt_block(ctx.dk, static_cast<int>(ctx.Nr), ours.data() + 16 * b, back.data() + 16 * b);
    }

    EvpCtx e;
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    // Without padding the output is exactly as long as the input, so the update call yields all of
    // it and no final call is needed.
    EVP_CIPHER_CTX_set_padding(e.c, 0);
    ASSERT_EQ(EVP_EncryptUpdate(e.c, theirs.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
    theirs.resize(static_cast<size_t>(n));
    ASSERT_EQ(ours, theirs) << "length " << len;
    ASSERT_EQ(back, pt) << "length " << len;
  }
}

TEST(OpensslCrossCheck, Aes128CcmEightByteMicTwoByteLength) {
  std::mt19937 rng(2);
  for (int len = 0; len <= kMaxLen; len++) {
    const Bytes key = random_bytes(rng, 16);
    const Bytes nonce = random_bytes(rng, CCM_NONCE_LEN);
    // The length draw happens before the bytes are drawn from the same generator. An empty AAD
    // comes up too, which leaves out the AAD part of the MAC input altogether.
    const Bytes aad = random_bytes(rng, rng() % 33);  // 0..32: the CCMP range and a little past
    const Bytes pt = random_bytes(rng, static_cast<size_t>(len));

    EvpCtx e;
    int n = 0;
    Bytes theirs(pt.size());
    UCHAR tag[8];
    // CCM is set up in two steps: the cipher alone first, then the nonce and tag lengths, then key
    // and nonce. The lengths must be in place before the key and nonce are loaded, since they
    // shape how these are used.
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr), 1);
    EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_SET_IVLEN, CCM_NONCE_LEN, nullptr);
    // With a null pointer this sets only the tag length, 8 bytes; the tag itself is read out after
    // encryption.
    EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, nullptr, nullptr, key.data(), nonce.data()), 1);
    // Null input and output together declare the total message length, which OpenSSL's CCM needs
    // before it is given additional data.
    ASSERT_EQ(EVP_EncryptUpdate(e.c, nullptr, &n, nullptr, len), 1);
    // An empty vector may return a null data(), and the call would then look like the length
    // declaration above, so it is skipped.
    if (!aad.empty()) {
      ASSERT_EQ(EVP_EncryptUpdate(e.c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    }
    // The data call must come even for an empty message, with non-null pointers.
    UCHAR empty = 0;
    ASSERT_EQ(EVP_EncryptUpdate(e.c, len != 0 ? theirs.data() : &empty, &n, len != 0 ? pt.data() : &empty, len), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(e.c, nullptr, &n), 1);
    EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_GET_TAG, 8, tag);

    ieee80211_aes_ctx aes;
    ieee80211_ccmp_expand_key(&aes, key.data(), 128);
    // Feed the data in two pieces split at a random point to cover the incremental path.
    const size_t cut = pt.empty() ? 0 : rng() % (pt.size() + 1);
    Bytes ours = pt;
    ieee80211_ccm_state st;
    UCHAR mic[8];
    // Begin is given the full size although the data follows in two calls. Passing the size of the
    // first piece would give a wrong MIC.
    ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), ours.size());
    ieee80211_ccm_encrypt_update(&st, ours.data(), cut);
    ieee80211_ccm_encrypt_update(&st, ours.data() + cut, ours.size() - cut);
    ieee80211_ccm_final(&st, mic);
    ASSERT_EQ(ours, theirs) << "length " << len;
    ASSERT_EQ(std::memcmp(mic, tag, 8), 0) << "length " << len;

    ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), ours.size());
    // The pieces are swapped against encryption: for 100 bytes and a cut of 30, encryption runs
    // over 30 and 70 and decryption over 70 and 30. The two directions thus meet different block
    // boundaries.
    ieee80211_ccm_decrypt_update(&st, ours.data(), ours.size() - cut);
    ieee80211_ccm_decrypt_update(&st, ours.data() + (ours.size() - cut), cut);
    ieee80211_ccm_final(&st, mic);
    ASSERT_EQ(ours, pt) << "length " << len;
    ASSERT_EQ(std::memcmp(mic, tag, 8), 0) << "length " << len;
  }
}

// The longer keys run the same CCM passes with 12 and 14 rounds.
TEST(OpensslCrossCheck, AesCcmWith192And256BitKeys) {
  std::mt19937 rng(12);
  for (int bits : {192, 256}) {
    const EVP_CIPHER* cipher = bits == 192 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
    // Lengths around the 16-byte block edge, the empty message, and sizes that need many blocks.
    for (int len : {0, 1, 15, 16, 17, 33, 100, 1500}) {
      SCOPED_TRACE(testing::Message() << bits << "-bit key, length " << len);
      const Bytes key = random_bytes(rng, static_cast<size_t>(bits / 8));
      const Bytes nonce = random_bytes(rng, CCM_NONCE_LEN), aad = random_bytes(rng, 22);
      const Bytes pt = random_bytes(rng, static_cast<size_t>(len));
      EvpCtx e;
      int n = 0;
      // The extra byte keeps theirs.data() non-null for an empty message, so the data call is not
      // mistaken for an AAD or length call. It is trimmed off again before the comparison.
      Bytes theirs(pt.size() + 1);
      UCHAR tag[8], empty = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(e.c, cipher, nullptr, nullptr, nullptr), 1);
      EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_SET_IVLEN, CCM_NONCE_LEN, nullptr);
      EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
      ASSERT_EQ(EVP_EncryptInit_ex(e.c, nullptr, nullptr, key.data(), nonce.data()), 1);
      ASSERT_EQ(EVP_EncryptUpdate(e.c, nullptr, &n, nullptr, len), 1);
      ASSERT_EQ(EVP_EncryptUpdate(e.c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
      ASSERT_EQ(EVP_EncryptUpdate(e.c, theirs.data(), &n, len != 0 ? pt.data() : &empty, len), 1);
      ASSERT_EQ(EVP_EncryptFinal_ex(e.c, nullptr, &n), 1);
      EVP_CIPHER_CTX_ctrl(e.c, EVP_CTRL_CCM_GET_TAG, 8, tag);
      theirs.resize(pt.size());

      ieee80211_aes_ctx aes;
      ieee80211_ccmp_expand_key(&aes, key.data(), bits);
      Bytes ours = pt;
      ieee80211_ccm_state st;
      UCHAR mic[8];
      ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), ours.size());
      ieee80211_ccm_encrypt_update(&st, ours.data(), ours.size());
      ieee80211_ccm_final(&st, mic);
      EXPECT_EQ(ours, theirs);
      EXPECT_EQ(std::memcmp(mic, tag, 8), 0);
      ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), ours.size());
      ieee80211_ccm_decrypt_update(&st, ours.data(), ours.size());
      ieee80211_ccm_final(&st, mic);
      EXPECT_EQ(ours, pt);
      EXPECT_EQ(std::memcmp(mic, tag, 8), 0);
    }
  }
}

TEST(OpensslCrossCheck, Rc4) {
  // OpenSSL 3 keeps RC4 in its legacy provider, which is not loaded by default and may be absent
  // from an installation.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider by hand turns off the automatic loading of the default one, so it is
  // loaded explicitly for the rest of the library's algorithms.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr) << "OpenSSL legacy provider (RC4) is not available";
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  ASSERT_NE(rc4, nullptr);
  std::mt19937 rng(3);
  const size_t key_lens[] = {5, 13, 16, 1, 32};
  for (int len = 0; len <= kMaxLen; len++) {
    // The key length cycles with the data length: 0 uses 5 bytes, 1 uses 13, 4 uses 32, 5 uses 5
    // again. Each key length therefore meets about 480 different data lengths.
    const Bytes key = random_bytes(rng, key_lens[len % 5]);
    const Bytes pt = random_bytes(rng, static_cast<size_t>(len));
    EvpCtx e;
    int n = 0;
    Bytes theirs(pt.size() + 1);
    // Cipher, key length and key go in by three calls in this order. RC4 takes keys of varying
    // size, and the length must be set before the key is read, or the default length would be read
    // from a shorter buffer.
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, rc4, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(e.c, static_cast<int>(key.size())), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, nullptr, nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(e.c, theirs.data(), &n, pt.data(), len), 1);
    theirs.resize(static_cast<size_t>(n));

    Bytes ours = pt;
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, key.data(), key.size());
    // Splits at a third of the length, for example 33 and 67 bytes out of 100. The second call
    // must go on from the state the first one left; a restarted keystream would differ from
    // OpenSSL's single pass.
    const size_t cut = static_cast<size_t>(len) / 3;
    ieee80211_rc4_crypt(&st, ours.data(), cut);
    ieee80211_rc4_crypt(&st, ours.data() + cut, ours.size() - cut);
    ASSERT_EQ(ours, theirs) << "length " << len;
  }
  // The fetched cipher belongs to the legacy provider, so it is released before that provider is
  // unloaded.
  EVP_CIPHER_free(rc4);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
}

// Every key length takes the key schedule's general or special form (8 and 16 bytes): each
// from 1 to 32 bytes and 256, over a stream that wraps the state index twice.
TEST(OpensslCrossCheck, Rc4EveryKeyLength) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr) << "OpenSSL legacy provider (RC4) is not available";
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  ASSERT_NE(rc4, nullptr);
  std::mt19937 rng(13);
  std::vector<size_t> key_lens;
  for (size_t k = 1; k <= 32; k++) key_lens.push_back(k);
  // 256 bytes is the size of the RC4 state table, so it is the longest key whose bytes all take
  // part in the key schedule.
  key_lens.push_back(256);
  for (size_t keylen : key_lens) {
    // The key is drawn before the text, as declarators are evaluated from left to right. 600 bytes
    // are two full turns of the 256-entry index and 88 bytes more.
    const Bytes key = random_bytes(rng, keylen), pt = random_bytes(rng, 600);
    EvpCtx e;
    int n = 0;
    Bytes theirs(pt.size() + 1);
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, rc4, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(e.c, static_cast<int>(keylen)), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(e.c, nullptr, nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(e.c, theirs.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
    theirs.resize(static_cast<size_t>(n));
    Bytes ours = pt;
    ieee80211_rc4_state st;
    ieee80211_rc4_init(&st, key.data(), keylen);
    ieee80211_rc4_crypt(&st, ours.data(), ours.size());
    EXPECT_EQ(ours, theirs) << "key length " << keylen;
  }
  EVP_CIPHER_free(rc4);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
}

// CRC-32 beside the world's own at every length 0..2,400 from eight start alignments (the
// multiplying form takes whole 16-byte lanes, the tables the rest), and over two pieces split
// at every offset of frame-sized spans.
TEST(WorldCrossCheck, Crc32OnEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(11);
  // The 8 spare bytes leave room for the shifted starts: the furthest read begins at offset 7 and
  // ends at 2,407.
  const Bytes data = random_bytes(rng, kMaxLen + 8);
  for (int len = 0; len <= kMaxLen; len++) {
    for (size_t align = 0; align < 8; align++) {
      const UCHAR* p = data.data() + align;
      ASSERT_EQ(ieee80211_crc32(p, len), sim::crypto::Crc32({p, static_cast<size_t>(len)}))
          << "length " << len << " alignment " << align;
    }
  }
  for (size_t len : {size_t{64}, size_t{80}, size_t{127}, size_t{200}, size_t{1500}}) {
    const ULONG whole = ieee80211_crc32(data.data(), len);
    for (size_t cut = 0; cut <= len; cut++) {
      // The first piece starts from the initial value and the second from the first one's
      // uninverted result; only the end result is inverted. Cuts of 0 and len make one piece
      // empty, which must leave the register as it was.
      const ULONG c = ieee80211_crc32_update(IEEE80211_CRC32_INIT, data.data(), cut);
      ASSERT_EQ(~ieee80211_crc32_update(c, data.data() + cut, len - cut), whole) << "length " << len << " cut " << cut;
    }
  }
}

// The block-at-a-time and one-pass forms (CCM's paired blocks and the keystream made ahead on
// decryption, RC4 with CRC-32 and Michael) give the same result for a message fed in two
// pieces split at every offset as for one piece.
TEST(PiecewiseCrossCheck, CcmAndRc4PassesAtEverySplit) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, CCM_NONCE_LEN), aad = random_bytes(rng, 22);
  ieee80211_aes_ctx aes;
  ieee80211_ccmp_expand_key(&aes, key.data(), 128);
  UCHAR mkey[8];
  for (auto& b : mkey) b = static_cast<UCHAR>(rng());
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{33},
                     size_t{47}, size_t{100}, size_t{1500}}) {
    const Bytes pt = random_bytes(rng, len);
    // One piece.
    Bytes ct = pt;
    UCHAR mic[8];
    ieee80211_ccm_state st;
    ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), len);
    ieee80211_ccm_encrypt_update(&st, ct.data(), len);
    ieee80211_ccm_final(&st, mic);
    Bytes rc = pt;
    ieee80211_rc4_state rc4;
    ieee80211_rc4_init(&rc4, key.data(), 16);
    michael_ctx m;
    michael_init(&m, mkey);
    // The number of leading bytes that go through Michael, a little over half and never more than
    // len: 1 gives 1, 15 gives 10, 100 gives 53. It is smaller than len for the longer messages,
    // so Michael has to stop in mid-buffer while RC4 and the CRC run on.
    const size_t mlen = len / 2 + 3 > len ? len : len / 2 + 3;
    // One pass that applies RC4 in place, runs the CRC over all len output bytes and feeds the
    // first mlen of them to Michael. The CRC comes back uninverted, ready for a further piece.
    const ULONG crc = ieee80211_rc4_crypt_crc32_michael(&rc4, rc.data(), len, IEEE80211_CRC32_INIT, &m, mlen);
    UCHAR mmic[8];
    michael_final(&m, mmic);
    // Both checks are made over rc after the call, which fixes the order inside the pass: the CRC
    // and Michael see the bytes after RC4, as a receiver needs.
    ASSERT_EQ(crc, ieee80211_crc32_update(IEEE80211_CRC32_INIT, rc.data(), len));
    UCHAR flat_mic[8];
    michael_mic_raw(mkey, rc.data(), mlen, flat_mic);
    ASSERT_EQ(std::memcmp(mmic, flat_mic, 8), 0) << "length " << len;

    for (size_t cut = 0; cut <= len; cut++) {
      SCOPED_TRACE(testing::Message() << "length " << len << " cut " << cut);
      Bytes a = pt;
      UCHAR mic2[8];
      ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), len);
      ieee80211_ccm_encrypt_update(&st, a.data(), cut);
      ieee80211_ccm_encrypt_update(&st, a.data() + cut, len - cut);
      ieee80211_ccm_final(&st, mic2);
      ASSERT_EQ(a, ct);
      ASSERT_EQ(std::memcmp(mic, mic2, 8), 0);
      ieee80211_ccm_begin(&st, &aes, nonce.data(), aad.data(), aad.size(), len);
      ieee80211_ccm_decrypt_update(&st, a.data(), cut);
      ieee80211_ccm_decrypt_update(&st, a.data() + cut, len - cut);
      ieee80211_ccm_final(&st, mic2);
      ASSERT_EQ(a, pt);
      ASSERT_EQ(std::memcmp(mic, mic2, 8), 0);

      Bytes r = pt;
      // The one-pass call moved the keystream and the Michael state on, so both restart from their
      // keys for each cut.
      ieee80211_rc4_init(&rc4, key.data(), 16);
      michael_init(&m, mkey);
      // The share of Michael's bytes that falls into the first piece. With len 100 and mlen 53, a
      // cut of 30 gives 30 and then 23; a cut of 80 gives 53 and then 0.
      const size_t m1 = cut < mlen ? cut : mlen;
      ULONG c2 = ieee80211_rc4_crypt_crc32_michael(&rc4, r.data(), cut, IEEE80211_CRC32_INIT, &m, m1);
      c2 = ieee80211_rc4_crypt_crc32_michael(&rc4, r.data() + cut, len - cut, c2, &m, mlen - m1);
      michael_final(&m, mic2);
      ASSERT_EQ(r, rc);
      ASSERT_EQ(c2, crc);
      ASSERT_EQ(std::memcmp(mic2, mmic, 8), 0);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The simulated world's ciphers as a second implementation written separately from the
// driver's: TKIP key mixing and Michael have no OpenSSL counterpart, and whole MPDUs check
// the nonce, AAD and Michael pseudo-header built from each kind of 802.11 header.

TEST(WorldCrossCheck, TkipKeyMixingOnRandomKeysAddressesAndCounters) {
  // The 64-bit generator supplies a 48-bit counter from a single draw. The lambda below exists
  // because random_bytes takes the 32-bit type.
  std::mt19937_64 rng(4);
  for (int n = 0; n < 2000; n++) {
    const Bytes tk = [&] { Bytes b(16); for (auto& x : b) x = static_cast<UCHAR>(rng()); return b; }();
    sim::MacAddr ta;
    for (auto& x : ta.b) x = static_cast<UCHAR>(rng());
    // Counters near the IV16 wrap as well as anywhere.
    ULONGLONG tsc = rng() & 0xFFFFFFFFFFFFull;
    // Every fourth sample gets low bits of FFFF, the last value before the upper 32 bits move on.
    if (n % 4 == 0) tsc |= 0xFFFF;
    USHORT ttak[5];
    UCHAR ours[16];
    // The mask above keeps the counter to 48 bits, so the shifted value fits a ULONG.
    // 0x20DCFD43FFFF splits into iv32 20DCFD43 and iv16 FFFF.
    tkip_mixing_phase1(ttak, tk.data(), ta.b.data(), static_cast<ULONG>(tsc >> 16));
    tkip_mixing_phase2(ours, tk.data(), ttak, static_cast<USHORT>(tsc));
    const auto theirs = sim::crypto::TkipMixKey(tk, ta, tsc);
    ASSERT_EQ(std::memcmp(ours, theirs.data(), 16), 0) << "sample " << n;
  }
}

TEST(WorldCrossCheck, MichaelOnEveryLength) {
  std::mt19937 rng(5);
  for (int len = 0; len <= kMaxLen; len++) {
    const Bytes key = random_bytes(rng, 8), payload = random_bytes(rng, static_cast<size_t>(len));
    sim::MacAddr da, sa;
    for (auto& x : da.b) x = static_cast<UCHAR>(rng());
    for (auto& x : sa.b) x = static_cast<UCHAR>(rng());
    const UCHAR pri = static_cast<UCHAR>(rng() % 16);
    // The pseudo-header Michael covers ahead of the payload: destination, source, then the
    // priority at byte 12. The bytes after it must be zero, which the initialiser provides.
    UCHAR hdr[MICHAEL_HDR_LEN] = {};
    std::memcpy(hdr, da.b.data(), 6);
    std::memcpy(hdr + 6, sa.b.data(), 6);
    hdr[12] = pri;
    michael_ctx m;
    UCHAR ours[8];
    michael_init(&m, key.data());
    // Header and payload go through one context, so the MIC is that of the two joined together.
    // The world's function is given the addresses and the priority and builds its own header.
    michael_update(&m, hdr, sizeof(hdr));
    michael_update(&m, payload.data(), payload.size());
    michael_final(&m, ours);
    const auto theirs = sim::crypto::Michael(key, da, sa, pri, payload);
    ASSERT_EQ(std::memcmp(ours, theirs.data(), 8), 0) << "length " << len;
  }
}

// Bits 0..15 from bytes i0 and i1 of a security header, bits 16..47 from bytes 4..7.
ULONGLONG header_counter(const UCHAR* ivp, int i0, int i1) {
  // The two low bytes sit at different places: CCMP calls with 0 and 1, while TKIP calls with 2
  // and 0 because it sends the high byte first.
  ULONGLONG v = ULONGLONG(ivp[i0]) | ULONGLONG(ivp[i1]) << 8;
  // Shifts by 16, 24, 32 and 40. Each byte is widened first, because a byte would otherwise be
  // promoted to int only, and a shift of 32 or more would be undefined.
  for (int i = 0; i < 4; i++) v |= ULONGLONG(ivp[4 + i]) << (16 + 8 * i);
  return v;
}

// Data-frame headers of every address layout, with and without a QoS field.
Bytes data_header(UCHAR fc1, bool qos, UCHAR tid, std::mt19937& rng) {
  // The result is 24 bytes long, 6 more with a fourth address and 2 more with QoS, so 24, 26, 30
  // or 32.
  Bytes h = {static_cast<UCHAR>(qos ? 0x88 : 0x08), fc1, 0x2C, 0x00};
  for (int i = 0; i < 18; i++) h.push_back(static_cast<UCHAR>(rng()));  // addresses 1 to 3
  h[4] &= 0xFE;                                                           // keep address 1 unicast
  // Read as little-endian this is 0x0751: fragment number 1 and sequence number 0x75. CCMP
  // authenticates the fragment number but not the sequence number, and as neither is zero, masking
  // the wrong part would change the MIC.
  h.push_back(0x51);                                                      // sequence control
  h.push_back(0x07);
  // Only frames with both direction bits set carry a fourth address. It stands before the QoS
  // field, so the field's offset moves with it.
  if ((fc1 & 3) == 3)
    for (int i = 0; i < 6; i++) h.push_back(static_cast<UCHAR>(rng()));
  if (qos) {
    h.push_back(tid);
    h.push_back(0);
  }
  return h;
}

TEST(WorldCrossCheck, MpdusSealedByTheWorldOpenWithTheDriverCiphers) {
  std::mt19937 rng(6);
  // The low two bits of fc1 choose the address layout, and qos and tid fill the QoS field. The tid
  // values are non-zero where qos is set, so code that ignored the field would give a different
  // nonce or Michael header.
  const struct {
    UCHAR fc1;
    bool qos;
    UCHAR tid;
  } kinds[] = {{0x00, false, 0}, {0x01, true, 5}, {0x02, false, 0}, {0x02, true, 7}, {0x03, true, 3}, {0x03, false, 0}};
  const size_t lens[] = {0, 1, 15, 16, 17, 255, 1500, 2304};
  for (const auto& k : kinds) {
    for (size_t len : lens) {
      SCOPED_TRACE(testing::Message() << "fc1 " << int(k.fc1) << " qos " << k.qos << " length " << len);
      Bytes plain = data_header(k.fc1, k.qos, k.tid, rng);
      const size_t hlen = plain.size();
      const Bytes body = random_bytes(rng, len);
      plain.insert(plain.end(), body.begin(), body.end());

      // CCMP.
      {
        sim::crypto::Key key{sim::crypto::Cipher::Ccmp, random_bytes(rng, 16)};
        // 32 random bits above 16 more fill the whole 48-bit counter.
        key.tx_seq = (ULONGLONG(rng()) << 16) | rng() % 65536;
        Bytes f = sim::crypto::Encrypt(key, plain);
        // The sealed frame adds an 8-byte security header and an 8-byte MIC around the body. The
        // offsets used below rely on this, so the test stops if it does not hold.
        ASSERT_EQ(f.size(), hlen + 8 + len + 8);
        // The packet number is read from the frame, as a receiver would do, so the check does not
        // depend on how the world derives it from tx_seq.
        const ULONGLONG pn = header_counter(f.data() + hlen, 0, 1);
        ieee80211_aes_ctx aes;
        ieee80211_ccmp_expand_key(&aes, key.material.data(), 128);
        ieee80211_ccm_state st;
        UCHAR mic[8];
        // The length passed is that of the body alone, without security header and MIC, since CCM
        // authenticates the plain text length.
        ieee80211_ccmp_init_blocks(&st, &aes, f.data(), pn, len);
        ieee80211_ccm_decrypt_update(&st, f.data() + hlen + 8, len);
        ieee80211_ccm_final(&st, mic);
        EXPECT_EQ(Bytes(f.begin() + static_cast<long>(hlen + 8), f.end() - 8), body) << "CCMP";
        // The MIC in the frame is not run through the decryption call. The final call yields it in
        // the form in which it is sent, so the two compare byte for byte.
        EXPECT_EQ(std::memcmp(mic, f.data() + f.size() - 8, 8), 0) << "CCMP MIC";
      }
      // TKIP: the MIC key the world transmits with is bytes 16..23 on the authenticator side.
      {
        sim::crypto::Key key{sim::crypto::Cipher::Tkip, random_bytes(rng, 32)};
        key.authenticator = true;
        key.tx_seq = (ULONGLONG(rng()) << 16) | rng() % 65536;
        Bytes f = sim::crypto::Encrypt(key, plain);
        // Around the body stand the 8-byte security header, the 8-byte Michael MIC and the 4-byte
        // ICV.
        ASSERT_EQ(f.size(), hlen + 8 + len + 8 + 4);
        const ULONGLONG tsc = header_counter(f.data() + hlen, 2, 0);
        USHORT ttak[5];
        UCHAR rc4key[16];
        // Offset 10 is address 2, the transmitter: 2 bytes of frame control, 2 of duration and 6
        // of address 1 come before it. Phase 1 reads the temporal key from the start of the key
        // material.
        tkip_mixing_phase1(ttak, key.material.data(), f.data() + 10, static_cast<ULONG>(tsc >> 16));
        tkip_mixing_phase2(rc4key, key.material.data(), ttak, static_cast<USHORT>(tsc));
        ieee80211_rc4_state rc4;
        ieee80211_rc4_init(&rc4, rc4key, 16);
        UCHAR* p = f.data() + hlen + 8;
        // The body and its Michael MIC, which is what the ICV covers. The ICV itself is encrypted
        // too, so RC4 runs over n + 4 bytes.
        const size_t n = len + 8;
        ieee80211_rc4_crypt(&rc4, p, n + 4);
        // The ICV is sent low byte first. The casts keep the shift by 24 out of the sign bit of an
        // int.
        const ULONG icv = ULONG(p[n]) | ULONG(p[n + 1]) << 8 | ULONG(p[n + 2]) << 16 | ULONG(p[n + 3]) << 24;
        EXPECT_EQ(ieee80211_crc32(p, n), icv) << "TKIP ICV";
        EXPECT_EQ(Bytes(p, p + len), body) << "TKIP";
        UCHAR hdr[MICHAEL_HDR_LEN], mic[8];
        // Picks the destination and source from the header by its address layout, and the priority
        // from the QoS field when there is one.
        michael_mic_hdr(f.data(), hdr);
        michael_ctx m;
        michael_init(&m, key.material.data() + 16);
        michael_update(&m, hdr, sizeof(hdr));
        michael_update(&m, p, len);
        michael_final(&m, mic);
        // RC4 has already decrypted the received MIC, which follows the body directly. Michael
        // itself ran over the body only.
        EXPECT_EQ(std::memcmp(mic, p + len, 8), 0) << "TKIP Michael";
      }
      // WEP-40 and WEP-104.
      for (size_t klen : {size_t{5}, size_t{13}}) {
        sim::crypto::Key key{klen == 5 ? sim::crypto::Cipher::Wep40 : sim::crypto::Cipher::Wep104,
                             random_bytes(rng, klen)};
        // The WEP IV has 24 bits, hence the limit of 0x1000000.
        key.tx_seq = rng() % 0x1000000;
        Bytes f = sim::crypto::Encrypt(key, plain);
        ASSERT_EQ(f.size(), hlen + 4 + len + 4);
        // The RC4 key is the 3 IV bytes from the frame followed by the secret, 8 or 16 bytes in
        // all. The fourth byte of the WEP header is not part of the key.
        Bytes rc4key(f.begin() + static_cast<long>(hlen), f.begin() + static_cast<long>(hlen + 3));
        rc4key.insert(rc4key.end(), key.material.begin(), key.material.end());
        ieee80211_rc4_state rc4;
        ieee80211_rc4_init(&rc4, rc4key.data(), rc4key.size());
        UCHAR* p = f.data() + hlen + 4;
        ieee80211_rc4_crypt(&rc4, p, len + 4);
        const ULONG icv = ULONG(p[len]) | ULONG(p[len + 1]) << 8 | ULONG(p[len + 2]) << 16 | ULONG(p[len + 3]) << 24;
        // WEP has no MIC, so the ICV covers the body alone, unlike the TKIP case above.
        EXPECT_EQ(ieee80211_crc32(p, len), icv) << "WEP ICV";
        EXPECT_EQ(Bytes(p, p + len), body) << "WEP";
      }
    }
  }
}

}  // namespace

// The second registration of this binary (KV_CIPHER_FORM=portable) really runs the other form.
TEST(CipherForm, ReferenceChecksRunTheFormAsked) { cipher_form::expect_form_asked(); }
