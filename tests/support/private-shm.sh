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
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  exec unshare -m -- sh -c '
    if ! mount -t tmpfs -o mode=1777 brasquel-test-shm /dev/shm; then
      echo "private-shm.sh: no tmpfs could be mounted on /dev/shm; the shared one is used" >&2
    fi
    exec "$@"' private-shm "$@"
fi
exec "$@"
