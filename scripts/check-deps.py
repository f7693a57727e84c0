#!/usr/bin/env python3
"""Holds the includes of every target to the libraries it links.

Reads the build's code model (CMake's file API) and, for every target, follows
the quoted #include lines of its sources and of the headers of its own folder:
a header of another package may be included only when that package's library
is among the target's link dependencies (directly or through another library).
Also refuses cycles among the libraries. Prints every violation and exits 1
when there is one.

Usage: check-deps.py BUILD_DIR
"""
import glob
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
HEADER_SUFFIXES = ('.h', '.hpp')


def load_codemodel(build_dir):
    query = os.path.join(build_dir, '.cmake', 'api', 'v1', 'query', 'codemodel-v2')
    reply = os.path.join(build_dir, '.cmake', 'api', 'v1', 'reply')
    if not os.path.exists(query) or not glob.glob(os.path.join(reply, 'index-*.json')):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, 'a').close()
        subprocess.run(['cmake', build_dir], check=True, stdout=subprocess.DEVNULL)
    index = json.load(open(sorted(glob.glob(os.path.join(reply, 'index-*.json')))[-1]))
    entry = next(o for o in index['objects'] if o['kind'] == 'codemodel')
    model = json.load(open(os.path.join(reply, entry['jsonFile'])))
    source_root = model['paths']['source']
    targets = {}
    for t in model['configurations'][0]['targets']:
        d = json.load(open(os.path.join(reply, t['jsonFile'])))
        targets[d['id']] = d
    return source_root, targets


def closure(tid, targets, memo):
    if tid in memo:
        return memo[tid]
    memo[tid] = {tid}
    result = {tid}
    for dep in targets[tid].get('dependencies', []):
        if dep['id'] in targets:
            result |= closure(dep['id'], targets, memo)
    memo[tid] = result
    return result


def find_cycles(targets):
    libs = {i for i, t in targets.items() if t['type'].endswith('LIBRARY')}
    graph = {i: [d['id'] for d in targets[i].get('dependencies', []) if d['id'] in libs] for i in libs}
    cycles, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph[node]:
            if state.get(nxt) == 1:
                cycles.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(libs):
        if node not in state:
            visit(node)
    return [[targets[i]['name'] for i in c] for c in cycles]


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
    source_root, targets = load_codemodel(build_dir)
    # Folder (relative to the source root) -> the libraries defined there.
    owners = {}
    for tid, t in targets.items():
        if t['type'] == 'STATIC_LIBRARY' or t['type'] == 'SHARED_LIBRARY':
            owners.setdefault(t['paths']['source'], set()).add(tid)

    # Source stems of each library, so that a header is given to the library
    # that compiles its .cpp when a folder holds several.
    stems = {tid: {os.path.splitext(s['path'])[0] for s in t.get('sources', [])} for tid, t in targets.items()}

    def has_interface_library(folder):
        try:
            text = open(os.path.join(source_root, folder, 'CMakeLists.txt')).read()
        except OSError:
            return False
        return re.search(r'add_library\(\s*\S+\s+INTERFACE', text) is not None

    def owner_of(rel_path):
        folder = os.path.dirname(rel_path)
        while True:
            if folder in owners:
                libs = owners[folder]
                stem = os.path.splitext(rel_path)[0]
                by_stem = {i for i in libs if stem in stems[i]}
                if by_stem:
                    return folder, by_stem
                # A header-only header of a folder that also defines an
                # interface library (which the code model does not list)
                # belongs to that library: nothing to check.
                if has_interface_library(folder):
                    return None, set()
                return folder, libs
            if folder in ('', '.'):
                return None, set()
            folder = os.path.dirname(folder)

    includes_cache = {}

    def includes_of(rel_path):
        if rel_path not in includes_cache:
            try:
                text = open(os.path.join(source_root, rel_path), encoding='utf-8', errors='replace').read()
            except OSError:
                text = ''
            found = []
            for inc in INCLUDE.findall(text):
                if os.path.isfile(os.path.join(source_root, inc)):
                    found.append(os.path.normpath(inc))
                else:
                    local = os.path.normpath(os.path.join(os.path.dirname(rel_path), inc))
                    if os.path.isfile(os.path.join(source_root, local)):
                        found.append(local)
            includes_cache[rel_path] = found
        return includes_cache[rel_path]

    memo = {}
    violations = set()
    for tid, t in sorted(targets.items(), key=lambda kv: kv[1]['name']):
        allowed = closure(tid, targets, memo)
        own_folder = t['paths']['source']
        todo = [s['path'] for s in t.get('sources', []) if not os.path.isabs(s['path'])]
        seen = set(todo)
        while todo:
            current = todo.pop()
            for inc in includes_of(current):
                folder, libs = owner_of(inc)
                if folder is None:
                    continue
                if folder == own_folder or libs & allowed:
                    if folder == own_folder and inc not in seen:
                        seen.add(inc)
                        todo.append(inc)
                    continue
                names = ', '.join(sorted(targets[i]['name'] for i in libs))
                violations.add(f'{t["name"]}: {current} includes {inc} of {names}, which it does not link')
    for cycle in find_cycles(targets):
        violations.add('library cycle: ' + ' -> '.join(cycle))
    for v in sorted(violations):
        print(v)
    if violations:
        print(f'check-deps: {len(violations)} problem(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
