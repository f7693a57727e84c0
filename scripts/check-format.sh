#!/usr/bin/env bash
# Checks that every C++ source under version control is laid out as the
# repository's .clang-format says (clang-format-15 --dry-run -Werror): names
# each file that differs, shows the first one's differences, and fails. With
# --fix, formats the files in place instead. Usage: check-format.sh [--fix]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
format="$(command -v clang-format-15 || true)"
if [ -z "$format" ]; then
    echo "check-format: clang-format-15 is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
if [ "${1:-}" = "--fix" ]; then
    git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp' | xargs -0 -r -n 32 -P "$(nproc)" "$format" -i
    exit 0
fi
differing="$(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp' |
    xargs -0 -r -n 32 -P "$(nproc)" sh -c \
        'for f; do "$0" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$format" | sort)"
if [ -n "$differing" ]; then
    echo "check-format: these sources differ from .clang-format:" >&2
    echo "$differing" | sed 's/^/  /' >&2
    "$format" --dry-run -Werror --ferror-limit=5 "$(echo "$differing" | head -n 1)" 2>&1 | head -n 30 >&2 || true
    echo "check-format: run 'make format' (or clang-format-15 -i FILE) and commit the result" >&2
    exit 1
fi
