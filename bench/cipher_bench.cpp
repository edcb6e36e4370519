// Cipher throughput on the relay's chunks (kChunkSize): every method's
// encrypt and decrypt through the Cipher interface, beside the bare primitive
// of its construction (OpenSSL EVP, libsodium for Salsa20) on the same data
// and chunk size, and for the AES-CFB methods the latency bound of their
// serial encryption on this core (one AES after the other, nothing else).
//
// Benchmarks are named <kind>/<method> with kind one of encrypt, decrypt,
// primitive_encrypt, primitive_decrypt, limit_encrypt; bench/run turns them
// into a table.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "ostrel/base/buffers.h"
#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/crypto/evp_stream.h"

namespace {

using ostrel::EvpAlgorithm;

constexpr std::size_t kChunk = ostrel::kChunkSize;

// The bare construction of a method: which EVP algorithm, and how its key and
// IV are formed from the method's key and vector.
struct Primitive {
  // The defaults below cover the AES, DES, Blowfish and CAST5 methods, so those entries name just
  // the algorithm and pass the method's key and vector through unchanged.
  EvpAlgorithm alg;
  enum class Key { AsIs, Rc4md5 } key = Key::AsIs;
  // None passes no IV to EVP. The two Chacha values give the length of the method's vector, which
  // bareEvp pads with leading zero bytes to the 16 that EVP's ChaCha20 takes: 8 + 8 or 4 + 12.
  enum class Iv { AsIs, None, Chacha8, Chacha12 } iv = Iv::AsIs;
};

// The last return has no test of its own: a name that matches nothing above it is measured as
// ChaCha20 with a 12-byte vector. From kMethods that is chacha20-ietf alone, since registerAll
// never sends salsa20 to bareEvp. A method added to kMethods needs its own line here.
Primitive primitiveOf(const std::string& method) {
  if (method == "aes-128-cfb") return {EvpAlgorithm::Aes128Cfb};
  if (method == "aes-192-cfb") return {EvpAlgorithm::Aes192Cfb};
  if (method == "aes-256-cfb") return {EvpAlgorithm::Aes256Cfb};
  if (method == "aes-128-ctr") return {EvpAlgorithm::Aes128Ctr};
  if (method == "aes-192-ctr") return {EvpAlgorithm::Aes192Ctr};
  if (method == "aes-256-ctr") return {EvpAlgorithm::Aes256Ctr};
  if (method == "des-cfb") return {EvpAlgorithm::DesCfb};
  if (method == "bf-cfb") return {EvpAlgorithm::BfCfb};
  if (method == "cast5-cfb") return {EvpAlgorithm::Cast5Cfb};
  // The prefix takes in both rc4-md5 and rc4-md5-6. They share a construction and differ in the
  // vector that bareEvp hashes into the key.
  if (method.starts_with("rc4-md5")) return {EvpAlgorithm::Rc4, Primitive::Key::Rc4md5, Primitive::Iv::None};
  if (method == "chacha20") return {EvpAlgorithm::Chacha20, Primitive::Key::AsIs, Primitive::Iv::Chacha8};
  return {EvpAlgorithm::Chacha20, Primitive::Key::AsIs, Primitive::Iv::Chacha12};
}

std::vector<std::uint8_t> data() {
  std::vector<std::uint8_t> d(kChunk);
  // A fixed pattern, so runs are comparable: 7, 138, 13 (269 mod 256) and so on. As 131 is odd,
  // any 256 consecutive bytes hold every value once.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return d;
}

// Key derivation, the copy and the vector are set up before the loop and stay out of the timing.
// One cipher then runs on as a single long stream, as on a lasting connection.
void throughCipher(benchmark::State& state, const std::string& method, bool encrypt) {
  auto tmpl = ostrel::newCipher(method, "benchmark password");
  if (!tmpl) return state.SkipWithError(tmpl.error().message().c_str());
  ostrel::Cipher c = tmpl->copy();
  std::vector<std::uint8_t> iv(static_cast<std::size_t>(c.info().ivLen), 0x42);
  ostrel::Result<void> e = encrypt ? c.initEncrypt(iv) : c.initDecrypt(iv);
  if (!e) return state.SkipWithError(e.error().message().c_str());
  std::vector<std::uint8_t> buf = data();
  for (auto _ : state) {
    // In place, so each pass works on the output of the one before. Decryption needs no genuine
    // ciphertext: these are stream ciphers without authentication, and arbitrary bytes cost the
    // same work.
    e = encrypt ? c.encrypt(buf, buf) : c.decrypt(buf, buf);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  if (!e) state.SkipWithError(e.error().message().c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// Eight streams of one key with a chunk each, encrypted as one batch
// (xorKeyStreamBatch); bytes of all eight count.
void batchOfEight(benchmark::State& state, const std::string& method) {
  constexpr int kStreams = 8;
  auto tmpl = ostrel::newCipher(method, "benchmark password");
  if (!tmpl) return state.SkipWithError(tmpl.error().message().c_str());
  std::vector<ostrel::Cipher> ciphers;
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<std::uint8_t> iv(static_cast<std::size_t>(tmpl->info().ivLen));
  for (int i = 0; i < kStreams; ++i) {
    // Each stream gets its own copy and so its own cipher state. Both vectors are full before the
    // first job is built, so no push_back moves an element while jobs are in use.
    ciphers.push_back(tmpl->copy());
    if (!ciphers.back().initEncrypt(iv)) return state.SkipWithError("initEncrypt failed");
    bufs.push_back(data());
  }
  std::vector<ostrel::KeyStreamJob> jobs(kStreams);
  for (auto _ : state) {
    // The jobs are filled anew for every batch, inside the timed loop, so this small cost is part
    // of the figure.
    for (int i = 0; i < kStreams; ++i) jobs[i] = {ciphers[i].encStream(), bufs[i], {}};
    ostrel::xorKeyStreamBatch(jobs);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kStreams));
}

// A chunk's worth of AES blocks, each encrypting the one before.
void latencyLimit(benchmark::State& state, std::size_t keyLen) {
  auto keys = ostrel::AesKeySchedule::make(std::vector<std::uint8_t>(keyLen, 0x17));
  if (!keys) return state.SkipWithError(keys.error().message().c_str());
  alignas(16) std::array<std::uint8_t, 16> block{};
  for (auto _ : state) {
    // Since each block's input is the previous block's output, the CPU can't overlap them in its
    // AES pipeline. CFB encryption has the same dependency, which makes this its upper bound.
    // kChunk / 16 blocks match the bytes reported below.
    ostrel::aesLatencyChain(**keys, block, kChunk / 16);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void bareSalsa20(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 8> nonce{};
  std::vector<std::uint8_t> buf = data();
  std::uint64_t block = 0;
  for (auto _ : state) {
    crypto_stream_salsa20_xor_ic(buf.data(), buf.data(), buf.size(), nonce.data(), block, key.data());
    // The libsodium call keeps no state between chunks, so the 64-byte block counter is advanced
    // by hand. Rounding up skips a partly used block: 100 bytes would take (100 + 63) / 64 = 2
    // blocks.
    block += (kChunk + 63) / 64;
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void bareEvp(benchmark::State& state, const std::string& method, bool encrypt) {
  const auto& info = ostrel::cipherMethod().at(method);
  const Primitive p = primitiveOf(method);
  std::vector<std::uint8_t> key(static_cast<std::size_t>(info.keyLen), 0x17);
  std::vector<std::uint8_t> iv(static_cast<std::size_t>(info.ivLen), 0x42);
  // The RC4 key is the MD5 of key followed by vector, 16 bytes whatever the vector's length. This
  // must come before the vector is cleared below.
  if (p.key == Primitive::Key::Rc4md5) {
    std::vector<std::uint8_t> kiv = key;
    kiv.insert(kiv.end(), iv.begin(), iv.end());
    auto d = ostrel::md5sum(kiv);
    key.assign(d.begin(), d.end());
  }
  if (p.iv == Primitive::Iv::None) iv.clear();
  // EVP's ChaCha20 reads its IV as block counter first, then nonce, so the zeros in front start
  // the counter at 0.
  if (p.iv == Primitive::Iv::Chacha8) iv.insert(iv.begin(), 8, 0);
  if (p.iv == Primitive::Iv::Chacha12) iv.insert(iv.begin(), 4, 0);

  auto cipher = ostrel::evpCipher(p.alg);
  if (!cipher) return state.SkipWithError(cipher.error().message().c_str());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex2(ctx, *cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                         nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return state.SkipWithError("EVP init failed");
  }
  std::vector<std::uint8_t> buf = data();
  int outl = 0;
  for (auto _ : state) {
    // The modes used here give out exactly as many bytes as they take in, so the buffer can be its
    // own output and no final call is needed.
    EVP_CipherUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

const char* const kMethods[] = {
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "des-cfb",
    "bf-cfb",      "cast5-cfb",   "rc4-md5",     "rc4-md5-6",   "chacha20",    "chacha20-ietf", "salsa20",
};

void registerAll() {
  // The lambdas capture the name by value because they run from main, long after this loop
  // variable is gone.
  for (const std::string method : kMethods) {
    benchmark::RegisterBenchmark(("encrypt/" + method).c_str(),
                                 [method](benchmark::State& s) { throughCipher(s, method, true); });
    benchmark::RegisterBenchmark(("decrypt/" + method).c_str(),
                                 [method](benchmark::State& s) { throughCipher(s, method, false); });
    if (method == "salsa20") {
      benchmark::RegisterBenchmark("primitive_encrypt/salsa20", bareSalsa20);
      continue;  // the same XOR both ways
    }
    benchmark::RegisterBenchmark(("primitive_encrypt/" + method).c_str(),
                                 [method](benchmark::State& s) { bareEvp(s, method, true); });
    // Without AES instructions on this CPU the limit and batch rows are simply not registered. The
    // two name tests leave out des-cfb and the CTR methods.
    if (method.starts_with("aes-") && method.ends_with("-cfb") && ostrel::aesNiSupported()) {
      const std::size_t keyLen = static_cast<std::size_t>(ostrel::cipherMethod().at(method).keyLen);
      benchmark::RegisterBenchmark(("limit_encrypt/" + method).c_str(),
                                   [keyLen](benchmark::State& s) { latencyLimit(s, keyLen); });
      benchmark::RegisterBenchmark(("batch8_encrypt/" + method).c_str(),
                                   [method](benchmark::State& s) { batchOfEight(s, method); });
    }
    // CFB decryption has all its ciphertext inputs at hand and can work on blocks in parallel, so
    // it needs its own figure. For the others primitive_encrypt stands for both directions.
    if (method.ends_with("-cfb"))  // only CFB decrypts differently
      benchmark::RegisterBenchmark(("primitive_decrypt/" + method).c_str(),
                                   [method](benchmark::State& s) { bareEvp(s, method, false); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left is a mistyped option and
  // ends the run before measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
