#!/usr/bin/env bash
# Installs the build into a scratch folder and checks what a Linux desktop needs: the
# executable, a desktop entry that starts it with the application icon, and that icon as PNG.
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
root="$dest$prefix"
fail() { echo "install: $*" >&2; exit 1; }
[ -x "$root/bin/mirefold" ] || fail "no bin/mirefold"
entry="$root/share/applications/com.quenterra.mirefold.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx "Exec=$prefix/bin/mirefold" "$entry" || fail "the entry does not start $prefix/bin/mirefold"
grep -qx "Icon=com.quenterra.mirefold" "$entry" || fail "the entry names another icon"
grep -qx "Type=Application" "$entry" || fail "the entry is not an application"
icon="$root/share/icons/hicolor/256x256/apps/com.quenterra.mirefold.png"
[ -f "$icon" ] || fail "no application icon"
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "the icon is not a PNG"
echo "install: ok"
