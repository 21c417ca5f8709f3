#!/usr/bin/env bash
# The Debian package through its life, on a machine where systemd is not PID 1 (CI's containers):
# cpack builds it from the build tree given, and dpkg installs it into a throwaway root
# (--root, with --force-script-chrootless so that the maintainer scripts run here and find the
# root in $DPKG_ROOT) with a fake systemctl on PATH that records what it is asked. What it checks:
#   - the package holds the programs, unit, settings, every page the installed docs link and a
#     copyright file, and no credential;
#   - the unit names the installed program and settings, whatever prefix the tree was built for;
#   - install makes the operators' credential (root only, 0600, a usable token, never printed);
#   - an upgrade restarts the service (and does not stop it first), keeping the credential and an
#     edited server.conf;
#   - remove stops the service and keeps the configuration; purge deletes the credential, the
#     settings folder and the service's enablement, leaving no file of the package behind;
#   - without systemd running in the root, the scripts never call systemctl.
# It is skipped (77) without root or without dpkg, as on a machine that is not Debian.
set -euo pipefail

build="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: dpkg installs as root only (CI runs as root)"
    exit 77
fi
for tool in cpack dpkg dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/valskarn-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect_file() { [ -e "$1" ] || fail "missing ${1#"$work"/}"; }
expect_gone() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "still there: ${1#"$work"/}"; }

# --- build ---------------------------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb="$(echo "$work"/out/valskarn-server_*.deb)"
[ -f "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no package"; exit 1; }
version="$(dpkg-deb -f "$deb" Version)"
rm -rf "$work/out/_CPack_Packages"

listing="$(dpkg-deb -c "$deb")"
! grep -q 'etc/valskarn/operators' <<<"$listing" || fail "the package holds a credential"

# The newer version an upgrade brings: the same files, a higher version (uncompressed: quicker).
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
dpkg-deb -Znone -b "$work/next" "$work/next.deb" >/dev/null
rm -rf "$work/next"

# --- a root, and systemctl --------------------------------------------------------------------
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
FAKE
chmod +x "$work/bin/systemctl"

make_root() {
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"
    : >"$1/var/lib/dpkg/status"
}
# The package's libraries are not in the throwaway root, hence --force-depends.
in_root() {
    local root="$1"
    shift
    PATH="$work/bin:$PATH" SYSTEMCTL_LOG="$root.systemctl" \
        dpkg --root="$root" --force-script-chrootless --force-depends --force-confold \
        --log="$root.dpkg.log" "$@" >>"$root.out" 2>&1 || {
        cat "$root.out"
        fail "dpkg $*"
    }
}
calls() { cat "$1.systemctl" 2>/dev/null || true; }
step() {
    : >"$1.systemctl"
    : >"$1.out"
}

# --- with systemd running the root ----------------------------------------------------------------
root="$work/root"
make_root "$root"
mkdir -p "$root/run/systemd/system"
credential="$root/etc/valskarn/operators"

step "$root"
in_root "$root" -i "$deb"
for f in usr/bin/valskarn-server usr/bin/valskarn-admin usr/bin/valskarn-bot usr/bin/valskarn-load \
         usr/lib/systemd/system/valskarn-server.service etc/valskarn/server.conf \
         usr/share/doc/valskarn-server/copyright usr/share/doc/valskarn-server/operators.md; do
    expect_file "$root/$f"
done
# Relative links between the pages ([text](page.md) or [text](page.md#part)) must land.
doc="$root/usr/share/doc/valskarn-server"
for page in "$doc"/*.md; do
    for link in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | sort -u); do
        target="${link%%#*}"
        case "$target" in "" | *://* | mailto:*) continue ;; esac
        [ -e "$doc/$target" ] || fail "$(basename "$page") links $target, which is not installed"
    done
done
unit="$root/usr/lib/systemd/system/valskarn-server.service"
grep -q '^ExecStart=/usr/bin/valskarn-server --config /etc/valskarn/server.conf ' "$unit" ||
    fail "unit: $(grep ExecStart "$unit")"
grep -q '^LoadCredential=operators:/etc/valskarn/operators$' "$unit" ||
    fail "unit: $(grep LoadCredential "$unit")"
expect_file "$credential"
if [ -f "$credential" ]; then
    [ "$(stat -c '%a %u %g' "$credential")" = "600 0 0" ] ||
        fail "credential is $(stat -c '%a %u %g' "$credential"), not 600 root root"
    token="$(grep -v '^#' "$credential")"
    [ "$(echo "$token" | wc -l)" -eq 1 ] && [ "${#token}" -ge 16 ] ||
        fail "credential holds no single token of 16 characters or more"
    ! grep -qF -- "$token" "$root.out" "$root.dpkg.log" || fail "the token was printed"
fi
[ "$(calls "$root")" = "daemon-reload" ] || fail "install asked systemctl: $(calls "$root")"

echo "port = 7400" >>"$root/etc/valskarn/server.conf"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /usr/lib/systemd/system/valskarn-server.service \
    "$root/etc/systemd/system/multi-user.target.wants/valskarn-server.service"
before="$(cat "$credential" 2>/dev/null || true)"

step "$root"
in_root "$root" -i "$work/next.deb"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' valskarn-server)" = "$version+1" ] ||
    fail "upgrade did not install $version+1"
[ "$(calls "$root")" = "$(printf 'daemon-reload\ntry-restart valskarn-server.service')" ] ||
    fail "upgrade asked systemctl: $(calls "$root" | tr '\n' ';')"
[ "$(cat "$credential" 2>/dev/null || true)" = "$before" ] || fail "upgrade changed the credential"
grep -q '^port = 7400$' "$root/etc/valskarn/server.conf" || fail "upgrade lost the edited server.conf"

step "$root"
in_root "$root" -r valskarn-server
expect_gone "$root/usr/bin/valskarn-server"
expect_file "$credential"
expect_file "$root/etc/valskarn/server.conf"
[ "$(calls "$root")" = "$(printf 'stop valskarn-server.service\ndaemon-reload')" ] ||
    fail "remove asked systemctl: $(calls "$root" | tr '\n' ';')"

step "$root"
in_root "$root" -P valskarn-server
expect_gone "$credential"
expect_gone "$root/etc/valskarn"
expect_gone "$root/etc/systemd/system/multi-user.target.wants/valskarn-server.service"
left="$(find "$root" -path "$root/var/lib/dpkg" -prune -o ! -type d -print)"
[ -z "$left" ] || fail "purge left: $left"
status="$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' valskarn-server \
    2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = "not-installed" ] || fail "after the purge, dpkg says $status"

# --- without systemd ------------------------------------------------------------------------------
bare="$work/bare"
make_root "$bare"
step "$bare"
in_root "$bare" -i "$deb"
expect_file "$bare/etc/valskarn/operators"
in_root "$bare" -i "$work/next.deb"
in_root "$bare" -P valskarn-server
[ -z "$(calls "$bare")" ] || fail "without systemd, systemctl was asked: $(calls "$bare" | tr '\n' ';')"
expect_gone "$bare/etc/valskarn"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "package $version: install, upgrade, remove and purge as expected"
