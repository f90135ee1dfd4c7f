#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# link-netns.sh COMMAND [ARG...]: runs the command in a network namespace of its own with only
# loopback up, the one place where a test or benchmark may turn Ableton Link on (Link sends
# multicast out of every interface that is up; see LinkNetwork.h). Needs root, as in CI. Where
# no namespace can be made, the command runs where it is with BRASQUEL_NO_LINK_NAMESPACE set to
# the reason: the Link tests then skip, and nothing turns Link on.
#
# JACK's sockets and the registry in /dev/shm are files, so a JACK server outside is reached
# from inside as usual. X is reached only through its socket file in /tmp/.X11-unix: an
# abstract socket belongs to the network namespace it was made in.
if unshare -n true 2>/dev/null; then
  unset BRASQUEL_NO_LINK_NAMESPACE
  exec unshare -n -- sh -c '
    if ! ip link set lo up; then
      echo "link-netns.sh: loopback could not be brought up in the new network namespace" >&2
      exit 1
    fi
    exec "$@"' link-netns "$@"
fi
BRASQUEL_NO_LINK_NAMESPACE="no network namespace could be made here (unshare -n needs root or CAP_SYS_ADMIN), so Link stays off"
export BRASQUEL_NO_LINK_NAMESPACE
exec "$@"
