#!/usr/bin/env bash
# Sets up, builds (release) and starts Quillot. Extra arguments go to the program
# (e.g. --serve, --port N, --devtools).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec ./build/release/src/quillot "$@"
