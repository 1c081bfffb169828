#pragma once
// The numbered panoramas of a time-lapse or burst job, checked before any
// work: their folder takes them, and none of their names is one of the job's
// photos (a later group would read its own overwritten photo).
class StitchParam;

// False after an ERROR naming the folder or the output and the photo.
bool checkSequenceOutputs(const StitchParam& param);
