#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# private-shm.sh COMMAND [ARG...]: runs the command with a /dev/shm of its own, an empty tmpfs
# in a mount namespace of its own, where one can be made (root, as in CI); elsewhere the command
# runs as it is.
#
# Every JACK 2 client and server of a user on the machine opens one metadata database in
# /dev/shm (jack_db-UID), and every server that stops deletes it, whether other servers still
# run or not. A client opening it while another test's server stops can read a file that is
# being made again under it, and die of SIGBUS inside libdb (seen once in CI: the backends'
# server probe, as a LinkHut case's server stopped). JACK's server registry and its eight slots
# live there too. With a /dev/shm of its own, a test's servers and clients, and every process
# it starts, share none of that with another test. The locks that keep the tests' servers
# apart (InProcessJackServer, ctest's resource locks) still hold where no namespace can be
# made. X is reached through its socket in /tmp/.X11-unix, which stays shared.
#
# The new namespace's mounts are made private first, so that the tmpfs never shows in the
# namespace the command came from: all of them where the root is a mount point, else (a chroot,
# as in scripts/check-fresh-debian.sh) /dev/shm alone, which must then be a mount point itself.
[ "$(id -u)" = 0 ] || exec "$@"
mount_shm='
  if ! mount -t tmpfs -o mode=1777 brasquel-test-shm /dev/shm; then
    echo "private-shm.sh: no tmpfs could be mounted on /dev/shm; the shared one is used" >&2
  fi
  exec "$@"'
if unshare -m true 2>/dev/null; then
  exec unshare -m -- sh -c "$mount_shm" private-shm "$@"
fi
if unshare -m --propagation unchanged true 2>/dev/null; then
  exec unshare -m --propagation unchanged -- sh -c '
    if ! mount --make-private /dev/shm 2>/dev/null; then
      echo "private-shm.sh: /dev/shm is not a mount point of its own here; the shared one is used" >&2
      exec "$@"
    fi'"$mount_shm" private-shm "$@"
fi
exec "$@"
