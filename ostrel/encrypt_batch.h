// Encryption of several connections of one worker thread in one batch.
//
// AES-CFB encryption is serial within a stream: one stream's chain keeps the
// core's AES unit waiting on each round's latency, while eight chains of
// eight streams fill it (xorKeyStreamBatch, aes_cfb.h). So when more than
// one stream of this thread is encrypting, a connection's encryption joins a
// batch: it queues its piece and suspends; the first piece of a batch posts
// one flush, which runs once the completions already ready on this thread
// have run (their connections queue their pieces too). The flush encrypts
// the queued pieces together and resumes each connection on the spot; one
// that writes and reads its next chunk at once queues it again, and those
// form the flush's next batch, so the encrypting connections keep their
// turns in step instead of each going to the back of the thread's queue per
// chunk. A lone stream (the only one that encrypted on this thread since the
// last batch) is encrypted at once, and no piece waits for anything but work
// that was already due on its thread.
#pragma once

#include <cstdint>
#include <span>

#include <asio.hpp>

#include "ostrel/error.h"
#include "ostrel/key_stream.h"

namespace ostrel::encrypt_batch {

// Batches on the calling thread from now on. Only for a thread that alone
// runs its io_context (a worker), so that every piece queued here resumes
// here.
void enableOnThisThread();

// Whether stream's next piece should join a batch: batching is on for this
// thread, the stream is one that interleaves, and it is not alone (a batch
// is open, or another stream or a batch of several encrypted last).
bool joins(const KeyStream& stream);

// stream->xorKeyStream(data, data) at once, noted as this thread's last.
Result<void> encryptNow(KeyStream& stream, std::span<std::uint8_t> data);

// stream->xorKeyStream(data, data) in this thread's batch (see above). Must
// run on the calling thread's io_context.
asio::awaitable<Result<void>> encrypt(KeyStream& stream, std::span<std::uint8_t> data);

// Pieces queued on this thread and not yet encrypted (for tests).
std::size_t pending();

}  // namespace ostrel::encrypt_batch
