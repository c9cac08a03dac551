#!/usr/bin/env bash
# Fresh-machine check: the committed HEAD, cloned into a minimal Debian 12
# that has nothing but make and git, must pass `make test` and `make demo`.
#
#   scripts/fresh-check.sh [--build-dir DIR]      (as root; `make fresh-check`)
#
# 1. debootstrap --variant=minbase makes a bookworm root in DIR/fresh-check/root
#    (DIR defaults to build, the folder `make` uses), from the Debian mirror
#    this machine's apt already uses.
# 2. The root gets the same way out as this machine: its Debian sources, the
#    apt settings that concern fetching (proxies, date checks), the proxy and
#    certificate variables of the environment, the npm registry settings and
#    the locally added certificate authorities, since the web tests run npm.
# 3. HEAD is cloned into /root/sorvane inside (a folder only root may enter),
#    make and git are installed, then `make test SKIP_HEAVY=1` (the tests
#    labelled heavy are left out: CI's own `make test` runs them) and
#    `make demo` run there as root. Every package is still installed.
# 4. A summary gives each step's time, the test result and the demo's result.
#
# Everything runs in its own mount and PID namespace: its mounts are never
# seen outside, and they vanish with every process in it however the check
# ends (failure, Ctrl-C, SIGTERM, even SIGKILL of this script). The root is
# then removed (after a SIGKILL, by the next run). Downloaded .deb files are kept in DIR/fresh-check/archives,
# bind-mounted as the root's apt archive, so a rerun fetches none again.
# Logs stay in DIR/fresh-check/logs.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
script="$repo/scripts/fresh-check.sh"
build="$repo/build"
inside=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) [[ "$2" == /* ]] && build="$2" || build="$PWD/$2"; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
work="$build/fresh-check"
root="$work/root"
archives="$work/archives"
logs="$work/logs"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
suite=bookworm
checkout=/root/sorvane

say() { echo "== fresh-check: $*"; }
fail() { echo "fresh-check: $*" >&2; exit 1; }

# Seconds since the epoch, for the step times.
now() { date +%s; }

# The Debian sources apt uses here, one "URI SUITE COMPONENT" a line, for
# the bookworm suites only (never a third-party archive).
debian_sources() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' | awk -v s="$suite" '$2 == s || index($2, s "-") == 1' | sort -u
}

# Whether anything is mounted at or below $1.
mounted_below() {
  awk -v p="$1" '$5 == p || index($5, p "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Writes the root's view of the outside: apt sources and fetch settings, DNS,
# certificate authorities, a policy that starts no services.
configure_root() {
  local sources="$1" line uri suites components
  {
    echo "# The Debian sources of the machine that made this root."
    while read -r uri; do
      suites="$(awk -v u="$uri" '$1 == u { print $2 }' <<<"$sources" | sort -u | tr '\n' ' ')"
      components="$(awk -v u="$uri" '$1 == u { print $3 }' <<<"$sources" | sort -u | tr '\n' ' ')"
      printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
        "$uri" "${suites% }" "${components% }"
    done < <(awk '{ print $1 }' <<<"$sources" | sort -u)
  } >"$root/etc/apt/sources.list.d/debian.sources"
  rm -f "$root/etc/apt/sources.list"

  # apt's fetch settings here (proxies, date checks of a snapshot mirror),
  # and keep every .deb in the shared archive.
  {
    echo "// Fetch settings of the machine that made this root."
    apt-config dump --no-empty |
      grep -E '^Acquire::(https?|ftp)::Proxy|^Acquire::(https?::)?Check-(Valid-Until|Date) ' || true
    echo 'APT::Keep-Downloaded-Packages "true";'
    echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";'
  } >"$root/etc/apt/apt.conf.d/90fresh-check"

  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # Certificate authorities this machine's administrator added (an
  # intercepting proxy's, say), and the bundle that includes them: the bundle
  # stands where Debian's ca-certificates keeps its own, which rebuilds it
  # from the local ones if it is installed later.
  if [[ -d /usr/local/share/ca-certificates ]]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
    mkdir -p "$root/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  fi
  # Package scripts start no services in the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
}

# The environment the root's commands get: a login's basics, and the proxy,
# certificate and npm settings of this machine (npm's from its configuration
# too, where npm is installed here).
root_environment() {
  local name value
  root_env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
            DEBIAN_FRONTEND=noninteractive "JOBS=$jobs")
  [[ -n "${CI:-}" ]] && root_env+=("CI=$CI")
  while IFS='=' read -r name value; do
    case "$name" in
      http_proxy|https_proxy|ftp_proxy|all_proxy|no_proxy|HTTP_PROXY|HTTPS_PROXY|FTP_PROXY|ALL_PROXY|NO_PROXY|\
      NODE_EXTRA_CA_CERTS|SSL_CERT_FILE|SSL_CERT_DIR|npm_config_*|NPM_CONFIG_*)
        root_env+=("$name=$value") ;;
    esac
  done < <(env)
  if command -v npm >/dev/null 2>&1; then
    local key
    for key in registry cafile proxy https-proxy strict-ssl; do
      value="$(npm config get "$key" 2>/dev/null || true)"
      [[ -z "$value" || "$value" == null || "$value" == undefined ]] && continue
      [[ "$key" == registry && "$value" == https://registry.npmjs.org/ ]] && continue
      [[ "$key" == strict-ssl && "$value" == true ]] && continue
      root_env+=("npm_config_${key//-/_}=$value")
    done
  fi
}

# Runs a shell command line in the root, as root, in a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i "${root_env[@]}" /bin/bash -c "$1"
}

# Everything below runs inside the private mount and PID namespace.
run_inside() {
  local start t0 t1 sources mirror head
  start="$(now)"
  sources="$(debian_sources)"
  mirror="$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")"
  [[ -n "$mirror" ]] || fail "apt has no Debian $suite source here (apt-get indextargets lists none)"
  head="$(git -C "$repo" rev-parse HEAD)"

  say "a minimal Debian 12 root from $mirror"
  t0="$(now)"
  debootstrap --variant=minbase --cache-dir="$archives" "$suite" "$root" "$mirror" \
    >"$logs/debootstrap.log" 2>&1 || { tail -n 30 "$logs/debootstrap.log" >&2; fail "debootstrap failed (log: $logs/debootstrap.log)"; }
  configure_root "$sources"
  root_environment
  t1="$(now)"; time_root=$((t1 - t0))

  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount --bind "$archives" "$root/var/cache/apt/archives"

  say "make and git"
  t0="$(now)"
  in_root 'apt-get -qq update && apt-get install -y -qq --no-install-recommends make git' \
    >"$logs/make-and-git.log" 2>&1 || { tail -n 30 "$logs/make-and-git.log" >&2; fail "installing make and git failed"; }
  git clone --quiet --no-checkout "$repo" "$root$checkout"
  git -C "$root$checkout" checkout --quiet --detach "$head"
  chmod 700 "$root/root"
  t1="$(now)"; time_tools=$((t1 - t0))

  say "make test SKIP_HEAVY=1 in $checkout (HEAD ${head:0:12}; log: $logs/test.log)"
  local test_rc=0 demo_rc=0 test_start first_configure=""
  test_start="$(now)"
  # The first configure line marks the end of the package installation.
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$logs/test.log"
    if [[ -z "$first_configure" && "$line" == "cmake -S "* ]]; then first_configure="$(now)"; fi
  done < <(rc=0; in_root "cd $checkout && make test SKIP_HEAVY=1 JOBS=$jobs" 2>&1 || rc=$?
           echo "fresh-check: make test exit $rc")
  # No exit line (the reader was cut short) counts as a failure.
  test_rc="$(sed -n 's/^fresh-check: make test exit //p' "$logs/test.log" | tail -n 1)"
  test_rc="${test_rc:-1}"
  t1="$(now)"
  time_packages=$(( ${first_configure:-$t1} - test_start ))
  time_test=$(( t1 - ${first_configure:-$t1} ))

  say "make demo (log: $logs/demo.log)"
  t0="$(now)"
  in_root "cd $checkout && make demo JOBS=$jobs" >"$logs/demo.log" 2>&1 || demo_rc=$?
  t1="$(now)"; time_demo=$((t1 - t0))

  local linux windows demo
  linux="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/test.log" | head -n 1 || true)"
  windows="$(grep -E '^== windows: all checks passed|^Windows checks skipped|^windows-tests: ' "$logs/test.log" | tail -n 1 || true)"
  demo="$(grep -E '^Speed: ' "$logs/demo.log" | sed 's/^Speed: *//' || true)"
  echo
  echo "Fresh Debian 12 check of ${head:0:12} (mirror $mirror, $jobs jobs)"
  printf '  %-34s %5ss\n' "minimal root (debootstrap)" "$time_root" \
    "make and git, clone" "$time_tools" \
    "make test: packages" "$time_packages" \
    "make test: build and tests" "$time_test" \
    "make demo" "$time_demo" \
    "in all" "$(( $(now) - start ))"
  echo "  tests:   ${linux:-no ctest summary} (heavy left out); ${windows:-no Windows summary}"
  if [[ $test_rc -eq 0 ]]; then echo "  make test: passed"; else echo "  make test: FAILED (exit $test_rc; log: $logs/test.log)"; fi
  if [[ $demo_rc -eq 0 ]]; then echo "  make demo: passed, ${demo:-no speed line}"; else echo "  make demo: FAILED (exit $demo_rc; log: $logs/demo.log)"; fi
  if [[ $test_rc -ne 0 ]]; then
    echo "--- the end of make test:"; tail -n 40 "$logs/test.log"
  fi
  if [[ $demo_rc -ne 0 ]]; then
    echo "--- the end of make demo:"; tail -n 40 "$logs/demo.log"
  fi
  [[ $test_rc -eq 0 && $demo_rc -eq 0 ]]
}

if [[ $inside -eq 1 ]]; then
  run_inside
  exit
fi

[[ $(id -u) -eq 0 ]] || fail "needs root (it builds a Debian root with debootstrap and chroots into it)"
for tool in debootstrap unshare setpriv chroot git; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (Debian package debootstrap, util-linux or git)"
done
git -C "$repo" rev-parse --verify --quiet HEAD >/dev/null || fail "$repo has no committed HEAD"

# Removes the root; refuses while anything is still mounted below it, so the
# removal can never reach into a bind-mounted folder.
remove_root() {
  [[ -e "$root" ]] || return 0
  if mounted_below "$root"; then
    echo "fresh-check: something is still mounted below $root; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

inner=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$inner" ]]; then
    # SIGKILL to unshare: its --kill-child ends the namespace's first
    # process, and with it every process and mount inside.
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
  remove_root || rc=1
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

remove_root || exit 1   # a root left by a run that was killed outright
mkdir -p "$archives" "$logs"
rm -f "$logs"/*.log
# setpriv: should this script itself be killed outright, unshare gets SIGKILL
# too, and through --kill-child so does everything inside; the next run then
# removes the root.
setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork --kill-child=SIGKILL -- \
  env JOBS="$jobs" bash "$script" --inside --build-dir "$build" &
inner=$!
rc=0
wait "$inner" || rc=$?
inner=""
exit "$rc"
