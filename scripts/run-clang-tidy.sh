#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file of
# our own packages in the build's compilation database, in parallel. Any
# finding of those checks fails the run; compiler warnings stay warnings. Usage: run-clang-tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
build_dir="${1:-build}"
jobs="${2:-$(nproc)}"
root="${PELTA_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"

python3 - "$build_dir/compile_commands.json" "$root" > "$build_dir/tidy-files.txt" <<'PY'
import json, os, re, sys
commands = json.load(open(sys.argv[1]))
root = sys.argv[2]
ours = re.compile(r'^(peltakit|server|kompa|tessik|vantu|fennick|tools|testsupport|bench|fuzz)/')
# ITK's headers are configured for GCC alone and stop clang with "Unsupported
# compiler"; the registration library (fennick/, whose headers include ITK's)
# and other files that include them are left to the compiler's warnings.
itk = re.compile(r'^\s*#\s*include\s*[<"]itk', re.M)
seen = set()
for c in commands:
    path = os.path.relpath(os.path.join(c['directory'], c['file']), root)
    if ours.match(path) and path not in seen and os.path.isfile(os.path.join(root, path)):
        seen.add(path)
        if path.startswith('fennick/') or itk.search(open(os.path.join(root, path), errors='replace').read()):
            continue
        print(os.path.join(root, path))
PY

log="$build_dir/clang-tidy.log"
# --quiet drops the per-file statistics; only findings and errors remain.
if ! xargs -a "$build_dir/tidy-files.txt" -P "$jobs" -n 1 \
        "$tidy" -p "$build_dir" --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error > "$log" 2>&1; then
    grep -E "(warning|error):" "$log" | sort -u || true
    echo "clang-tidy: findings above (full output in $log)" >&2
    exit 1
fi
