#!/usr/bin/env python3
"""Fails when one folder of the native core, or of the page's js/, reaches back into a
folder that reaches it (the folders must form layers that depend only downwards), when two
page modules import each other (directly or round a circle; a module that tells its caller
of something sends an event of js/core/events.js, one that needs an answer from above
goes through a hook of js/core/hooks.js), or when the page's static About text names
another version than CMakeLists.txt."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def folder_graph(base, pattern, ext):
    graph = {}
    for folder in sorted(os.listdir(base)):
        top = os.path.join(base, folder)
        if not os.path.isdir(top):
            continue
        deps = graph.setdefault(folder, set())
        for dirpath, _, files in os.walk(top):
            for name in files:
                if not name.endswith(ext):
                    continue
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    for m in pattern.finditer(f.read()):
                        if m.group(1) != folder:
                            deps.add(m.group(1))
    return graph


MODULE_IMPORT = re.compile(r"^\s*(?:import|export)\b[^'\"]*?['\"](\.{1,2}/[^'\"]+)['\"]", re.M)


def module_graph(base):
    graph = {}
    for dirpath, _, files in os.walk(base):
        for name in files:
            if not name.endswith(".js"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            key = os.path.relpath(path, base)
            graph[key] = {os.path.relpath(os.path.normpath(os.path.join(dirpath, m)), base) for m in MODULE_IMPORT.findall(text)}
    return graph


def find_cycle(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep] if dep in path else path + [dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main():
    checks = [
        ("src/core", re.compile(r'#include "core/([a-z_]+)/'), (".h", ".cpp")),
        ("public/js", re.compile(r"from '\.\./([a-zA-Z_]+)/"), (".js",)),
    ]
    failed = False
    for base, pattern, ext in checks:
        cycle = find_cycle(folder_graph(os.path.join(ROOT, base), pattern, ext))
        if cycle:
            print("%s: folders include each other: %s" % (base, " -> ".join(cycle)))
            failed = True
    cycle = find_cycle(module_graph(os.path.join(ROOT, "public", "js")))
    if cycle:
        print("public/js: modules import each other: %s" % " -> ".join(cycle))
        failed = True
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)
    with open(os.path.join(ROOT, "public", "index.html"), encoding="utf-8") as f:
        about = re.search(r'id="about-app-version"[^>]*>Ver ([^<]*)<', f.read())
    if not about or about.group(1) != version:
        print("public/index.html: the About text does not say Ver %s (CMakeLists.txt)" % version)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
