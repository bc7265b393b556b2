#!/usr/bin/env bash
# Installs missing build and test dependencies from the distribution's packages (Debian 12).
# Usage: scripts/setup.sh [build|checks|test]
#   build   what the libraries, the demo feed server and the examples need (scripts/run_example.sh,
#           scripts/install_check.sh)
#   checks  what the source checks run: python3 (scripts/check_os_calls.sh), clang-format and git
#           (scripts/format.sh)
#   test    build and checks, plus every tool and peer the test suite, the benchmarks, the fuzz
#           targets and the sanitizer runs use (the default)
# Everything else the scripts and tests call comes with every Debian system (essential and
# required packages: coreutils, grep, sed, mawk, findutils, libc-bin, passwd, login).
#
# No system service is started or left enabled: the test set's peers (nginx, tinyproxy, dante,
# and cron, which tinyproxy's logrotate pulls in) are packaged as services, but the tests start
# their own instances on free loopback ports. While apt-get installs, a temporary
# /usr/sbin/policy-rc.d refuses every start (Debian's way; one that exists already is used as it
# is, never replaced or removed); afterwards each service of a package this run installed that
# the run enabled is disabled again (systemd units and init scripts), and any of them that runs
# is stopped. The script says which.
set -euo pipefail
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcrypto++-dev
)
CHECK_PKGS=(
  python3 clang-format git
)
TEST_PKGS=(
  # compiler cache for the repeated builds of the test command, the sanitizer runs and CI
  ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  # HTTP, proxy and SOCKS peers of the network tests, and the certificate tool
  openssl nginx-light libnginx-mod-http-echo tinyproxy dante-server microsocks
  # the system's trust store: the HTTPS tests check that the default store refuses the test CA;
  # with no store at all curl fails with another code (the example trusts the demo's CA file)
  ca-certificates
  # /etc/services: ports given as service names ("http", "ssh/tcp")
  netbase
  # locale sources: a number test compiles a locale with a decimal comma (localedef)
  locales
  # a test runs a program under valgrind: the message pool steps aside for it
  valgrind
)
case "${1:-test}" in
  build) PKGS=("${BUILD_PKGS[@]}") ;;
  checks) PKGS=("${CHECK_PKGS[@]}") ;;
  test) PKGS=("${BUILD_PKGS[@]}" "${CHECK_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|checks|test]" >&2; exit 2 ;;
esac
# One query for all of them; a package dpkg has never heard of is not listed at all.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); printf "%s ", $1 }' ||
  true)"
missing=()
for p in "${PKGS[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  # Said before anything is done: a minimal Debian system has no sudo.
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing ${missing[*]}; installing them needs root, and there is no sudo:" >&2
    echo "setup: run $0 as root (or install sudo and give this user the right to use it)" >&2
    exit 1
  fi
  SUDO="sudo"
fi
POLICY=/usr/sbin/policy-rc.d
POLICY_MARK="# scripts/setup.sh $$: no service starts while it installs"

# Every installed package (with its architecture where dpkg needs one).
installed_packages() {
  dpkg-query -W -f='${binary:Package} ${Status}\n' | awk '$NF == "installed" { print $1 }' | sort
}
# Every start link: systemd's wants and requires, and the init scripts' S links.
start_links() {
  find /etc/systemd/system /etc/rc[S0-6].d -mindepth 1 \( -path '*.wants/*' -o \
    -path '*.requires/*' -o -name 'S*' \) -printf '%p\n' 2>/dev/null | sort || true
}
# Removes the policy only when it is the one this run wrote; runs on every way out.
drop_policy() {
  if [ -f "$POLICY" ] && grep -qxF "$POLICY_MARK" "$POLICY"; then $SUDO rm -f "$POLICY"; fi
}
trap drop_policy EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

packages_before=$(installed_packages)
links_before=$(start_links)
if [ -e "$POLICY" ]; then
  echo "setup: $POLICY exists already and decides which services start"
else
  # noclobber: a policy written meanwhile stays as it is (and this run stops).
  printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARK" |
    $SUDO sh -c 'set -C; cat >"$1" && chmod 0755 "$1"' sh "$POLICY"
fi

echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The executables of the processes of this system (their root is ours: not a chroot's or, from
# inside one, the host's), without /usr as dpkg may list them either way.
running_programs() {
  $SUDO sh -c 'root=$(stat -Lc %d:%i /); for p in /proc/[0-9]*; do
    [ "$(stat -Lc %d:%i "$p/root")" = "$root" ] && readlink "$p/exe"; done' 2>/dev/null |
    sed 's,^/usr/,/,' | sort -u || true
}

# The packages this run installed: their services (init scripts, and systemd units but
# templates) that the run enabled are disabled, and whatever of them runs is stopped.
mapfile -t new_packages < <(comm -13 <(printf '%s\n' "$packages_before") <(installed_packages))
new_links=$(comm -13 <(printf '%s\n' "$links_before") <(start_links))
scripts=()
units=()
programs=()
disabled=()
for pkg in ${new_packages[@]+"${new_packages[@]}"}; do
  while read -r f; do
    if [[ $f =~ ^/etc/init\.d/([^/]+)$ ]]; then
      scripts+=("${BASH_REMATCH[1]}")
    elif [[ $f =~ ^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket|timer|path))$ ]]; then
      u=${BASH_REMATCH[2]}
      units+=("$u")
      grep -qE "/[^/]+\.(wants|requires)/${u//./\\.}\$" <<<"$new_links" || continue
      if command -v systemctl >/dev/null; then
        $SUDO systemctl disable --quiet "$u" </dev/null || echo "setup: could not disable $u" >&2
      else
        # Offline, as the package's own scripts do it.
        $SUDO env DPKG_MAINTSCRIPT_PACKAGE="$pkg" deb-systemd-helper disable "$u" </dev/null ||
          echo "setup: could not disable $u" >&2
      fi
      disabled+=("$u")
    elif [[ $f =~ ^(/usr)?(/s?bin/[^/]+)$ ]]; then
      programs+=("${BASH_REMATCH[2]}")
    fi
  done < <(dpkg-query -L "$pkg" 2>/dev/null)
done
# An init script started at boot in a multi-user runlevel (not the rcS ones that set the system
# up once, such as procps applying sysctl.conf).
for s in ${scripts[@]+"${scripts[@]}"}; do
  grep -qE "^/etc/rc[2-5]\.d/S[0-9]*${s//./\\.}\$" <<<"$new_links" || continue
  $SUDO update-rc.d "$s" disable >/dev/null 2>&1 || echo "setup: could not disable $s" >&2
  disabled+=("$s")
done
# Nothing of them should run under the policy; whatever does (a policy that allows it, socket
# activation) is stopped. Without systemd, a program of theirs that runs is the sign.
stopped=()
if [ -d /run/systemd/system ]; then
  for u in ${units[@]+"${units[@]}"}; do
    if systemctl is-active --quiet "$u"; then $SUDO systemctl stop "$u" && stopped+=("$u"); fi
  done
elif [ ${#programs[@]} -gt 0 ]; then
  running_new() { grep -xFf <(printf '%s\n' "${programs[@]}") <(running_programs) || true; }
  mapfile -t stopped < <(running_new)
  for s in ${scripts[@]+"${scripts[@]}"}; do
    [ ${#stopped[@]} -eq 0 ] || $SUDO "/etc/init.d/$s" stop >/dev/null 2>&1 || true
  done
  still=$(running_new)
  [ -z "$still" ] || echo "setup: still running: $(echo $still)" >&2
fi
[ ${#disabled[@]} -eq 0 ] ||
  echo "setup: services left disabled:" $(printf '%s\n' "${disabled[@]%.service}" | sort -u)
[ ${#stopped[@]} -eq 0 ] || echo "setup: stopped:" "${stopped[@]##*/}"
