"""The include check on small trees: each rule firing, and not firing where
the layering allows the include."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import check_includes  # noqa: E402


def target(name, folder, sources=(), links=(), interface=(), kind="STATIC_LIBRARY", uri="", unlinked=()):
    return {"name": name, "type": kind, "folder": folder, "sources": list(sources), "links": list(links),
            "interface": list(interface), "uri": uri, "unlinked": list(unlinked)}


# Two layers and what tests them: `low` below `high`, a testing library, and
# the test executable of `high`.
BASE_FILES = {
    "low/low.h": "#pragma once\n",
    "low/low.cpp": '#include "low/low.h"\n',
    "high/high.h": '#pragma once\n#include "low/low.h"\n',
    "high/high.cpp": '#include "high/high.h"\n',
    "high/testing/fake_high.h": '#pragma once\n#include "high/high.h"\n',
    "high/testing/fake_high.cpp": '#include "high/testing/fake_high.h"\n',
    "high/tests/high_test.cpp": '#include "high/testing/fake_high.h"\n#include <gtest/gtest.h>\n',
}
BASE_TARGETS = [
    target("low", "low", ["low.h", "low.cpp"]),
    target("high", "high", ["high.h", "high.cpp"], links=["low"], interface=["low"]),
    target("high_testing", "high/testing", ["fake_high.h", "fake_high.cpp"], links=["high", "GTest::gtest"],
           interface=["high", "GTest::gtest"]),
    target("high_tests", "high", ["tests/high_test.cpp"], links=["high_testing", "GTest::gtest_main"],
           kind="EXECUTABLE"),
]

# name, files added to (or replacing those of) the base tree, targets added
# or replacing the base targets of the same name, the report expected.
CASES = [
    ("the layered tree keeps every rule", {}, [], []),
    ("a header of a library not linked",
     {"low/low.cpp": '#include "low/low.h"\n#include "high/high.h"\n'}, [],
     ['low/low.cpp:2: [undeclared-dependency] #include "high/high.h": low does not link high',
      "[library-cycle] targets high, low depend on each other: high -> low -> high\n"
      "    high/CMakeLists.txt: high links low (high -> low)\n"
      '    low/low.cpp:2: #include "high/high.h" (low -> high)',
      "[folder-cycle] folders high, low depend on each other: high -> low -> high\n"
      '    high/high.h:2: #include "low/low.h" (high -> low)\n'
      '    low/low.cpp:2: #include "high/high.h" (low -> high)']),
    ("a header reached through what a linked library passes on",
     {"top/top.cpp": '#include "low/low.h"\n'}, [target("top", "top", ["top.cpp"], links=["high"])], []),
    ("a header of a library linked behind a generator expression",
     {"top/top.cpp": '#include "low/low.h"\n'},
     [target("top", "top", ["top.cpp"], links=["::@(0x1)", "$<LINK_ONLY:$<$<CONFIG:Debug>:low>>", "::@"])], []),
    ("a header of a library its linked library keeps to itself",
     {"top/top.cpp": '#include "low/low.h"\n'},
     [target("high", "high", ["high.h", "high.cpp"], links=["low"]),
      target("top", "top", ["top.cpp"], links=["high"])],
     ['top/top.cpp:1: [undeclared-dependency] #include "low/low.h": top does not link low']),
    ("a header-only library's headers use what it passes on, and its users reach it",
     {"low/api/api.h": '#pragma once\n#include "low/low.h"\n', "high/high.cpp": '#include "high/high.h"\n#include "low/api/api.h"\n'},
     [target("low_api", "low/api", ["api.h"], interface=["low"], kind="INTERFACE_LIBRARY"),
      target("high", "high", ["high.h", "high.cpp"], links=["low", "low_api"], interface=["low"])], []),
    ("a header-only library's header using what it does not pass on",
     {"low/api/api.h": '#pragma once\n#include "low/low.h"\n'},
     [target("low_api", "low/api", ["api.h"], kind="INTERFACE_LIBRARY")],
     ['low/api/api.h:2: [undeclared-dependency] #include "low/low.h": low_api does not link low']),
    ("a header of a nested library, owned by the most specific folder",
     {"low/inner/inner.h": "#pragma once\n", "high/high.cpp": '#include "high/high.h"\n#include "low/inner/inner.h"\n'},
     [target("low_inner", "low/inner")],
     ['high/high.cpp:2: [undeclared-dependency] #include "low/inner/inner.h": high does not link low_inner']),
    ("a source borrowed by an executable belongs to its library",
     {"fuzz/low_fuzz.cpp": "int main() { return 0; }\n"},
     [target("low_fuzz", "fuzz", ["low_fuzz.cpp", "../low/low.cpp"], kind="EXECUTABLE")], []),
    ("an include beside the including file, generated and system headers",
     {"low/detail.h": "#pragma once\n",
      "low/low.cpp": '#include "low/low.h"\n#include "detail.h"\n#include "generated/texts.h"\n#include <vector>\n'},
     [], []),
    ("libraries that link each other",
     {}, [target("low", "low", ["low.h", "low.cpp"], links=["high"])],
     ["[library-cycle] targets high, low depend on each other: high -> low -> high\n"
      "    high/CMakeLists.txt: high links low (high -> low)\n"
      "    low/CMakeLists.txt: low links high (low -> high)",
      "low/CMakeLists.txt: [unused-dependency] low links high, but none of its files includes or imports "
      "anything it gives"]),
    ("folders of one library that include each other",
     {"low/a/a.h": '#pragma once\n#include "low/b/b.h"\n', "low/b/b.h": "#pragma once\n",
      "low/b/b.cpp": '#include "low/b/b.h"\n#include "low/a/a.h"\n'}, [],
     ["[folder-cycle] folders low/a, low/b depend on each other: low/a -> low/b -> low/a\n"
      '    low/a/a.h:2: #include "low/b/b.h" (low/a -> low/b)\n'
      '    low/b/b.cpp:2: #include "low/a/a.h" (low/b -> low/a)']),
    ("Qt Quick below the screens",
     {"low/low.cpp": '#include "low/low.h"\n#include <QQuickItem>\n# include <QtQuickControls2/QQuickStyle>\n',
      "high/tests/high_test.cpp": '#include <QtQuick/QQuickWindow>\n'},
     [target("low", "low", ["low.h", "low.cpp"], links=["Qt6::Quick", "Qt6::Qml"])],
     ["low/CMakeLists.txt: [qt-quick-below-screens] low links Qt6::Quick",
      "low/low.cpp:2: [qt-quick-below-screens] #include <QQuickItem>: Qt Quick only in ulvoxen_app/screens, "
      "ulvoxen_app/app, shell",
      "low/low.cpp:3: [qt-quick-below-screens] #include <QtQuickControls2/QQuickStyle>: Qt Quick only in "
      "ulvoxen_app/screens, ulvoxen_app/app, shell",
      "high/tests/high_test.cpp:1: [qt-quick-below-screens] #include <QtQuick/QQuickWindow>: Qt Quick only in "
      "ulvoxen_app/screens, ulvoxen_app/app, shell",
      "high/CMakeLists.txt: [unused-dependency] high_tests links high_testing, but none of its files includes "
      "or imports anything it gives"]),
    ("Qt Quick in the screens, the composition root and the shell",
     {"ulvoxen_app/screens/kit/item.cpp": "#include <QQuickItem>\n",
      "ulvoxen_app/app/root.cpp": "#include <QtQuick/QQuickWindow>\n",
      "shell/window/window.cpp": "#include <QQuickView>\n"},
     [target("kit", "ulvoxen_app/screens/kit", ["item.cpp"], links=["Qt6::Quick"]),
      target("app", "ulvoxen_app/app", ["root.cpp"], links=["Qt6::Quick"]),
      target("window", "shell/window", ["window.cpp"], links=["Qt6::Quick"])], []),
    ("test code and stand-ins in production",
     {"low/tests/low_helper.h": "#pragma once\n",
      "ulvoxen_app/standins/thing.h": "#pragma once\n",
      "high/high.cpp": '#include "high/high.h"\n#include "low/tests/low_helper.h"\n'
                       '#include "high/testing/fake_high.h"\n#include "ulvoxen_app/standins/thing.h"\n'},
     [target("high", "high", ["high.h", "high.cpp"], links=["low", "high_testing", "GTest::gmock"],
             interface=["low"]),
      target("standins", "ulvoxen_app/standins", ["thing.h"])],
     ["high/CMakeLists.txt: [testing-in-production] production target high links testing library high_testing",
      "high/CMakeLists.txt: [testing-in-production] production target high links testing library GTest::gmock",
      "high/high.cpp:2: [testing-in-production] #include \"low/tests/low_helper.h\": test code included by "
      "production code",
      "high/high.cpp:3: [testing-in-production] #include \"high/testing/fake_high.h\": test code included by "
      "production code",
      "high/high.cpp:4: [testing-in-production] #include \"ulvoxen_app/standins/thing.h\": stand-ins are bound "
      "only in ulvoxen_app/app",
      "high/high.cpp:4: [undeclared-dependency] #include \"ulvoxen_app/standins/thing.h\": high does not link "
      "standins",
      "[library-cycle] targets high, high_testing depend on each other: high -> high_testing -> high\n"
      "    high/CMakeLists.txt: high links high_testing (high -> high_testing)\n"
      "    high/testing/CMakeLists.txt: high_testing links high (high_testing -> high)",
      "[folder-cycle] folders high, high/testing depend on each other: high -> high/testing -> high\n"
      '    high/high.cpp:3: #include "high/testing/fake_high.h" (high -> high/testing)\n'
      '    high/testing/fake_high.h:2: #include "high/high.h" (high/testing -> high)'],
     ),
    ("pages importing their own module, a linked one and one passed on",
     {"ui/kit/Button.qml": "import QtQuick\n", "ui/people/List.qml": "import Ulvoxen.People\nimport Ulvoxen.Kit 1.0\n",
      "ui/home/Home.qml": "import QtQuick.Controls\nimport Ulvoxen.Kit as K\nimport Ulvoxen.People\n"},
     [target("kit", "ui/kit", ["Button.qml"], uri="Ulvoxen.Kit"),
      target("people", "ui/people", ["List.qml"], links=["kit"], interface=["$<LINK_ONLY:kit>"],
             uri="Ulvoxen.People"),
      target("home", "ui/home", ["Home.qml"], links=["people", "kit"],
             interface=["$<LINK_ONLY:people>", "$<LINK_ONLY:kit>"], uri="Ulvoxen.Home")], []),
    ("pages importing each other's modules, and a module no library is",
     {"ui/groups/Cards.qml": "import Ulvoxen.Groups\n", "ui/groups/Page.qml": "import Ulvoxen.People\n",
      "ui/people/List.qml": "import Ulvoxen.Groups\n  import Ulvoxen.Missing\nimport Ulvoxen.GroupsExtra\n"},
     [target("people", "ui/people", ["List.qml"], uri="Ulvoxen.People"),
      target("groups", "ui/groups", ["Cards.qml", "Page.qml"], links=["people"],
             interface=["$<LINK_ONLY:people>"], uri="Ulvoxen.Groups")],
     ["ui/people/List.qml:1: [undeclared-dependency] import Ulvoxen.Groups: people does not link groups",
      "ui/people/List.qml:2: [undeclared-dependency] import Ulvoxen.Missing: no library of the tree is the QML "
      "module Ulvoxen.Missing",
      "ui/people/List.qml:3: [undeclared-dependency] import Ulvoxen.GroupsExtra: no library of the tree is the QML "
      "module Ulvoxen.GroupsExtra",
      "[library-cycle] targets groups, people depend on each other: groups -> people -> groups\n"
      "    ui/groups/CMakeLists.txt: groups links people (groups -> people)\n"
      "    ui/people/List.qml:1: import Ulvoxen.Groups (people -> groups)",
      "[folder-cycle] folders ui/groups, ui/people depend on each other: ui/groups -> ui/people -> ui/groups\n"
      "    ui/groups/Page.qml:1: import Ulvoxen.People (ui/groups -> ui/people)\n"
      "    ui/people/List.qml:1: import Ulvoxen.Groups (ui/people -> ui/groups)"]),
    ("a header of a library that a linked library links privately",
     {"top/top.cpp": '#include "high/high.h"\n#include "low/low.h"\n'},
     [target("high", "high", ["high.h", "high.cpp"], links=["low"], interface=["$<LINK_ONLY:low>"]),
      target("top", "top", ["top.cpp"], links=["high"])],
     ['top/top.cpp:2: [undeclared-dependency] #include "low/low.h": top does not link low']),
    ("links that give nothing, ones linked for their code and an aggregate",
     {"low/extra/extra.h": "#pragma once\n", "main/main.cpp": "int main() { return 0; }\n",
      "driver/driver.h": "#pragma once\n", "driver/driver.cpp": '#include "driver/driver.h"\nint main() { return 0; }\n',
      "binding/binding.h": "#pragma once\n", "binding/binding.cpp": '#include "binding/binding.h"\n',
      "middle/middle.cpp": "int middle = 0;\n",
      "top/top.cpp": '#include "high/high.h"\n#include "low/low.h"\n'},
     [target("low_extra", "low/extra", ["extra.h"]),
      target("main", "main", ["main.cpp"]),
      target("driver", "driver", ["driver.h", "driver.cpp"], kind="OBJECT_LIBRARY"),
      target("everything", "", kind="INTERFACE_LIBRARY", interface=["high"]),
      target("binding", "binding", ["binding.h", "binding.cpp"]),
      target("top", "top", ["top.cpp"],
             links=["everything", "low", "low_extra", "main", "driver", "$<LINK_ONLY:binding>", "Qt6::Core"]),
      target("middle", "middle", ["middle.cpp"], links=["high", "low"])],
     ["top/CMakeLists.txt: [unused-dependency] top links low_extra, but none of its files includes or imports "
      "anything it gives",
      "middle/CMakeLists.txt: [unused-dependency] middle links high, but none of its files includes or imports "
      "anything it gives",
      "middle/CMakeLists.txt: [unused-dependency] middle links low, but none of its files includes or imports "
      "anything it gives"]),
    ("a library passed on that only its sources include",
     {"high/high.h": "#pragma once\n", "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n',
      "high/testing/fake_high.h": '#pragma once\n#include "high/high.h"\n#include "low/low.h"\n'},
     [],
     ["high/CMakeLists.txt: [public-dependency] high passes low on to its users, but none of its headers "
      "includes it: link it PRIVATE"]),
    ("a test executable linking a library above its own, or its testing library",
     {"top/top.h": '#pragma once\n#include "high/high.h"\n', "top/testing/fake_top.h": '#include "top/top.h"\n',
      "low/tests/low_test.cpp": '#include "low/low.h"\n#include "top/testing/fake_top.h"\n#include "top/top.h"\n',
      "high/tests/high_test.cpp": '#include "high/testing/fake_high.h"\n#include "low/testing/fake_low.h"\n',
      "low/testing/fake_low.h": '#pragma once\n#include "low/low.h"\n'},
     [target("top", "top", ["top.h"], links=["high"], interface=["high"]),
      target("top_testing", "top/testing", ["fake_top.h"], links=["top"], interface=["top"]),
      target("low_testing", "low/testing", ["fake_low.h"], links=["low"], interface=["low"],
             kind="INTERFACE_LIBRARY"),
      target("low_tests", "low", ["tests/low_test.cpp"], links=["low", "top_testing", "top"], kind="EXECUTABLE"),
      target("high_tests", "high", ["tests/high_test.cpp"], links=["high_testing", "low_testing"],
             kind="EXECUTABLE")],
     ["low/CMakeLists.txt: [test-outside-closure] low_tests tests low but links top, which brings 2 libraries "
      "outside its closure: high, top",
      "low/CMakeLists.txt: [test-outside-closure] low_tests tests low but links top_testing, which brings 3 "
      "libraries outside its closure: high, top, top_testing"]),
    # A codec loaded with dlopen: the library that loads it, and what links
    # that library, may be tested with clips the codec's testing library
    # makes; a library beside them may not.
    ("a library loaded at run time is in the closure of what loads it and of what links that",
     {"codec/api.h": "#pragma once\n", "codec/testing/tones.h": '#pragma once\n#include "codec/api.h"\n',
      "high/tests/high_test.cpp": '#include "high/testing/fake_high.h"\n#include "codec/testing/tones.h"\n',
      "top/top.cpp": '#include "high/high.h"\n',
      "top/tests/top_test.cpp": '#include "top/top.h"\n#include "codec/testing/tones.h"\n',
      "top/top.h": '#pragma once\n#include "high/high.h"\n',
      "side/side.h": '#pragma once\n#include "low/low.h"\n',
      "side/tests/side_test.cpp": '#include "side/side.h"\n#include "codec/testing/tones.h"\n'},
     [target("codec_api", "codec", ["api.h"], kind="INTERFACE_LIBRARY", interface=["m"]),
      target("codec_testing", "codec/testing", ["tones.h"], interface=["codec_api"], kind="INTERFACE_LIBRARY"),
      target("high", "high", ["high.h", "high.cpp"], links=["low"], interface=["low"], unlinked=["codec_api"]),
      target("high_tests", "high", ["tests/high_test.cpp"], links=["high_testing", "codec_testing"],
             kind="EXECUTABLE"),
      target("top", "top", ["top.h", "top.cpp"], links=["high"], interface=["high"]),
      target("top_tests", "top", ["tests/top_test.cpp"], links=["top", "codec_testing"], kind="EXECUTABLE"),
      target("side", "side", ["side.h"], interface=["low"], kind="INTERFACE_LIBRARY"),
      target("side_tests", "side", ["tests/side_test.cpp"], links=["side", "codec_testing"], kind="EXECUTABLE")],
     ["side/CMakeLists.txt: [test-outside-closure] side_tests tests side but links codec_testing, which brings 2 "
      "libraries outside its closure: codec_api, codec_testing"]),
    ("stand-ins bound by the composition root, test code in tests and benchmarks",
     {"ulvoxen_app/standins/thing.h": "#pragma once\n",
      "ulvoxen_app/app/graph.cpp": '#include "ulvoxen_app/standins/thing.h"\n',
      "high/tests/high_test.cpp": '#include "high/testing/fake_high.h"\n#include "ulvoxen_app/standins/thing.h"\n',
      "bench/high_bench.cpp": '#include "high/testing/fake_high.h"\n'},
     [target("standins", "ulvoxen_app/standins", ["thing.h"]),
      target("app", "ulvoxen_app/app", ["graph.cpp"], links=["standins"]),
      target("high_tests", "high", ["tests/high_test.cpp"], links=["high_testing", "standins"], kind="EXECUTABLE"),
      target("high_bench", "bench", ["high_bench.cpp"], links=["high_testing", "benchmark::benchmark"],
             kind="EXECUTABLE")], []),
]


def write_tree(root, files, targets):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as out:
            out.write(text)
    graph = {"source_root": root, "targets": []}
    for spec in targets:
        folder = os.path.join(root, spec["folder"])
        os.makedirs(folder, exist_ok=True)
        graph["targets"].append({"name": spec["name"], "type": spec["type"], "source_dir": folder,
                                 "sources": spec["sources"], "link_libraries": spec["links"],
                                 "interface_link_libraries": spec["interface"], "qml_uri": spec["uri"],
                                 "unlinked_dependencies": spec["unlinked"]})
    return graph


def case_tree(root, files, targets):
    merged_files = dict(BASE_FILES, **files)
    replaced = {spec["name"] for spec in targets}
    merged_targets = [spec for spec in BASE_TARGETS if spec["name"] not in replaced] + list(targets)
    return write_tree(root, merged_files, merged_targets)


class CheckIncludesTest(unittest.TestCase):
    def test_rules(self):
        for name, files, targets, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                graph = case_tree(root, files, targets)
                reported = [str(v) for v in check_includes.check(check_includes.Tree(graph))]
                self.assertEqual(sorted(reported), sorted(expected))

    def test_the_warned_rules_count_and_the_others_fail(self):
        files = {"low/low.cpp": '#include "low/low.h"\n#include "high/high.h"\n#include <QQuickItem>\n'}
        rows = [
            # warned rules, exit status, what is printed
            ("", 1, ['low/low.cpp:2: [undeclared-dependency] #include "high/high.h": low does not link high',
                     "low/low.cpp:3: [qt-quick-below-screens] #include <QQuickItem>: Qt Quick only in "
                     "ulvoxen_app/screens, ulvoxen_app/app, shell",
                     "[library-cycle] targets high, low depend on each other: high -> low -> high",
                     "    high/CMakeLists.txt: high links low (high -> low)",
                     '    low/low.cpp:2: #include "high/high.h" (low -> high)',
                     "[folder-cycle] folders high, low depend on each other: high -> low -> high",
                     '    high/high.h:2: #include "low/low.h" (high -> low)',
                     '    low/low.cpp:2: #include "high/high.h" (low -> high)']),
            ("undeclared-dependency,library-cycle,folder-cycle", 1,
             ["low/low.cpp:3: [qt-quick-below-screens] #include <QQuickItem>: Qt Quick only in "
              "ulvoxen_app/screens, ulvoxen_app/app, shell",
              "warning: 1 undeclared-dependency violation (errors with ULVOX_STRICT_LAYERS)",
              "warning: 1 library-cycle violation (errors with ULVOX_STRICT_LAYERS)",
              "warning: 1 folder-cycle violation (errors with ULVOX_STRICT_LAYERS)"]),
            ("undeclared-dependency,library-cycle,folder-cycle,qt-quick-below-screens", 0,
             ["warning: 1 undeclared-dependency violation (errors with ULVOX_STRICT_LAYERS)",
              "warning: 1 library-cycle violation (errors with ULVOX_STRICT_LAYERS)",
              "warning: 1 folder-cycle violation (errors with ULVOX_STRICT_LAYERS)",
              "warning: 1 qt-quick-below-screens violation (errors with ULVOX_STRICT_LAYERS)"]),
        ]
        for warned, status, printed in rows:
            with self.subTest(warned=warned), tempfile.TemporaryDirectory() as root:
                graph_path = os.path.join(root, "targets.json")
                report_path = os.path.join(root, "report.txt")
                with open(graph_path, "w", encoding="utf-8") as out:
                    json.dump(case_tree(os.path.join(root, "src"), files, []), out)
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    result = check_includes.main([graph_path, "--report", report_path, "--warn", warned])
                self.assertEqual(result, status)
                self.assertEqual(output.getvalue().splitlines(), printed)
                with open(report_path, encoding="utf-8") as report:
                    lines = report.read().splitlines()
                # Every violation is in the report, warned or not.
                self.assertEqual(len([line for line in lines if not line.startswith("    ")]), 4 + 1)
                failing = 4 - len([rule for rule in warned.split(",") if rule])
                self.assertEqual(lines[-1], f"{failing} failing, {4 - failing} warned")

    def test_an_unlinked_dependency_that_names_no_library_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            graph_path = os.path.join(root, "targets.json")
            with open(graph_path, "w", encoding="utf-8") as out:
                json.dump(case_tree(os.path.join(root, "src"), {},
                                    [target("high", "high", ["high.h", "high.cpp"], links=["low"],
                                            interface=["low"], unlinked=["codec"])]), out)
            error = io.StringIO()
            with contextlib.redirect_stderr(error):
                self.assertEqual(check_includes.main([graph_path]), 2)
            self.assertEqual(error.getvalue().splitlines(),
                             ["check_includes.py: high names codec among its unlinked dependencies "
                              "(ULVOX_UNLINKED_DEPS), but the tree has no such library"])

    def test_an_unknown_rule_is_refused(self):
        error = io.StringIO()
        with contextlib.redirect_stderr(error), self.assertRaises(SystemExit) as exit:
            check_includes.main(["targets.json", "--warn", "undeclared-dependency,cycles"])
        self.assertEqual(exit.exception.code, 2)
        self.assertEqual(error.getvalue().splitlines()[-1],
                         "check_includes.py: error: unknown rule cycles; the rules are undeclared-dependency, "
                         "unused-dependency, public-dependency, test-outside-closure, library-cycle, folder-cycle, "
                         "qt-quick-below-screens, testing-in-production")


if __name__ == "__main__":
    unittest.main()
