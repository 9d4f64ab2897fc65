// The start-up and shut-down of the table engines. Start-up lists the built-in memory database
// "MEMORY" in DatabaseDataList (once, however often it runs); shut-down frees every database
// object still listed.
#pragma once

namespace qvl {

void StartEngines();
void StopEngines() noexcept;

} // namespace qvl
