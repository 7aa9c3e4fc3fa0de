#!/usr/bin/env python3
"""Checks every include of the tree against the layering rules.

Reads the targets the configure wrote (name, type, source folder, sources,
link libraries, the QML module a library is) and every C++ and QML file of
the source tree, then reports:

  undeclared-dependency   a file includes a header of another target, or a
                          page imports a QML module Ulvoxen.*, that is not
                          among the libraries its own target links
  unused-dependency       a target links a library of the tree whose headers
                          none of its files includes and whose QML module
                          none of its pages imports
  public-dependency       a library passes on to its users a library of the
                          tree that none of its headers includes: that one
                          is PRIVATE
  test-outside-closure    a test executable links a library outside its own
                          library's closure, or a testing library of a
                          library outside it
  library-cycle           targets that depend on each other, by include,
                          import or link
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
only looked at for Qt Quick. A QML import names the library whose module
has that URI; a library is what its users can include from: its own
headers and what it passes on (PUBLIC), not what it links privately.

A library linked without any header of its own (a test main, a shared
precompiled header's code, an aggregate of other libraries) is linked for
its code, not for an include, and is not held to the unused rule; nor is an
object library, whose objects join the program whole (a driver holding the
program's main), nor a library a target links as $<LINK_ONLY:x> (for the
definitions of what a library below declares).

Usage: check_includes.py TARGETS_JSON [--report FILE] [--warn RULE,RULE...]
                         [--reported RULE,RULE...]
Rules named by --warn (pending while ULVOX_STRICT_LAYERS is off) or by
--reported (rules the tree does not keep yet) are counted and written to the
report and do not fail; every other violation fails with exit status 1.
"""

import argparse
import collections
import json
import os
import re
import sys

RULES = (
    "undeclared-dependency",
    "unused-dependency",
    "public-dependency",
    "test-outside-closure",
    "library-cycle",
    "folder-cycle",
    "qt-quick-below-screens",
    "testing-in-production",
)

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
HEADER_SUFFIXES = (".h", ".hpp")
# Folders never read: build trees, fetched and vendored code.
SKIPPED_FOLDERS = {".git", "build", "deps", "third_party", "node_modules", ".cache"}
TEST_FOLDERS = {"tests", "testing", "test_support", "road_tests"}
# Benchmarks and fuzz drivers are neither production nor tests: they may use both.
TOOLING_FOLDERS = {"bench", "fuzz"}
STANDIN_FOLDERS = {"standin", "standins"}
COMPOSITION_ROOT = "ulvoxen_app/app"
QT_QUICK_HOMES = ("ulvoxen_app/screens", COMPOSITION_ROOT, "shell")
QT_QUICK_HEADER = re.compile(r"^(QtQuick[A-Za-z0-9]*/|QQuick)")
QT_QUICK_LIBRARY = re.compile(r"^Qt6?::Quick")
TESTING_LIBRARY = re.compile(r"^(GTest::|GMock::|benchmark::)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QML_SUFFIX = ".qml"
# The project's own QML modules; Qt's (QtQuick, QtQuick.Controls) are not
# libraries of the tree.
QML_IMPORT = re.compile(r"^\s*import\s+(Ulvoxen(?:\.[A-Za-z_][A-Za-z0-9_]*)+)(?=[\s;]|$)")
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


def unwrap(entry):
    """The name in one LINK_LIBRARIES entry, with $<LINK_ONLY:x>, $<BUILD_INTERFACE:x>
    and $<$<condition>:x> unwrapped (linked whatever the condition), and whether
    it is linked only: a static library's PRIVATE dependency, which its users
    link but may not include from."""
    link_only = False
    while entry.startswith("$<") and entry.endswith(">"):
        inner = entry[2:-1]
        colon = top_level_colon(inner)
        if inner[:colon] == "LINK_ONLY":
            link_only = True
        entry = inner[colon + 1:] if colon >= 0 else ""
    return entry, link_only


def link_names(entries, passed_on_only=False):
    """The names in a LINK_LIBRARIES list; with passed_on_only, without those linked only."""
    names = []
    for entry in entries:
        name, link_only = unwrap(entry)
        if name and not (passed_on_only and link_only):
            names.append(name)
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
                "qml_uri": target.get("qml_uri", ""),
                "links": target["link_libraries"],
                "interface_links": target["interface_link_libraries"],
                # What the target needs without linking it (ULVOX_UNLINKED_DEPS):
                # a library it loads with dlopen, the tool that writes its sources.
                "unlinked": list(target.get("unlinked_dependencies", [])),
            }
        for name, target in self.targets.items():
            for unlinked in target["unlinked"]:
                if unlinked not in self.targets:
                    raise ValueError(f"{name} names {unlinked} among its unlinked dependencies (ULVOX_UNLINKED_DEPS), "
                                     "but the tree has no such library")
        for target in self.targets.values():
            # Linked only ($<LINK_ONLY:x> among its own links): for the code,
            # such as the definitions of a function a lower library declares.
            target["link_only"] = {name for name, link_only in map(unwrap, target["links"]) if link_only}
            target["links"] = link_names(target["links"])
            target["public_links"] = link_names(target["interface_links"], passed_on_only=True)
            target["interface_links"] = link_names(target["interface_links"])
            if target["type"] == "INTERFACE_LIBRARY":
                # A header-only library's own headers use what it passes on.
                target["links"] = list(target["interface_links"])
        self.listed_by = collections.defaultdict(set)
        for name, target in self.targets.items():
            for source in target["sources"]:
                self.listed_by[source].add(name)
        # The library that is each QML module: the one whose pages the tree
        # holds, not the generated plugin that registers them.
        self.modules = {}
        for name, target in sorted(self.targets.items()):
            uri = target["qml_uri"]
            if uri and (uri not in self.modules or any(s.endswith(QML_SUFFIX) for s in target["sources"])):
                self.modules[uri] = name
        self._closures = {}
        self._link_closures = {}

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
        """Every target whose headers `name` may include: its own link libraries,
        and what each of those passes on to its users (not what they link
        privately)."""
        return self._reach(name, "public_links", self._closures)

    def link_closure(self, name):
        """Every target that ends up linked into `name`: its own link
        libraries and everything each of those links, privately or not."""
        return self._reach(name, "interface_links", self._link_closures)

    def _reach(self, name, passed, cache):
        if name in cache:
            return cache[name]
        seen = set()
        pending = list(self.targets[name]["links"]) if name in self.targets else []
        while pending:
            current = pending.pop()
            if current in seen:
                continue
            seen.add(current)
            if current in self.targets:
                pending.extend(self.targets[current][passed])
        cache[name] = seen
        return seen

    def files(self):
        for folder, subfolders, names in os.walk(self.root):
            relative_folder = self.relative(folder)
            if relative_folder is None:
                subfolders[:] = []
                continue
            subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not s.startswith("."))
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES + (QML_SUFFIX,)):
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


def read_qml_imports(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, start=1):
            match = QML_IMPORT.match(line)
            if match:
                yield number, match.group(1)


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


def subject_folder(folder):
    """The folder of the library a test or testing folder is for: the part
    before its first test component (a/b/testing/kill is a/b's)."""
    parts = components(folder)
    for index, part in enumerate(parts):
        if part in TEST_FOLDERS:
            return "/".join(parts[:index])
    return folder


def test_closure_violations(tree, production, is_testing_target, has_files):
    """A test executable links its library, what that library links, and the
    testing libraries of those libraries, nothing else: a test that links
    more tests its library on top of libraries above it."""
    folder_libraries = collections.defaultdict(set)
    for name, target in tree.targets.items():
        if production[name] and target["type"] in LIBRARY_TYPES and name in has_files:
            folder_libraries[target["source_dir"]].add(name)

    def subjects(folder):
        return folder_libraries.get(subject_folder(folder), set())

    violations = []
    for name in sorted(tree.targets):
        target = tree.targets[name]
        sources = target["sources"]
        if (target["type"] not in EXECUTABLE_TYPES or not sources
                or not all(is_test_path(source) for source in sources)):
            continue
        # The library the executable tests: the production library of the
        # folder its tests stand in. The multi-device beds and the test
        # support's own tests stand above every library.
        tested = subjects(target["source_dir"]) | set().union(
            *(subjects(os.path.dirname(source)) for source in sources))
        if not tested:
            continue
        allowed = set(tested)
        for library in tested:
            allowed |= tree.link_closure(library)
        # A library loaded at run time or a generator of sources belongs to
        # the closure of what needs it, though nothing links it.
        for library in sorted(allowed):
            for unlinked in tree.targets[library]["unlinked"] if library in tree.targets else ():
                if unlinked in tree.targets:
                    allowed |= {unlinked} | tree.link_closure(unlinked)

        def outside(linked):
            # Stand-ins are the tests' as well as the composition root's.
            if (linked not in tree.targets or linked not in has_files
                    or is_standin_path(tree.targets[linked]["source_dir"] + "/")):
                return False
            if is_testing_target(linked):
                # The project-wide test support (no library of its own) is
                # every test's; what it links is looked at on its own.
                below = subjects(tree.targets[linked]["source_dir"])
                return bool(below) and not below & allowed
            return production[linked] and linked not in allowed

        where = f"{target['source_dir']}/CMakeLists.txt" if target["source_dir"] else "CMakeLists.txt"
        for linked in sorted(set(target["links"])):
            brought = sorted(other for other in {linked} | tree.link_closure(linked) if outside(other))
            if brought:
                violations.append(Violation(
                    "test-outside-closure", where,
                    f"{name} tests {' and '.join(sorted(tested))} but links {linked}, which brings "
                    f"{len(brought)} librar{'ies' if len(brought) != 1 else 'y'} outside its closure: "
                    f"{', '.join(brought)}"))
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

    # What each target's files use of other targets (headers included, QML
    # modules imported), and what its headers alone use.
    used = collections.defaultdict(set)
    used_by_headers = collections.defaultdict(set)
    has_files = set()

    def use(owners, used_owners, path, where, shown, folder, used_folder):
        if used_folder != folder:
            folder_edges[folder or "."].add(used_folder or ".")
            folder_evidence.setdefault((folder or ".", used_folder or "."), f"{where}: {shown}")
        if not used_owners or owners & used_owners:
            return
        for owner in sorted(owners):
            used[owner] |= used_owners
            if path.endswith(HEADER_SUFFIXES):
                used_by_headers[owner] |= used_owners
            for used_owner in sorted(used_owners):
                target_edges[owner].add(used_owner)
                target_evidence.setdefault((owner, used_owner), f"{where}: {shown}")
        if not any(used_owners & tree.closure(owner) for owner in owners):
            violations.append(Violation(
                "undeclared-dependency", where,
                f"{shown}: {' or '.join(sorted(owners))} does not link {' or '.join(sorted(used_owners))}"))

    for path in tree.files():
        owners = tree.owners(path)
        if not owners:
            continue
        has_files.update(owners)
        folder = os.path.dirname(path)
        if path.endswith(QML_SUFFIX):
            for number, uri in read_qml_imports(os.path.join(tree.root, path)):
                where = f"{path}:{number}"
                shown = f"import {uri}"
                module = tree.modules.get(uri)
                if module is None:
                    violations.append(Violation("undeclared-dependency", where,
                                                f"{shown}: no library of the tree is the QML module {uri}"))
                    continue
                use(owners, {module}, path, where, shown, folder, tree.targets[module]["source_dir"])
            continue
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
            if production_file and is_test_path(header):
                violations.append(Violation("testing-in-production", where,
                                            f"{shown}: test code included by production code"))
            if (production_file and is_standin_path(header) and not is_standin_path(path)
                    and not is_under(path, COMPOSITION_ROOT)):
                violations.append(Violation("testing-in-production", where,
                                            f"{shown}: stand-ins are bound only in {COMPOSITION_ROOT}"))
            use(owners, tree.owners(header), path, where, shown, folder, os.path.dirname(header))

    # A library linked for an include or an import: one that has headers of
    # its own (or is a QML module) and is used by none of the files.
    for name in sorted(has_files):
        target = tree.targets[name]
        where = f"{target['source_dir']}/CMakeLists.txt" if target["source_dir"] else "CMakeLists.txt"
        links = sorted(set(target["links"]) - {name})

        def carries(linked, uses):
            # The link gives the target what it uses: the library's own
            # headers or module, or those of one it passes on that no other
            # link of the target gives.
            if linked in uses:
                return True
            others = set().union(*({other} | tree.closure(other) for other in links if other != linked))
            return bool(uses & tree.closure(linked) - others)

        for linked in links:
            if linked not in tree.targets or carries(linked, used[name]):
                continue
            if not tree.targets[linked]["qml_uri"] and not any(
                    source.endswith(HEADER_SUFFIXES) for source in tree.targets[linked]["sources"]):
                continue
            if tree.targets[linked]["type"] == "OBJECT_LIBRARY" or linked in target["link_only"]:
                continue
            violations.append(Violation("unused-dependency", where,
                                        f"{name} links {linked}, but none of its files includes or imports "
                                        "anything it gives"))
        if target["type"] not in LIBRARY_TYPES - {"INTERFACE_LIBRARY"}:
            continue
        for linked in sorted(set(target["public_links"])):
            if (linked == name or linked not in tree.targets or carries(linked, used_by_headers[name])
                    or not carries(linked, used[name])):
                continue
            violations.append(Violation("public-dependency", where,
                                        f"{name} passes {linked} on to its users, but none of its headers "
                                        "includes it: link it PRIVATE"))

    violations += test_closure_violations(tree, production, is_testing_target, has_files)
    violations += cycle_violations("library-cycle", "target", target_edges, target_evidence)
    violations += cycle_violations("folder-cycle", "folder", folder_edges, folder_evidence)
    return violations


def summary(violations, warned, reported=frozenset()):
    """The report, the failing violations first, then the warned and the
    reported ones with their count."""
    tolerated_rules = set(warned) | set(reported)
    failing = [v for v in violations if v.rule not in tolerated_rules]
    tolerated = [v for v in violations if v.rule in tolerated_rules]
    lines = [str(v) for v in failing]
    counts = collections.Counter(v.rule for v in tolerated)
    for rule in RULES:
        if counts[rule]:
            why = "errors with ULVOX_STRICT_LAYERS" if rule in warned else "reported until the tree holds none"
            lines.append(f"warning: {counts[rule]} {rule} violation{'s' if counts[rule] != 1 else ''} ({why})")
    return failing, tolerated, lines


def rule_list(parser, text):
    rules = {rule for rule in text.split(",") if rule}
    unknown = rules - set(RULES)
    if unknown:
        parser.error(f"unknown rule {', '.join(sorted(unknown))}; the rules are {', '.join(RULES)}")
    return rules


def main(argv):
    parser = argparse.ArgumentParser(prog="check_includes.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("targets", help="the JSON file of targets the configure wrote")
    parser.add_argument("--report", help="where to write every violation")
    parser.add_argument("--warn", default="", help="comma-separated rules that only warn")
    parser.add_argument("--reported", default="",
                        help="comma-separated rules the tree does not keep yet: counted and written to the "
                             "report, not failing")
    arguments = parser.parse_args(argv)
    warned = rule_list(parser, arguments.warn)
    reported = rule_list(parser, arguments.reported) - warned
    with open(arguments.targets, encoding="utf-8") as graph:
        try:
            violations = check(Tree(json.load(graph)))
        except ValueError as error:
            print(f"check_includes.py: {error}", file=sys.stderr)
            return 2
    failing, tolerated, lines = summary(violations, warned, reported)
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
