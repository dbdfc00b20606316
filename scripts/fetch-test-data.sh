#!/usr/bin/env bash
# Fetches test data that is too large to keep in the repository into a cache folder
# (default build/test-cache). Safe to run repeatedly; nothing is fetched twice.
set -euo pipefail
cache="${1:-build/test-cache}"
mkdir -p "$cache"
