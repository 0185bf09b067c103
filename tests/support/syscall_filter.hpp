#pragma once

#include <string>

namespace testsupport {

// Makes every later call of the system call `number` in this process, and in what it executes,
// fail with `error` at once (a seccomp filter; the process can no longer gain privileges).
// Only async-signal-safe calls, so a forked child may use it before exec. Returns null on
// success, else the name of the step that failed, with errno set.
const char* failSystemCall(long number, int error) noexcept;

// Empty text when failSystemCall works here (probed in a child), else why not.
std::string checkSystemCallFilter();

}  // namespace testsupport
