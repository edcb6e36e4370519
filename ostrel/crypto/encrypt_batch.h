// Encryption of several connections of one worker thread in one batch.
//
// AES-CFB encryption is serial within a stream: one stream's chain keeps the
// core's AES unit waiting on each round's latency, while eight chains of
// eight streams fill it (KeyStreamBatch, aes_cfb.h). So when more than one
// stream of this thread is encrypting, a connection's encryption joins a
// batch: it queues its piece and suspends; the first piece of a batch posts
// one flush, which runs once the completions already ready on this thread
// have run (their connections queue their pieces too). The flush encrypts
// the queued pieces together and resumes each connection as soon as its
// piece is done, the other chains waiting meanwhile; one that writes and
// reads its next chunk at once queues it again, and it joins the chains
// still running, so the encrypting connections keep their turns in step
// instead of each going to the back of the thread's queue per chunk. When
// the batch is down to its last one or two chains, the flush lets the
// thread's due completions run before it goes on (posting itself again), so
// that the streams whose sockets filled meanwhile join those chains instead
// of waiting for them to end. A lone stream (the only one that encrypted on
// this thread since the last batch) is encrypted at once, and no piece waits
// for anything but work that was already due on its thread.
//
// A piece may also be several jobs of one source at once, e.g. the replies
// one datagram association has ready, each its own stream: they join a batch
// together, or, when the source is alone, are encrypted at once, still
// interleaved with each other (xorKeyStreamBatch). The lone rule is the same
// with the source in place of the stream.
//
// Ownership: the batch's state is the thread's, but what waits in it is its
// context's. A piece is queued only while a flush is posted to (or running
// on) the context of the coroutine that queued it, and that posted flush
// holds the state: destroyed unrun with its context, on whatever thread,
// it destroys every waiting coroutine, as the context does with its own
// operations. So the queue needs no io_context service of its own, and the
// per-chunk lookups (joins, encryptNow) stay one thread-local access with no
// executor to ask.
#pragma once

#include <cstdint>
#include <span>

#include <asio.hpp>

#include "ostrel/base/error.h"
#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/key_stream.h"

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
// run on the calling thread's io_context. A coroutine still waiting when
// that context is destroyed (stopped before the flush) is destroyed with it,
// whichever thread destroys the context.
asio::awaitable<Result<void>> encrypt(KeyStream& stream, std::span<std::uint8_t> data);

// The same for several jobs of one source (any object that stands for them,
// e.g. a datagram association): batching is on for this thread, one of the
// jobs' streams interleaves, and source is not alone.
bool joins(const void* source, std::span<const KeyStreamJob> jobs);

// xorKeyStreamBatch(jobs) at once, source noted as this thread's last.
void encryptNow(const void* source, std::span<KeyStreamJob> jobs);

// xorKeyStreamBatch(jobs) in this thread's batch, as one piece; each job's
// result is set. jobs must outlive the wait (e.g. in the caller's frame).
// Must run on the calling thread's io_context.
asio::awaitable<void> encrypt(const void* source, std::span<KeyStreamJob> jobs);

// Pieces queued on this thread and not yet encrypted (for tests).
std::size_t pending();

}  // namespace ostrel::encrypt_batch
