#pragma once

namespace vilkkula {

// Called once at the start of a program, before it allocates much: the
// buffers of a megabyte or two that a transfer takes and frees for every
// packet (TLS records, frames) then come back from the heap already mapped,
// instead of from fresh pages that each cost a page fault and zeroing.
// Glibc would otherwise map the first ones on their own, give the heap's
// top back after each, and fault them in again: a third of a private
// sender's processor time.
void TuneAllocator();

}  // namespace vilkkula
