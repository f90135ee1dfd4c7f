#!/usr/bin/env bash
# Builds Brasquel (installing what is missing) and starts it in the current directory, where
# it keeps its settings file.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
workdir="$(pwd)"
configure_and_build default brasquel
cd "$workdir"
exec "$BRASQUEL_ROOT/build/brasquel" "$@"
