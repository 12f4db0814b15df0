// The plan of the fault-injection build: which allocation of the library fails next.
#pragma once

namespace kest::fault {

// Makes the nth allocation from now fail, 1 being the next one, and only that one; 0 lets
// every allocation through.
void failAllocation(long n) noexcept;

// Whether the planned failure happened since the last failAllocation.
bool failureInjected() noexcept;

}  // namespace kest::fault
