#pragma once
// Whether a helper program can be started at all, told without starting it:
// a job looks for its helpers before any work, and one that exec(2) would
// refuse is then as good as missing. Only what the kernel checks when it
// starts a file is looked at here; what the program does once it runs (a
// library its loader cannot find, a wrapper that fails) is not.
#include <string>

namespace runnable {

// True when exec(2) would start `path`: a regular file this user may execute
// that is an ELF program whose loader (its interpreter) can be started, or a
// script whose "#!" line names an interpreter that can (four levels deep at
// most, as the kernel allows). False with the reason in `why` ("its
// interpreter /opt/x/sh does not exist", "it is neither a program nor a
// script starting with #!").
bool canStart(const std::string& path, std::string& why);

}  // namespace runnable
