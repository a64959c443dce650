/*
 * Caps what the helper process may use and then installs a seccomp filter that lets everything
 * through except the listed calls, which fail with an error instead of running. Both are applied
 * to the calling process and its later threads. The filter itself refuses setrlimit and raising
 * limits through prlimit64, so applyResourceLimits must run before installSyscallFilter. Opening
 * stays possible only for reading, and new processes only as threads.
 */
#include "mediahelper/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tvf::mediahelper {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes reserve very large virtual address ranges, so sanitized builds skip the
// address-space cap below.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Soft and hard limits get the same value, so the process cannot raise them back later; a failing
// setrlimit is ignored.
void limit(int resource, rlim_t value) {
    struct rlimit rl {
        value, value
    };
    setrlimit(resource, &rl);
}

}  // namespace

void applyResourceLimits() {
    limit(RLIMIT_CPU, kCpuSeconds);
    if (!kSanitized) limit(RLIMIT_AS, kAddressSpaceBytes);
    // A file size limit of zero makes any write that would grow a file fail with SIGXFSZ.
    limit(RLIMIT_FSIZE, 0);
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_NOFILE, kOpenFiles);
}

// Returns "" once the filter is loaded, otherwise the reason it is not.
std::string installSyscallFilter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return "seccomp_init failed";
    const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    int rc = 0;
    auto add = [&](int nr) {
        // Calls that SCMP_SYS reports as negative are skipped, and after the first failure no more
        // rules are added, so rc keeps the first error.
        if (nr >= 0 && rc == 0) rc = seccomp_rule_add(ctx, deny, nr, 0);
    };
    // Network, other programs, tracing, kernel state.
    for (int nr : {SCMP_SYS(socket),
                   SCMP_SYS(socketpair),
                   SCMP_SYS(connect),
                   SCMP_SYS(bind),
                   SCMP_SYS(listen),
                   SCMP_SYS(accept),
                   SCMP_SYS(accept4),
                   SCMP_SYS(execve),
                   SCMP_SYS(execveat),
                   SCMP_SYS(fork),
                   SCMP_SYS(vfork),
                   SCMP_SYS(ptrace),
                   SCMP_SYS(process_vm_readv),
                   SCMP_SYS(process_vm_writev),
                   SCMP_SYS(setrlimit),
                   SCMP_SYS(mount),
                   SCMP_SYS(umount2),
                   SCMP_SYS(chroot),
                   SCMP_SYS(pivot_root),
                   SCMP_SYS(unshare),
                   SCMP_SYS(setns),
                   SCMP_SYS(keyctl),
                   SCMP_SYS(add_key),
                   SCMP_SYS(bpf),
                   SCMP_SYS(io_uring_setup),
                   SCMP_SYS(userfaultfd),
                   SCMP_SYS(perf_event_open),
                   SCMP_SYS(kexec_load),
                   SCMP_SYS(init_module),
                   SCMP_SYS(finit_module)})
        add(nr);
    // Changes to files and folders.
    for (int nr :
         {SCMP_SYS(creat),       SCMP_SYS(unlink),    SCMP_SYS(unlinkat),    SCMP_SYS(rename),
          SCMP_SYS(renameat),    SCMP_SYS(renameat2), SCMP_SYS(link),        SCMP_SYS(linkat),
          SCMP_SYS(symlink),     SCMP_SYS(symlinkat), SCMP_SYS(mkdir),       SCMP_SYS(mkdirat),
          SCMP_SYS(rmdir),       SCMP_SYS(truncate),  SCMP_SYS(ftruncate),   SCMP_SYS(chmod),
          SCMP_SYS(fchmod),      SCMP_SYS(fchmodat),  SCMP_SYS(chown),       SCMP_SYS(fchown),
          SCMP_SYS(fchownat),    SCMP_SYS(lchown),    SCMP_SYS(mknod),       SCMP_SYS(mknodat),
          SCMP_SYS(utimensat),   SCMP_SYS(utimes),    SCMP_SYS(utime),       SCMP_SYS(setxattr),
          SCMP_SYS(fsetxattr),   SCMP_SYS(lsetxattr), SCMP_SYS(removexattr), SCMP_SYS(fremovexattr),
          SCMP_SYS(lremovexattr)})
        add(nr);
    // New processes: threads only.
    if (rc == 0)
        rc = seccomp_rule_add(ctx, deny, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    // clone3 and openat2 pass their flags in memory a filter cannot read:
    // "not implemented" makes the C library use clone and openat.
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
    // Limits may be read, not raised.
    if (rc == 0) rc = seccomp_rule_add(ctx, deny, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_NE, 0));
    // Opening for reading only.
    struct OpenCall {
        int nr;
        // Index of the flags argument: open(path, flags) has it second, openat(dirfd, path, flags)
        // third.
        unsigned flagsArg;
    };
    for (OpenCall call : {OpenCall{SCMP_SYS(open), 1}, OpenCall{SCMP_SYS(openat), 2}}) {
        // Each flag is its own masked rule, so a combination such as O_RDWR|O_CREAT is caught by
        // any one of them, while plain O_RDONLY matches none.
        for (scmp_datum_t mask : {scmp_datum_t(O_WRONLY), scmp_datum_t(O_RDWR),
                                  scmp_datum_t(O_CREAT), scmp_datum_t(O_TRUNC)}) {
            if (rc != 0) break;
            rc = seccomp_rule_add(ctx, deny, call.nr, 1,
                                  scmp_arg_cmp{call.flagsArg, SCMP_CMP_MASKED_EQ, mask, mask});
        }
    }
    // The filter is loaded only when every rule was added; the context is released either way.
    if (rc == 0) rc = seccomp_load(ctx);
    seccomp_release(ctx);
    // libseccomp reports failures as negative errno values, hence the minus sign.
    return rc == 0 ? std::string() : std::string("seccomp: ") + std::strerror(-rc);
}

}  // namespace tvf::mediahelper
