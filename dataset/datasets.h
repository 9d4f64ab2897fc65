// The start-up and shut-down of the dataset layer. Start-up starts the engines (which list the
// built-in databases "MEMORY" and "TEMP" once however often it runs), then makes the list of
// live datasets, the session list and the default session "Default"; running it again changes
// nothing. Shut-down frees the session list first (every session, the default one last), then
// the dataset list, then stops the engines. The program starts the dataset layer after the
// expression services are installed.
#pragma once

namespace qvl {

void StartDatasets();
void StopDatasets() noexcept;

} // namespace qvl
