#pragma once
// Whether the process has (nearly) used up the address space its limit
// (RLIMIT_AS) allows. Some libraries report an allocation or a thread that
// could not start only as a generic failure (x264: "Generic error in an
// external library"); this tells memory from the other causes.

#include <cstdint>

namespace vlq {

// True when the largest address space the process has held (VmPeak) came
// within the margin of the limit: a failed request was at most that size
// larger than what was held. False without a limit.
bool AddressSpaceNearlyFull();

// The same judgement on given figures (bytes), exposed for tests.
bool AddressSpaceNearlyFull(uint64_t peak, uint64_t limit);

// The address space (bytes) the limit leaves beyond what the process holds
// now (VmSize); UINT64_MAX without a limit.
uint64_t AddressSpaceLeft();

}  // namespace vlq
