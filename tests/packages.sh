#!/usr/bin/env bash
# The Debian packages, as built by "tools/dev package":
#
#   bash tests/packages.sh DEBS AGAIN
#
# DEBS holds the five packages, the source package and, in DEBS/debug, the
# debug symbols; AGAIN holds a second build of the same source, made in
# another directory.  Checked here:
#   - lintian finds no error and no warning;
#   - the two builds are byte for byte the same;
#   - in a fresh Debian 12 chroot, apt-get installs the five packages with
#     their dependencies, the programs and libraries work there beside the
#     host's own install and test, and purging them leaves no file behind.
#
# The chroot is made once by debootstrap and kept as a tarball in
# $VRAX_CHROOT_CACHE (/var/cache/vrax-chroot), outside the checkout; each
# run unpacks a fresh copy into DEBS/chroot and removes it afterwards.  It
# runs in mount and PID namespaces of its own, so that its /proc and every
# process started in it end with it, whatever fails.
set -euo pipefail

packages=(vrax libquellin1 libquellin-dev libvesmar0 libvesmar-dev)

# ---------------------------------------------------------------------------
# Inside the chroot, as root: the cases, each a command with the status and
# output (standard output and error together) it must give.
inside() {
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    export DEBIAN_FRONTEND=noninteractive
    local failed=0
    check() {   # check WHAT STATUS OUTPUT COMMAND...
        local what=$1 status=$2 want=$3 out got=0
        shift 3
        out=$("$@" 2>&1) || got=$?
        if [ "$got" = "$status" ] && [ "$out" = "$want" ]; then
            printf 'ok    %s\n' "$what"
        else
            printf 'FAIL  %s\n      %s\n      status %s, output:\n%s\n      wanted status %s, output:\n%s\n' \
                "$what" "$*" "$got" "$out" "$status" "$want"
            failed=1
        fi
    }

    cd /tmp
    find /usr /etc | sort >/tmp/before
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends ./build-deb/*.deb >/tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log; return 1; }
    check "the five packages are installed" 0 "$(printf 'ii %s\n' "${packages[@]}" | sort)" \
        sh -c "dpkg-query -W -f '\${db:Status-Abbrev}\${Package}\\n' ${packages[*]} | sort"

    # The host's install and test keep their names and pages.
    check "command -v install is the host's" 0 /usr/bin/install sh -c 'command -v install'
    check "/usr/bin/install is coreutils'" 0 "coreutils: /usr/bin/install" dpkg -S /usr/bin/install
    check "man -w install is the host's" 0 /usr/share/man/man1/install.1.gz man -w install
    check "man -w test is the host's" 0 /usr/share/man/man1/test.1.gz man -w test
    check "man -w 1vrax install is ours" 0 /usr/share/man/man1/install.1vrax.gz \
        man -w 1vrax install
    check "man -w 1vrax test is ours" 0 /usr/share/man/man1/test.1vrax.gz man -w 1vrax test
    check "ours first in PATH" 0 /usr/lib/vrax/bin/install \
        env PATH=/usr/lib/vrax/bin:/usr/bin:/bin sh -c 'command -v install'

    # Our test and [.
    check "test true" 0 "" /usr/lib/vrax/bin/test -d /usr/lib/vrax/bin -a -x /usr/lib/vrax/bin/[
    check "test false" 1 "" /usr/lib/vrax/bin/test 2 -gt 10
    check "[ through PATH" 0 "" env PATH=/usr/lib/vrax/bin:/usr/bin:/bin env [ -n x ]
    check "[ without ]" 255 "test: ] missing" env PATH=/usr/lib/vrax/bin:/usr/bin:/bin env [ -n x

    # Our install, in English and in German.
    printf 'hello\n' >greeting
    check "install -d" 0 "" /usr/lib/vrax/bin/install -d -m 750 dir/sub
    check "install a file" 0 "" /usr/lib/vrax/bin/install -m 640 -o nobody -g nogroup \
        greeting dir/sub
    check "the installed file" 0 "640 nobody:nogroup hello" \
        sh -c 'stat -c "%a %U:%G" dir/sub/greeting | tr "\n" " "; cat dir/sub/greeting'
    check "install's usage" 1 \
        "usage: install [-cs] [-g group] [-m mode] [-o owner] file ...  destination
       install  -d   [-g group] [-m mode] [-o owner] dir" /usr/lib/vrax/bin/install
    check "install in English" 1 "install: unknown group no-such-group." \
        /usr/lib/vrax/bin/install -g no-such-group greeting dir
    check "install in German" 1 "install: unbekannte Gruppe no-such-group." \
        env LC_ALL=de_DE.UTF-8 /usr/lib/vrax/bin/install -g no-such-group greeting dir

    # halvex on the example board.
    local board=/usr/share/doc/vrax/examples/board.dtb
    check "halvex reads the example board" 0 "Vrax Example Board" \
        env QUELLIN_TREE=$board halvex model
    check "halvex, a CPU node" 0 "arm,cortex-a53 + arm,armv8" \
        env QUELLIN_TREE=$board halvex -n /cpus/cpu@0 compatible

    # vesmar-is-privileged on a policy in the system's directory.
    check "the policy directory is empty" 0 "" ls -A /etc/vesmar/privileges.d
    install -m 644 /usr/share/doc/vrax/examples/privileges.d/reboot.privilege \
        /etc/vesmar/privileges.d/
    check "root may reboot" 0 "" vesmar-is-privileged -u root -p reboot
    check "nobody may not" 1 "Not privileged." vesmar-is-privileged -u nobody -p reboot
    check "no such privilege" 1 "No such privilege 'halt'." vesmar-is-privileged -u root -p halt
    check "vesmar-check on the system's policy" 0 "1 file checked: 0 errors, 0 warnings" \
        vesmar-check
    check "halvex's completion lists through the installed lister" 0 "cpu@0 cpu@1" \
        bash -c 'eval "$(grep "^_halvex_lister=" /usr/share/bash-completion/completions/halvex)" &&
            QUELLIN_TREE='"$board"' "$_halvex_lister" -l /cpus | xargs -0 echo'
    check "the bash completions" 0 "" test -f /usr/share/bash-completion/completions/halvex \
        -a -f /usr/share/bash-completion/completions/vesmar-is-privileged \
        -a -f /usr/share/bash-completion/completions/vesmar-check

    # A C program against each library, built through pkg-config.
    cat >quellin.c <<'EOF'
#include <libquellin.h>
#include <stdio.h>
int main(void) {
	char *model;
	ql_node_t node = ql_init("/cpus/cpu@1", QL_SNAP_PROP);
	if (node == NULL) { perror("ql_init"); return 1; }
	if (ql_prop_lookup_strings(QL_DEV_ANY, node, "device_type", &model) > 0)
		printf("%s\n", model);
	ql_fini(node);
	return 0;
}
EOF
    cat >vesmar.c <<'EOF'
#include <libvesmar.h>
#include <stdio.h>
int main(void) {
	int allowed = -1, needs_auth = -1, r;
	libvesmar_context *ctx = libvesmar_new_context(NULL);
	if (ctx == NULL) { perror("libvesmar_new_context"); return 1; }
	r = libvesmar_is_uid_allowed_for_privilege(ctx, NULL, "root", "reboot",
	    NULL, &allowed, &needs_auth, NULL);
	printf("%d %d\n", r, allowed);
	return libvesmar_free_context(ctx);
}
EOF
    check "build against libquellin" 0 "" \
        sh -c 'cc -Wall -Werror -o quellin quellin.c $(pkg-config --cflags --libs libquellin)'
    check "run against libquellin" 0 "cpu" env QUELLIN_TREE=$board ./quellin
    check "build against libvesmar" 0 "" \
        sh -c 'cc -Wall -Werror -o vesmar vesmar.c $(pkg-config --cflags --libs libvesmar)'
    check "run against libvesmar" 0 "0 1" ./vesmar

    # Purged, the packages and the dependencies they brought leave the
    # system as it was; the policy file is the administrator's, removed
    # first.
    rm /etc/vesmar/privileges.d/reboot.privilege
    apt-get purge -y -qq "${packages[@]}" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; return 1; }
    apt-get autoremove --purge -y -qq >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; return 1; }
    find /usr /etc | sort >/tmp/after
    check "nothing left behind under /usr and /etc" 0 "" diff /tmp/before /tmp/after

    return "$failed"
}

if [ "${1:-}" = --inside ]; then
    inside
    exit
fi

# ---------------------------------------------------------------------------
# Outside, on the build machine.
debs=${1:?usage: tests/packages.sh DEBS AGAIN}
again=${2:?usage: tests/packages.sh DEBS AGAIN}
status=0

echo "== lintian"
files=("$debs"/*.dsc "$debs"/*.deb "$debs"/debug/*.deb)
if ! lintian --fail-on error,warning --display-info "${files[@]}"; then
    echo "FAIL  lintian"
    status=1
fi

echo "== reproducible"
for f in "$debs"/*.deb "$debs"/debug/*.deb; do
    other=$(find "$again" -name "${f##*/}")
    if [ -n "$other" ] && cmp "$f" "$other"; then
        echo "ok    ${f##*/} identical"
    else
        echo "FAIL  ${f##*/} differs from ${other:-nothing} in the second build"
        if [ -n "$other" ] && command -v diffoscope >/dev/null; then
            diffoscope "$f" "$other" || true
        fi
        status=1
    fi
done

echo "== install, use and purge in a Debian 12 chroot"
mirror=${VRAX_MIRROR:-http://deb.debian.org/debian}
cache=${VRAX_CHROOT_CACHE:-/var/cache/vrax-chroot}
# What the cases need beyond the minimal system: man, a C compiler and
# pkg-config, and the locale sources for the German case.
tools=(man-db gcc libc6-dev pkg-config locales)
key=$(printf '%s\n' bookworm minbase "$mirror" "${tools[@]}" | sha1sum | cut -c1-12)
tarball=$cache/bookworm-minbase-$key.tar.gz
root=$(realpath "$debs")/chroot

cleanup() {
    # The namespaces took their mounts with them; this is for a run that
    # was cut short between mounting and leaving.
    local m
    for m in $(awk -v r="$root" 'index($5, r) == 1 {print $5}' /proc/self/mountinfo | sort -r); do
        umount -l "$m" || true
    done
    rm -rf "$root" "${fresh:-}"
}
trap cleanup EXIT

start=$SECONDS
if [ ! -f "$tarball" ]; then
    echo "making the chroot once, for $tarball"
    mkdir -p "$cache"
    fresh=$(mktemp -d "$cache/new.XXXXXX")
    debootstrap --variant=minbase --include="$(IFS=,; echo "${tools[*]}")" \
        bookworm "$fresh/root" "$mirror" >"$fresh/log" 2>&1 ||
        { tail -20 "$fresh/log"; exit 1; }
    chroot "$fresh/root" /usr/bin/localedef -i de_DE -f UTF-8 de_DE.UTF-8
    chroot "$fresh/root" /usr/bin/apt-get clean
    tar -C "$fresh/root" --numeric-owner -czf "$fresh/root.tar.gz" .
    rm -f "$cache"/bookworm-minbase-*.tar.gz
    mv "$fresh/root.tar.gz" "$tarball"
    rm -rf "$fresh"
fi
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xzf "$tarball"
mkdir -p "$root/tmp/build-deb"
for p in "${packages[@]}"; do
    install -m 644 "$debs/${p}_"*.deb "$root/tmp/build-deb/"
done
install -m 755 "$0" "$root/tmp/packages.sh"
echo "chroot ready in $((SECONDS - start)) s"

if ! unshare --mount --pid --fork --mount-proc="$root/proc" \
        chroot "$root" /usr/bin/env -i /bin/bash /tmp/packages.sh --inside; then
    echo "FAIL  in the chroot"
    status=1
fi
echo "chroot suite: $((SECONDS - start)) s"
exit "$status"
