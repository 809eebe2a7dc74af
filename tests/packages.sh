#!/usr/bin/env bash
# The Debian packages, as built by "tools/dev package":
#
#   bash tests/packages.sh [--arch ARCH] DEBS [AGAIN]
#
# DEBS holds the five packages for ARCH (the build machine's by default),
# their debug symbols and the .changes that lists them; AGAIN, when
# given, holds a second build of the same source.  Checked here:
#   - lintian, pedantic, finds no error, no warning and no pedantic tag;
#   - the two builds are byte for byte the same;
#   - in a fresh Debian 12 chroot of ARCH (run by QEMU's user emulation
#     when the machine is another), apt-get installs the five packages
#     with their dependencies, the programs and libraries work there
#     beside the host's own install and test (debian/tests/checks), and
#     purging them leaves no file behind.
#
# The chroot is made once by debootstrap and kept as a tarball in
# $VRAX_CHROOT_CACHE (/var/cache/vrax-chroot), outside the checkout; each
# run unpacks a fresh copy into DEBS/chroot, runs it through tools/chroot
# (namespaces of its own, so that its mounts and processes end with it,
# whatever fails) and removes it afterwards.
set -euo pipefail

packages=(vrax libquellin1 libquellin-dev libvesmar0 libvesmar-dev)

# ---------------------------------------------------------------------------
# Inside the chroot, as root: install, the checks of debian/tests/checks
# (which autopkgtest runs too), purge.
inside() {
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    export DEBIAN_FRONTEND=noninteractive
    local failed=0
    cd /tmp
    find /usr /etc | sort >/tmp/before
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends ./build-deb/*.deb >/tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log; return 1; }
    local want got
    want=$(printf 'ii %s\n' "${packages[@]}" | sort)
    got=$(dpkg-query -W -f '${db:Status-Abbrev}${Package}\n' "${packages[@]}" | sort)
    if [ "$got" = "$want" ]; then
        echo "ok    the five packages are installed"
    else
        printf 'FAIL  the five packages are installed:\n%s\n' "$got"
        failed=1
    fi

    /tmp/checks || failed=1

    # Purged, the packages and the dependencies they brought leave the
    # system as it was.
    apt-get purge -y -qq "${packages[@]}" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; return 1; }
    apt-get autoremove --purge -y -qq >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; return 1; }
    find /usr /etc | sort >/tmp/after
    if diff /tmp/before /tmp/after; then
        echo "ok    nothing left behind under /usr and /etc"
    else
        echo "FAIL  left behind under /usr and /etc (above)"
        failed=1
    fi
    return "$failed"
}

if [ "${1:-}" = --inside ]; then
    inside
    exit
fi

# ---------------------------------------------------------------------------
# Outside, on the build machine.
arch=$(dpkg --print-architecture)
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
debs=${1:?usage: tests/packages.sh [--arch ARCH] DEBS [AGAIN]}
again=${2:-}
tools=$(dirname "$0")/../tools
status=0

echo "== lintian"
if ! lintian --fail-on error,warning,pedantic --display-info --pedantic "$debs"/*.changes; then
    echo "FAIL  lintian"
    status=1
fi

if [ -n "$again" ]; then
    echo "== reproducible"
    for f in "$debs"/*.deb; do
        other=$again/${f##*/}
        if [ -f "$other" ] && cmp "$f" "$other"; then
            echo "ok    ${f##*/} identical"
        else
            echo "FAIL  ${f##*/} differs from $other in the second build"
            if [ -f "$other" ] && command -v diffoscope >/dev/null; then
                diffoscope "$f" "$other" || true
            fi
            status=1
        fi
    done
fi

echo "== install, use and purge in a Debian 12 chroot ($arch)"
# What the cases need beyond the minimal system: man, a C compiler and
# pkg-config, and the locale sources for the German case.
root=$(realpath "$debs")/chroot
trap 'rm -rf "$root"' EXIT
start=$SECONDS
tarball=$(bash "$tools/chroot" make "bookworm-minbase-$arch" "$arch" minbase \
    man-db gcc libc6-dev pkg-config locales)
bash "$tools/chroot" unpack "$tarball" "$root"
mkdir -p "$root/tmp/build-deb"
for p in "${packages[@]}"; do
    install -m 644 "$debs/${p}_"*.deb "$root/tmp/build-deb/"
done
install -m 755 "$0" "$root/tmp/packages.sh"
install -m 755 "$(dirname "$0")/../debian/tests/checks" "$root/tmp/checks"
echo "chroot ready in $((SECONDS - start)) s"

if ! bash "$tools/chroot" run --arch "$arch" "$root" \
        /usr/bin/env -i /bin/bash /tmp/packages.sh --inside; then
    echo "FAIL  in the chroot"
    status=1
fi
echo "chroot suite: $((SECONDS - start)) s"
exit "$status"
