// Running part of a test as a user that file permissions bind. They do not bind root, and the
// test command runs as root on a fresh machine, so there the part runs in a child process under
// a throwaway id that no account or group holds.
#ifndef VORN_TEST_SUPPORT_UNPRIVILEGED_H
#define VORN_TEST_SUPPORT_UNPRIVILEGED_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vorn_test {

// The first id from 54321 up that no account and no group holds.
uid_t throwaway_id();

// Runs body in a child process and returns its exit status: body's return value (0..255), 125
// when the paths could not be given or the id not taken, -1 when the child did not exit. As root,
// the paths are first given to the throwaway id (a link itself, not what it points to) and the
// child drops every group and takes that id as its user and group, keeping of root's powers only
// the one to read and search any directory (so that it gets through the parents of the build
// folder whatever their modes, such as /root); the paths it writes must then be among those given.
// As any other user the child keeps the caller's ids.
int run_unprivileged(const std::vector<std::string>& give, const std::function<int()>& body);

}  // namespace vorn_test

#endif
