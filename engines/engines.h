// The start-up and shut-down of the table engines. Start-up takes the engines' reference on the
// shared memory manager, lists the built-in memory database "MEMORY" and the temporary
// database "TEMP" in DatabaseDataList (each once, however often it runs) and installs the local
// cursor as the session's and the storage core's cursor maker and the disk engine's maker of disk
// database objects; shut-down frees every database object still listed and gives the reference
// back.
#pragma once

namespace qvl {

void StartEngines();
void StopEngines() noexcept;

} // namespace qvl
