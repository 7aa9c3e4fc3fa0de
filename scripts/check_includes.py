#!/usr/bin/env python3
"""Checks every include of the tree against the layering rules.

Reads the targets the configure wrote (name, type, source folder, sources,
link libraries) and every C++ file of the source tree, then reports:

  undeclared-dependency   a file includes a header of another target that is
                          not among the libraries its own target links
  library-cycle           targets that depend on each other, by include or link
  folder-cycle            folders whose files include each other's headers
  qt-quick-below-screens  Qt Quick outside the screens, the composition root
                          (ulvoxen_app/app/) and the shell
  testing-in-production   production code that includes tests, testing
                          libraries, test support or stand-ins (stand-ins are
                          the composition root's to bind), or links a testing
                          library

A header belongs to the target whose sources list it (a library before an
executable that borrows it); a file no target lists belongs to the target
with the most specific source folder holding it. Includes that resolve to no
file of the source tree (system, Qt, generated and third-party headers) are
only looked at for Qt Quick.

Usage: check_includes.py TARGETS_JSON [--report FILE] [--warn RULE,RULE...]
Rules named by --warn are reported with a count and do not fail; every other
violation fails with exit status 1.
"""

import argparse
import collections
import json
import os
import re
import sys

RULES = (
    "undeclared-dependency",
    "library-cycle",
    "folder-cycle",
    "qt-quick-below-screens",
    "testing-in-production",
)

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# Folders never read: build trees, fetched and vendored code.
SKIPPED_FOLDERS = {".git", "build", "deps", "third_party", "node_modules", ".cache"}
TEST_FOLDERS = {"tests", "testing", "test_support", "road_tests"}
# Benchmarks and fuzz drivers are neither production nor tests: they may use both.
TOOLING_FOLDERS = {"bench", "fuzz"}
STANDIN_FOLDERS = {"standin", "standins"}
COMPOSITION_ROOT = "ulvoxen_app/app"
QT_QUICK_HOMES = ("ulvoxen_app/screens", COMPOSITION_ROOT, "shell", "test_support/screens")
QT_QUICK_HEADER = re.compile(r"^(QtQuick[A-Za-z0-9]*/|QQuick)")
QT_QUICK_LIBRARY = re.compile(r"^Qt6?::Quick")
TESTING_LIBRARY = re.compile(r"^(GTest::|GMock::|benchmark::)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
EXECUTABLE_TYPES = {"EXECUTABLE"}
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}


class Violation:
    def __init__(self, rule, where, text):
        self.rule = rule
        # "path:line"; the CMakeLists.txt of a target for what it links; None
        # for a cycle, whose text names the place of each of its edges.
        self.where = where
        self.text = text

    def __str__(self):
        if self.where is None:
            return f"[{self.rule}] {self.text}"
        return f"{self.where}: [{self.rule}] {self.text}"


def components(path):
    return path.split("/")


def is_under(path, folder):
    return path == folder or path.startswith(folder + "/")


def is_test_folder(folder):
    return any(part in TEST_FOLDERS for part in components(folder))


def is_tooling_folder(folder):
    return any(part in TOOLING_FOLDERS for part in components(folder))


def is_test_path(path):
    return is_test_folder(os.path.dirname(path))


def is_tooling_path(path):
    return is_tooling_folder(os.path.dirname(path))


def is_standin_path(path):
    return any(part in STANDIN_FOLDERS for part in components(os.path.dirname(path)))


def top_level_colon(text):
    """The index of the first ':' outside nested generator expressions, or -1."""
    depth = 0
    for index, character in enumerate(text):
        if text.startswith("$<", index):
            depth += 1
        elif character == ">" and depth:
            depth -= 1
        elif character == ":" and not depth:
            return index
    return -1


def link_names(entries):
    """The names in a LINK_LIBRARIES list, with $<LINK_ONLY:x>, $<BUILD_INTERFACE:x>
    and $<$<condition>:x> unwrapped (linked whatever the condition)."""
    names = []
    for entry in entries:
        while entry.startswith("$<") and entry.endswith(">"):
            inner = entry[2:-1]
            colon = top_level_colon(inner)
            entry = inner[colon + 1:] if colon >= 0 else ""
        if entry:
            names.append(entry)
    return names


class Tree:
    """The targets of one configure and the files of its source tree."""

    def __init__(self, graph):
        self.root = os.path.realpath(graph["source_root"])
        self.targets = {}
        for target in graph["targets"]:
            if target["type"] not in LIBRARY_TYPES | EXECUTABLE_TYPES:
                continue
            source_dir = self.relative(target["source_dir"])
            if source_dir is None:
                continue
            sources = set()
            for source in target["sources"]:
                if "$<" in source:
                    continue
                path = source if os.path.isabs(source) else os.path.join(target["source_dir"], source)
                relative = self.relative(path)
                if relative is not None and os.path.isfile(os.path.join(self.root, relative)):
                    sources.add(relative)
            self.targets[target["name"]] = {
                "type": target["type"],
                "source_dir": source_dir,
                "sources": sources,
                "links": target["link_libraries"],
                "interface_links": target["interface_link_libraries"],
            }
        for target in self.targets.values():
            target["links"] = link_names(target["links"])
            target["interface_links"] = link_names(target["interface_links"])
            if target["type"] == "INTERFACE_LIBRARY":
                # A header-only library's own headers use what it passes on.
                target["links"] = list(target["interface_links"])
        self.listed_by = collections.defaultdict(set)
        for name, target in self.targets.items():
            for source in target["sources"]:
                self.listed_by[source].add(name)
        self._closures = {}

    def relative(self, path):
        """The path relative to the source root, or None outside it or in a skipped folder."""
        path = os.path.realpath(path)
        if not is_under(path, self.root):
            return None
        relative = os.path.relpath(path, self.root).replace(os.sep, "/")
        if relative == ".":
            return ""
        if components(relative)[0] in SKIPPED_FOLDERS:
            return None
        return relative

    def owners(self, path):
        """The targets a file belongs to: the libraries listing it, else the executables
        listing it, else the targets of the most specific source folder holding it."""
        listers = self.listed_by.get(path, set())
        libraries = {name for name in listers if self.targets[name]["type"] in LIBRARY_TYPES}
        if libraries or listers:
            return libraries or listers
        best = None
        holders = set()
        for name, target in self.targets.items():
            folder = target["source_dir"]
            if folder and not is_under(path, folder):
                continue
            if best is None or len(folder) > len(best):
                best, holders = folder, {name}
            elif len(folder) == len(best):
                holders.add(name)
        # The libraries of the folder's own files or header-only libraries
        # (which link something), before executables, before the targets of
        # generated sources only (a QML module's plugin and resources).
        def own_library(name):
            target = self.targets[name]
            if target["type"] == "INTERFACE_LIBRARY":
                return bool(target["interface_links"])
            return target["type"] in LIBRARY_TYPES and bool(target["sources"])

        libraries = {name for name in holders if own_library(name)}
        built = {name for name in holders if self.targets[name]["sources"]}
        return libraries or built or holders

    def closure(self, name):
        """Every target `name` links: its own link libraries, and what each of
        those passes on to its users."""
        if name in self._closures:
            return self._closures[name]
        seen = set()
        pending = list(self.targets[name]["links"]) if name in self.targets else []
        while pending:
            current = pending.pop()
            if current in seen:
                continue
            seen.add(current)
            if current in self.targets:
                pending.extend(self.targets[current]["interface_links"])
        self._closures[name] = seen
        return seen

    def files(self):
        for folder, subfolders, names in os.walk(self.root):
            relative_folder = self.relative(folder)
            if relative_folder is None:
                subfolders[:] = []
                continue
            subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not s.startswith("."))
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield f"{relative_folder}/{name}" if relative_folder else name

    def resolve(self, including, included):
        """The tree file a quoted include names: from the include root, then beside the includer."""
        for base in ("", os.path.dirname(including)):
            candidate = os.path.normpath(os.path.join(base, included)).replace(os.sep, "/")
            if candidate.startswith("../"):
                continue
            relative = self.relative(os.path.join(self.root, candidate))
            if relative is not None and os.path.isfile(os.path.join(self.root, relative)):
                return relative
        return None


def read_includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, start=1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2)


def strongly_connected(edges):
    """Tarjan's components of more than one node, each sorted, in sorted order."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    found = []
    counter = [0]
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})

    def visit(root):
        # Iterative, so that a long chain cannot exhaust Python's recursion.
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter[0]
                    counter[0] += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for node in nodes:
        if node not in index:
            visit(node)
    return sorted(found)


def shortest_cycle(edges, component):
    """A shortest cycle through the component's first node, inside the component."""
    members = set(component)
    start = component[0]
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for successor in sorted(edges.get(node, ())):
                if successor not in members:
                    continue
                if successor == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if successor not in previous:
                    previous[successor] = node
                    following.append(successor)
        frontier = following
    return [start]


def cycle_violations(rule, kind, edges, evidence):
    violations = []
    for component in strongly_connected(edges):
        cycle = shortest_cycle(edges, component)
        lines = [f"{kind}s {', '.join(component)} depend on each other: {' -> '.join(cycle)}"]
        for a, b in zip(cycle, cycle[1:]):
            lines.append(f"    {evidence[(a, b)]} ({a} -> {b})")
        violations.append(Violation(rule, None, "\n".join(lines)))
    return violations


def check(tree):
    violations = []
    target_edges = collections.defaultdict(set)
    target_evidence = {}
    folder_edges = collections.defaultdict(set)
    folder_evidence = {}

    # Production: neither in a test or tooling folder nor built from test
    # sources alone. A target built from generated sources only (a shared
    # precompiled header's donor, a QML module's plugin) is build machinery.
    production = {}
    for name, target in tree.targets.items():
        folder = target["source_dir"]
        sources = target["sources"]
        production[name] = (not is_test_folder(folder) and not is_tooling_folder(folder)
                            and (bool(sources) or target["type"] == "INTERFACE_LIBRARY")
                            and not (sources and all(is_test_path(s) or is_tooling_path(s) for s in sources)))

    def is_testing_target(name):
        # A target of test or tooling code; one built from generated sources
        # only (a QML module's plugin) is neither.
        if name in tree.targets:
            target = tree.targets[name]
            sources = target["sources"]
            return (is_test_folder(target["source_dir"]) or is_tooling_folder(target["source_dir"])
                    or bool(sources and all(is_test_path(s) or is_tooling_path(s) for s in sources)))
        return bool(TESTING_LIBRARY.match(name))

    for name in sorted(tree.targets):
        target = tree.targets[name]
        where = f"{target['source_dir']}/CMakeLists.txt" if target["source_dir"] else "CMakeLists.txt"
        for linked in target["links"]:
            if linked in tree.targets and linked != name:
                target_edges[name].add(linked)
                target_evidence.setdefault((name, linked), f"{where}: {name} links {linked}")
            if QT_QUICK_LIBRARY.match(linked) and not any(is_under(target["source_dir"], home)
                                                          for home in QT_QUICK_HOMES):
                violations.append(Violation("qt-quick-below-screens", where, f"{name} links {linked}"))
            if production[name] and is_testing_target(linked):
                violations.append(Violation("testing-in-production", where,
                                            f"production target {name} links testing library {linked}"))

    for path in tree.files():
        owners = tree.owners(path)
        if not owners:
            continue
        folder = os.path.dirname(path)
        production_file = (not is_test_path(path) and not is_tooling_path(path)
                           and any(production.get(owner, False) for owner in owners))
        for number, delimiter, included in read_includes(os.path.join(tree.root, path)):
            where = f"{path}:{number}"
            shown = f'#include {delimiter}{included}{">" if delimiter == "<" else delimiter}'
            if QT_QUICK_HEADER.match(included) and not any(is_under(path, home) for home in QT_QUICK_HOMES):
                violations.append(Violation("qt-quick-below-screens", where,
                                            f"{shown}: Qt Quick only in {', '.join(QT_QUICK_HOMES)}"))
            if delimiter != '"':
                continue
            header = tree.resolve(path, included)
            if header is None:
                continue
            header_owners = tree.owners(header)
            if production_file and is_test_path(header):
                violations.append(Violation("testing-in-production", where,
                                            f"{shown}: test code included by production code"))
            if (production_file and is_standin_path(header) and not is_standin_path(path)
                    and not is_under(path, COMPOSITION_ROOT)):
                violations.append(Violation("testing-in-production", where,
                                            f"{shown}: stand-ins are bound only in {COMPOSITION_ROOT}"))
            header_folder = os.path.dirname(header)
            if header_folder != folder:
                folder_edges[folder or "."].add(header_folder or ".")
                folder_evidence.setdefault((folder or ".", header_folder or "."), f"{where}: {shown}")
            if not header_owners or owners & header_owners:
                continue
            for owner in sorted(owners):
                for header_owner in sorted(header_owners):
                    target_edges[owner].add(header_owner)
                    target_evidence.setdefault((owner, header_owner), f"{where}: {shown}")
            if not any(header_owners & tree.closure(owner) for owner in owners):
                violations.append(Violation(
                    "undeclared-dependency", where,
                    f"{shown}: {' or '.join(sorted(owners))} does not link {' or '.join(sorted(header_owners))}"))

    violations += cycle_violations("library-cycle", "target", target_edges, target_evidence)
    violations += cycle_violations("folder-cycle", "folder", folder_edges, folder_evidence)
    return violations


def summary(violations, warned):
    """The report, the failing violations first, then the warned ones with their count."""
    failing = [v for v in violations if v.rule not in warned]
    tolerated = [v for v in violations if v.rule in warned]
    lines = [str(v) for v in failing]
    counts = collections.Counter(v.rule for v in tolerated)
    for rule in RULES:
        if counts[rule]:
            lines.append(f"warning: {counts[rule]} {rule} violation{'s' if counts[rule] != 1 else ''}"
                         " (errors with ULVOX_STRICT_LAYERS)")
    return failing, tolerated, lines


def main(argv):
    parser = argparse.ArgumentParser(prog="check_includes.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("targets", help="the JSON file of targets the configure wrote")
    parser.add_argument("--report", help="where to write every violation")
    parser.add_argument("--warn", default="", help="comma-separated rules that only warn")
    arguments = parser.parse_args(argv)
    warned = {rule for rule in arguments.warn.split(",") if rule}
    unknown = warned - set(RULES)
    if unknown:
        parser.error(f"unknown rule {', '.join(sorted(unknown))}; the rules are {', '.join(RULES)}")
    with open(arguments.targets, encoding="utf-8") as graph:
        violations = check(Tree(json.load(graph)))
    failing, tolerated, lines = summary(violations, warned)
    if arguments.report:
        with open(arguments.report, "w", encoding="utf-8") as report:
            for violation in failing + tolerated:
                report.write(f"{violation}\n")
            report.write(f"{len(failing)} failing, {len(tolerated)} warned\n")
    if lines:
        print("\n".join(lines))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
