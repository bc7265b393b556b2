#include "support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn_test {

uid_t throwaway_id() {
    uid_t id = 54321;
    while (getpwuid(id) != nullptr || getgrgid(static_cast<gid_t>(id)) != nullptr) ++id;
    return id;
}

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
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 ||
                        setuid(id) != 0 || setuid(0) == 0))
            _exit(125);
        _exit(body() & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vorn_test
