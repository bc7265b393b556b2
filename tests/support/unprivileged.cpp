#include "support/unprivileged.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn_test {

uid_t throwaway_id() {
    uid_t id = 54321;
    while (getpwuid(id) != nullptr || getgrgid(static_cast<gid_t>(id)) != nullptr) ++id;
    return id;
}

namespace {

// After the switch to the throwaway id (with the capabilities kept through it): keeps only the
// one to read and search any directory, effective, so that the child gets through parents that
// let only root through (a checkout under /root); every write, and every other check, binds it.
bool keep_only_read_search() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].permitted = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int run_unprivileged(const std::vector<std::string>& give, const std::function<int()>& body) {
    const bool as_root = geteuid() == 0;
    const uid_t id = as_root ? throwaway_id() : 0;
    if (as_root) {
        for (const std::string& path : give)
            if (lchown(path.c_str(), id, static_cast<gid_t>(id)) != 0) return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (as_root && (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
                        setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0 ||
                        !keep_only_read_search() || setuid(0) == 0))
            _exit(125);
        _exit(body() & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vorn_test
