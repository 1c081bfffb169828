#pragma once
// The moment a job's destination becomes complete. From then on the job ends
// as a success (it logs "wrote" and exits 0): SIGINT, SIGTERM, SIGHUP and
// SIGPIPE are ignored for the little that is left (removing the job's own
// temporary files, the last lines), so a signal never ends a job whose result is in
// place with a status that says it failed. A signal that came before has
// started ending the job already: then the caller waits for that end and
// nothing is put in place. Only the program arms this; a job
// run inside a test process leaves that process's signals alone.

namespace job_ending {

void arm();
// Call just before the rename that puts the destination in place.
void destinationCompleting();

}  // namespace job_ending
