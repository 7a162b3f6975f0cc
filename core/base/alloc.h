// Process-wide memory allocator settings for the long-running programs.
#pragma once

namespace sumbra::alloc {

// Keeps freed memory in the process up to a few tens of MiB instead of handing
// it back to the system after every request. Each API request builds and drops
// a few MiB of rows and JSON on its own thread; with the allocator's defaults
// the next request faults the same pages back in, which costs more than the
// queries. Memory is kept per arena of the allocator, which by default makes
// up to eight of them per CPU as threads come: all threads share one here, so
// that what is kept is kept once, not once for each thread that freed it.
// Call once at start, before threads are made.
void KeepFreedMemory();

// Hands the memory freed so far, in every thread's arena, back to the system.
// For the end of work far larger than a request (a library scan): what it
// freed would otherwise stay with the thread that ran it, and the next such
// work, run by another thread, would add its own on top.
void ReleaseFreedMemory();

}  // namespace sumbra::alloc
