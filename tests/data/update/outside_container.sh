#!/bin/sh
# Runs a command with the container markers out of sight, for the tests of
# what a machine outside a container does. Started under `unshare --mount`
# (as root): a new root made of bind mounts of this one's folders, without
# /.dockerenv and with an empty /run, and no variable "container".
#   unshare --mount sh outside_container.sh NEWROOT PROGRAM ARGS...
set -e
root=$1
shift
mkdir -p "$root"
mount -t tmpfs kelb-outside "$root"
for e in /*; do
  name=${e#/}
  if [ -L "$e" ]; then
    ln -s "$(readlink "$e")" "$root/$name"
    continue
  fi
  case "$name" in
    usr|etc|dev|proc|sys|tmp|work|var|root|home|opt) ;;
    run) mkdir "$root/run"; mount -t tmpfs kelb-outside-run "$root/run"; continue ;;
    *) continue ;;
  esac
  [ -d "$e" ] || continue
  mkdir "$root/$name"
  mount --rbind "$e" "$root/$name"
done
cd /
exec chroot "$root" /usr/bin/env -u container "$@"
