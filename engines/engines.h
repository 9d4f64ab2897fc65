// The start-up and shut-down of the table engines. Start-up takes the engines' reference on the
// shared memory manager and lists the built-in memory database "MEMORY" in DatabaseDataList
// (once, however often it runs) and installs the local cursor as the session's and the storage
// core's cursor maker; shut-down frees every database object still listed and gives
// the reference back.
#pragma once

namespace qvl {

void StartEngines();
void StopEngines() noexcept;

} // namespace qvl
