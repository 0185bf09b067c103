/*
 * Makes one system call number fail with a chosen error through a seccomp filter. An installed
 * filter cannot be taken off again, so the check tries it in a forked child and reads the verdict
 * from the exit status.
 */
#include "support/syscall_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace testsupport {

const char* failSystemCall(long number, int error) noexcept {
    // Calls from another architecture, whose numbers differ, are let through. A matching number
    // falls to the ERRNO return; others jump over it to ALLOW. The error is cut to its low 16
    // bits.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without this, installing a filter needs CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "PR_SET_NO_NEW_PRIVS";
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return "PR_SET_SECCOMP";
    return nullptr;
}

std::string checkSystemCallFilter() {
    pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        // getppid has no failure of its own, so ENFILE shows that the filter works.
        if (failSystemCall(SYS_getppid, ENFILE) != nullptr) ::_exit(2);
        errno = 0;
        long result = ::syscall(SYS_getppid);
        ::_exit(result == -1 && errno == ENFILE ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return "a seccomp filter cannot make a system call fail here (probe status " +
           std::to_string(status) + ")";
}

}  // namespace testsupport
