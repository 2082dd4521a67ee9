#!/usr/bin/env bash
# Installs what is missing, builds hoistr and shows its usage.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh release
build/release/hoistr --help
