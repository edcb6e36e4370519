// AES in CFB-128 with AES-NI: our own encrypter and decrypter for
// aes-128/192/256-cfb, chosen at run time where the CPU has AES-NI.
//
// OpenSSL's CFB encrypts one block per call of its block function, reloading
// the round keys each time; CFB encryption is serial (each block needs the
// previous ciphertext), so that overhead adds straight to every block's
// latency. Here a call keeps the round keys in registers from its first block
// to its last, and the chain's only work per block is the AES rounds
// themselves (the XOR with the text and with the next block's first round
// key is folded into the last round's key), which is the latency bound of
// AES on the core.
//
// The key schedule is an immutable object made once per key: every stream of
// one key (e.g. all connections of one port) can hold the same one through a
// shared_ptr; a stream itself keeps only its feedback block and position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/crypto/key_stream.h"

namespace ostrel {

// True when this CPU has AES-NI.
bool aesNiSupported();

// True when the AES-CFB methods use the code of this file: the CPU has AES-NI
// and the environment variable OSTREL_AESNI, read once per process, is not
// "0" (which forces OpenSSL's path, e.g. to test it on a machine with AES-NI).
bool aesNiEnabled();

// True when AES-CFB decryption (of this file's code) runs two blocks per
// instruction: the CPU has VAES and AVX2, and the environment variable
// OSTREL_VAES, read once per process, is not "0" (which keeps the 128-bit
// path, e.g. to test it on a machine with VAES).
bool vaesEnabled();

// The expanded AES encryption key (FIPS-197 order, as AES-NI takes it).
// Immutable once made; share it between the streams of one key.
class AesKeySchedule {
 public:
  // key: 16, 24 or 32 bytes. Fails on another length or without AES-NI.
  static Result<std::shared_ptr<const AesKeySchedule>> make(std::span<const std::uint8_t> key);
  // The same, but the schedule of key still in use by a stream of this thread
  // when there is one (the connections of one port share one), else a new
  // one. Remembers no key: only which of its schedules are still alive.
  static Result<std::shared_ptr<const AesKeySchedule>> shared(std::span<const std::uint8_t> key);
  ~AesKeySchedule();  // wipes the round keys

  int rounds() const { return rounds_; }  // 10, 12 or 14
  const std::uint8_t* roundKeys() const { return keys_.data(); }  // (rounds + 1) * 16 bytes, 16-aligned

 private:
  AesKeySchedule() = default;
  alignas(16) std::array<std::uint8_t, 15 * 16> keys_{};
  int rounds_ = 0;
};

// CFB-128 streams over a schedule; iv is 16 bytes. Byte-identical to
// OpenSSL's AES-CFB for any split of the input into calls; dst may equal src;
// no allocation after construction. Require aesNiSupported().
StreamResult newAesNiCFBEncrypter(std::shared_ptr<const AesKeySchedule> keys,
                                  std::span<const std::uint8_t> iv);
StreamResult newAesNiCFBDecrypter(std::shared_ptr<const AesKeySchedule> keys,
                                  std::span<const std::uint8_t> iv);

// One piece of work of a batch: data XORed in place with the next
// data.size() bytes of stream's key stream; result is that call's outcome.
struct KeyStreamJob {
  KeyStream* stream = nullptr;
  std::span<std::uint8_t> data;
  Result<void> result;
};

// Jobs of several streams encrypted together, more added while others still
// run: each job gets what job.stream->xorKeyStream(job.data, job.data) would
// give, the jobs of one stream in the order they were added. The whole
// blocks of AES-NI CFB encrypters run as chains interleaved, up to eight at a
// time, a chain that ends giving its place to a waiting job; every other job
// runs when it is added. A job (and its data) must stay as it is until it is
// reported ended. Used on one thread at a time.
class KeyStreamBatch {
 public:
  KeyStreamBatch();
  ~KeyStreamBatch();
  KeyStreamBatch(const KeyStreamBatch&) = delete;
  KeyStreamBatch& operator=(const KeyStreamBatch&) = delete;

  // Adds job, tagged: the tag comes back once the job has ended.
  void add(KeyStreamJob& job, void* tag);
  // Runs until at least one job has ended and appends the tags of those that
  // have (their results set); appends nothing only when empty().
  void runUntilSomeEnd(std::vector<void*>& ended);
  bool empty() const;
  // Chains that can run now (in lanes or waiting for one).
  std::size_t chains() const;
  // Forgets every job without touching it (their owners are gone).
  void clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs every job as job.stream->xorKeyStream(job.data, job.data) would, the
// jobs of one stream in their order (a KeyStreamBatch run until empty). AES-NI CFB encrypters of one key
// schedule run up to eight chains interleaved: one chain keeps a core's AES
// unit waiting on each round's latency, several fill it. Other streams run
// one after the other.
void xorKeyStreamBatch(std::span<KeyStreamJob> jobs);

// True when stream is one whose batch jobs run interleaved (an AES-NI CFB
// encrypter), so that a batch can make it faster.
bool interleaves(const KeyStream& stream);

// The latency bound that CFB encryption cannot beat on this core: `blocks`
// AES encryptions one after the other, each of the previous one's output,
// with nothing else in the chain. block (16 bytes) is the start and gets the
// last output. For benchmarks; requires aesNiSupported().
void aesLatencyChain(const AesKeySchedule& keys, std::span<std::uint8_t, 16> block, std::size_t blocks);

}  // namespace ostrel
