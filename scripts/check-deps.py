#!/usr/bin/env python3
"""Holds the includes of every target to the libraries it links.

Reads the build's code model (CMake's file API) and, for every target, follows
the quoted #include lines of its sources and of the headers of its own folder:
a header of another package may be included only when that package's library
is among the target's link dependencies (directly or through another library).
Also refuses cycles among the libraries, and the links of FORBIDDEN_LINKS
and FORBIDDEN_LAYER_LINKS below. Prints every violation and exits 1 when there is one.

Usage: check-deps.py BUILD_DIR
       check-deps.py --self-test   (runs the check on small made-up trees)
"""
import glob
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
HEADER_SUFFIXES = ('.h', '.hpp')

# (library, pattern): the library may not link, directly or through another
# library, any library whose name matches the pattern (from its start).
# The frame of the HTTP server links no handler package: the route tables
# that name every handler are composed in server/peltaserver. The feature
# search index sits below every package of server/api.
FORBIDDEN_LINKS = [
    ('server_api', r'server_api_(nimbal|trevik)_'),
    ('server_autocomplete', r'server_api'),
]

# (libraries, pattern): every library whose name matches the first pattern
# (from its start) may not link, directly or through another library, any
# library whose name matches the second. The layers: the dataset library sits
# below the server; the numeric kernels sit below everything else; the
# analysis server and its peers do not use the data server. Only libraries
# are held to these: a test program may link both sides, e.g. vantu_server_test
# talks to vantu-server through the data server's client.
FORBIDDEN_LAYER_LINKS = [
    (r'peltakit_', r'server_'),
    (r'(kompa|tessik)(_|$)', r'(vantu|server_|peltakit_)'),
    (r'(vantu|fennick)(_|$)', r'server_'),
]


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


def forbidden_links(targets, memo, rules, layer_rules=()):
    by_name = {t['name']: tid for tid, t in targets.items()}
    subjects = [(by_name[library], pattern) for library, pattern in rules if library in by_name]
    libraries = sorted((t['name'], tid) for tid, t in targets.items() if t['type'].endswith('LIBRARY'))
    for library_pattern, pattern in layer_rules:
        subjects += [(tid, pattern) for name, tid in libraries if re.match(library_pattern, name)]
    found = []
    for tid, pattern in subjects:
        library = targets[tid]['name']
        for dep in sorted(targets[i]['name'] for i in closure(tid, targets, memo) if i != tid):
            if re.match(pattern, dep):
                found.append(f'{library} links {dep}, which it must not')
    return found


def check(source_root, targets, rules=FORBIDDEN_LINKS, layer_rules=FORBIDDEN_LAYER_LINKS):
    """Every violation in the tree at source_root whose targets (the code
    model's target records by id) are given, as sorted lines."""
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
    violations.update(forbidden_links(targets, memo, rules, layer_rules))
    return sorted(violations)


def self_test():
    """Runs check() on small made-up trees and fails on the first wrong verdict."""
    import tempfile

    def library(name, folder, sources, deps=()):
        return {'name': name, 'type': 'STATIC_LIBRARY', 'paths': {'source': folder},
                'sources': [{'path': f'{folder}/{s}'} for s in sources],
                'dependencies': [{'id': d} for d in deps]}

    def tree(root, files):
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)

    rules = [('frame', r'handler_'), ('index', r'frame')]
    no_layers = []
    failures = []

    def expect(label, got, wanted):
        if got != wanted:
            failures.append(f'{label}: got {got}, wanted {wanted}')

    with tempfile.TemporaryDirectory() as root:
        tree(root, {
            'frame/router.cpp': '#include "frame/router.h"\n#include "handler/gene.h"\n',
            'frame/router.h': '#pragma once\n',
            'handler/gene.cpp': '#include "handler/gene.h"\n#include "index/search.h"\n',
            'handler/gene.h': '#pragma once\n#include "frame/router.h"\n',
            'index/search.cpp': '#include "index/search.h"\n',
            'index/search.h': '#pragma once\n',
        })
        frame = library('frame', 'frame', ['router.cpp'])
        handler = library('handler_gene', 'handler', ['gene.cpp'], ['frame', 'index'])
        index = library('index', 'index', ['search.cpp'])
        expect('include without link',
               check(root, {'frame': frame, 'handler_gene': handler, 'index': index}, rules, no_layers),
               ['frame: frame/router.cpp includes handler/gene.h of handler_gene, which it does not link'])

        # Linking the handler settles the include but closes a cycle and
        # breaks the deny list.
        frame_linking = library('frame', 'frame', ['router.cpp'], ['handler_gene'])
        expect('forbidden link and cycle',
               check(root, {'frame': frame_linking, 'handler_gene': handler, 'index': index}, rules, no_layers),
               ['frame links handler_gene, which it must not',
                'library cycle: frame -> handler_gene -> frame'])

        # A forbidden library reached through another one counts too.
        tree(root, {'index/search.cpp': '#include "index/search.h"\n', 'middle/m.cpp': ''})
        index_via = library('index', 'index', ['search.cpp'], ['middle'])
        middle = library('middle', 'middle', ['m.cpp'], ['frame'])
        expect('forbidden link through another library',
               check(root, {'frame': frame, 'handler_gene': handler, 'index': index_via, 'middle': middle},
                     rules, no_layers),
               ['frame: frame/router.cpp includes handler/gene.h of handler_gene, which it does not link',
                'index links frame, which it must not'])

        # The sound tree: the frame includes only itself.
        tree(root, {'frame/router.cpp': '#include "frame/router.h"\n'})
        expect('sound tree', check(root, {'frame': frame, 'handler_gene': handler, 'index': index}, rules, no_layers),
               [])

        # A layer rule holds every library its pattern names, also through
        # another library, and no program: the lower layer's test may link
        # the upper one.
        tree(root, {'core/a.cpp': '', 'core/b.cpp': '', 'app/x.cpp': '', 'core/a_test.cpp': ''})
        layers = [(r'core_', r'app_')]
        app = library('app_x', 'app', ['x.cpp'])
        core_b = library('core_b', 'core', ['b.cpp'], ['app_x'])
        core_a = library('core_a', 'core', ['a.cpp'], ['core_b'])
        core_test = dict(library('core_a_test', 'core', ['a_test.cpp'], ['core_a', 'app_x']), type='EXECUTABLE')
        layered = {'app_x': app, 'core_a': core_a, 'core_b': core_b, 'core_a_test': core_test}
        expect('layer rule', check(root, layered, [], layers),
               ['core_a links app_x, which it must not', 'core_b links app_x, which it must not'])
        sound_b = library('core_b', 'core', ['b.cpp'])
        expect('layer rule, sound tree', check(root, dict(layered, core_b=sound_b), [], layers), [])

    for f in failures:
        print(f)
    print('check-deps self-test: ' + ('failed' if failures else 'passed'), file=sys.stderr)
    return 1 if failures else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--self-test':
        return self_test()
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
    source_root, targets = load_codemodel(build_dir)
    violations = check(source_root, targets)
    for v in violations:
        print(v)
    if violations:
        print(f'check-deps: {len(violations)} problem(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
