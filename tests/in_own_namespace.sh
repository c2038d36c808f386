#!/bin/sh
# Runs a test in PID and mount namespaces of its own: it sees only the
# processes it starts itself (other programs on the machine, other tests
# among them, cannot change what it finds), and whatever it mounts, or leaves
# running, goes when it ends.
set -u
for how in "" "--user --map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $how --pid --fork --mount-proc --kill-child true 2>/dev/null; then
    exec unshare $how --pid --fork --mount-proc --kill-child "$@"
  fi
done
echo "$(basename "$0"): no PID namespace can be made here (needs root or user namespaces); running as it is" >&2
exec "$@"
