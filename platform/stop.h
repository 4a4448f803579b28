// The program's termination signals: interrupt (Ctrl+C), terminate and hang-up, the console's and
// the session's requests that the program end.
#pragma once

namespace veltrane::platform::stop {

// From here on each termination signal wakes Wait, on whichever thread the system hands it to:
// a library's thread started before main has none of them blocked, and the default action there
// would end the program before its orderly close. An interrupt or terminate signal the parent left
// ignored (a copy started in the background from a script) is caught too; an ignored hang-up stays
// ignored, as nohup asks. Call once, early in main; threads keep whatever mask they have.
void Catch();

// Blocks until a termination signal has come since Catch (at once when one already has) and
// answers its number. Unblocks the termination signals in the calling thread, so one that every
// other thread blocks still arrives; call it on a thread of its own.
int Wait();

}  // namespace veltrane::platform::stop
