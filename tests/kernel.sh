#!/usr/bin/env bash
# The arm64 halvex on a real arm64 kernel's live device tree:
#
#   bash tests/kernel.sh DEBS
#
# DEBS holds the arm64 packages.  Debian 12's arm64 kernel (the package
# linux-image-arm64 names) boots under qemu-system-aarch64 -machine virt
# (TCG) with an initramfs that holds the files of vrax and libquellin1, the
# libraries they load and busybox.  Its /init prints, for every node of
# /proc/device-tree and every property of the node, what the packaged
# halvex reads there as bytes, over the serial console.  QEMU dumps the
# blob it hands the kernel for the same machine (dumpdtb, the same
# options), and fdtget reads the same on the build machine; both must
# agree node by node.
#
# The kernel package and busybox are fetched once into
# $VRAX_CHROOT_CACHE (/var/cache/vrax-chroot), by apt in the arm64 chroot
# that tests/packages.sh uses; each run works in DEBS/kernel and removes it.
set -euo pipefail

debs=$(realpath "${1:?usage: tests/kernel.sh DEBS}")
tools=$(dirname "$0")/../tools
cache=${VRAX_CHROOT_CACHE:-/var/cache/vrax-chroot}
work=$debs/kernel
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# The arm64 chroot, with the packages' libraries' dependencies, and the
# kernel and busybox fetched there once.
root=$work/root
tarball=$(bash "$tools/chroot" make bookworm-minbase-arm64 arm64 minbase \
    man-db gcc libc6-dev pkg-config locales)
bash "$tools/chroot" unpack "$tarball" "$root"
mkdir -p "$root/tmp/debs"
# vrax needs libvesmar0 too, though the guest gets only halvex's files.
cp "$debs"/vrax_*.deb "$debs"/libquellin1_*.deb "$debs"/libvesmar0_*.deb "$root/tmp/debs/"
fetched=$cache/arm64-kernel
if [ ! -f "$fetched/ok" ]; then
    rm -rf "$fetched"
    mkdir -p "$root/tmp/fetch"
    bash "$tools/chroot" run --arch arm64 "$root" /usr/bin/env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -ec '
        cd /tmp/fetch
        chown _apt /tmp/fetch
        apt-get update -qq
        image=$(apt-cache depends linux-image-arm64 |
            sed -n "s/^ *Depends: \(linux-image-[0-9].*-arm64\)$/\1/p")
        apt-get download -qq "$image" busybox-static'
    mkdir -p "$fetched"
    cp "$root"/tmp/fetch/*.deb "$fetched/"
    touch "$fetched/ok"
fi
bash "$tools/chroot" run --arch arm64 "$root" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /bin/sh -ec '
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb >/tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log; exit 1; }
    # What halvex and the blob reader load, by the dynamic loader itself.
    for f in /usr/bin/halvex /usr/lib/aarch64-linux-gnu/vrax/quellin-blob.so.1; do
        /lib/ld-linux-aarch64.so.1 --list "$f"
    done | sed -n "s/.*=> \(\/[^ ]*\) .*/\1/p" | sort -u >/tmp/libs'

# The initramfs: the packages' files, their libraries, busybox, /init.
initrd=$work/initrd
mkdir -p "$initrd"/{bin,proc,sys,dev,usr/lib,lib}
for p in "$debs"/vrax_*.deb "$debs"/libquellin1_*.deb; do
    dpkg-deb -x "$p" "$initrd"
done
dpkg-deb -x "$(ls "$fetched"/busybox-static_*.deb)" "$work/busybox"
cp "$work/busybox/bin/busybox" "$initrd/bin/"
ln -s busybox "$initrd/bin/sh"
while read -r lib; do
    mkdir -p "$initrd/$(dirname "$lib")"
    cp -L "$root/$lib" "$initrd/$lib"
done <"$root/tmp/libs"
cp -L "$root/lib/ld-linux-aarch64.so.1" "$initrd/lib/"
cat >"$initrd/init" <<'EOF'
#!/bin/sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
walk() {   # walk DIR NODE
    local f
    for f in "$1"/*; do
        [ -e "$f" ] || continue
        if [ -d "$f" ]; then
            walk "$f" "${2%/}/${f##*/}"
        else
            echo "DT $2 $(/usr/bin/halvex -v -b -n "$2" "${f##*/}")"
        fi
    done
}
echo DT-BEGIN
walk /proc/device-tree /
echo DT-END
/bin/busybox poweroff -f
EOF
chmod 755 "$initrd/init"
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) |
    gzip -1 >"$work/initrd.gz"

kdir=$work/linux
dpkg-deb -x "$(ls "$fetched"/linux-image-*.deb)" "$kdir"
kernel=$(ls "$kdir"/boot/vmlinuz-*)
echo "kernel ${kernel##*/}, initramfs $(du -k "$work/initrd.gz" | cut -f1) KiB," \
    "ready in $((SECONDS - start)) s"

# The same machine twice: once to dump its blob, once booted.  No random
# seeds, so that both blobs are the same.
machine=virt,dtb-randomness=off
qemu=(qemu-system-aarch64 -cpu cortex-a57 -smp 2 -m 512 -nographic -nic none -no-reboot
      -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=ttyAMA0 panic=-1 quiet")
"${qemu[@]}" -machine "$machine,dumpdtb=$work/virt.dtb" >/dev/null
start=$SECONDS
timeout 300 "${qemu[@]}" -machine "$machine" </dev/null >"$work/console" 2>&1 || true
echo "boot and walk: $((SECONDS - start)) s"
if ! grep -q '^DT-END' "$work/console"; then
    echo "FAIL  the guest did not walk its tree; its console:"
    tail -40 "$work/console"
    exit 1
fi
sed -n 's/\r$//; s/^DT //p' "$work/console" | LC_ALL=C sort >"$work/live"

# What fdtget reads in the dumped blob, in halvex's notation.  The kernel
# gives every node of its live tree the old "name" property, the node's
# name without its unit address, which no blob holds: it is added here.
blob() {   # blob NODE
    local node=$1 prop child b bytes name
    name=${node##*/}
    name=${name%%@*}
    printf 'DT %s name=%s\n' "$node" \
        "$(printf '%s\0' "$name" | od -An -tx1 -v | tr -s ' \n' '..' | sed 's/^\.//; s/\.$//')"
    for prop in $(fdtget -p "$work/virt.dtb" "$node"); do
        bytes=()
        for b in $(fdtget -t bx "$work/virt.dtb" "$node" "$prop"); do
            bytes+=("$(printf %02x "0x$b")")
        done
        printf 'DT %s %s=%s\n' "$node" "$prop" "$(IFS=.; echo "${bytes[*]}")"
    done
    for child in $(fdtget -l "$work/virt.dtb" "$node"); do
        blob "${node%/}/$child"
    done
}
blob / | sed 's/^DT //' | LC_ALL=C sort >"$work/dumped"

nodes=$(cut -d' ' -f1 "$work/dumped" | sort -u | wc -l)
props=$(wc -l <"$work/dumped")
if diff -u "$work/dumped" "$work/live"; then
    echo "ok    halvex reads the live tree as QEMU made it: $nodes nodes, $props properties"
else
    echo "FAIL  the live tree (+) differs from QEMU's blob (-)"
    exit 1
fi
