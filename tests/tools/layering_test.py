#!/usr/bin/env python3
"""tools/checks/layering.py on small trees: an include down the layers or beside its source
passes, one up the layers fails naming the source, the header and the header's folder."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "checks",
                    "layering.py")


def tree(files):
    root = tempfile.mkdtemp(prefix="layering-")
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    return root


def check(root):
    return subprocess.run([sys.executable, TOOL, "--root", root], capture_output=True, text=True)


class Layering(unittest.TestCase):
    def test_includes_down_and_beside_pass(self):
        root = tree({"src/plant.h": "", "study/io/json.h": "",
                     "study/model/scenario.h": '#include "plant.h"\n#include "json.h"\n',
                     "study/model/judge.cpp": '#include "scenario.h"\n#include <vector>\n',
                     "tests/x_test.cpp": '#include "scenario.h"\n'})
        r = check(root)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("layering: 0 includes against the layering", r.stdout)

    def test_an_include_up_the_layers_fails(self):
        root = tree({"src/plant.h": "", "study/model/scenario.h": "",
                     "study/io/progress.cpp": '#include "scenario.h"\n',
                     "src/plant.cpp": '  #  include "scenario.h"\n'})
        r = check(root)
        self.assertEqual(r.returncode, 1)
        self.assertIn('study/io/progress.cpp: includes "scenario.h" of study/model, above its '
                      'folder', r.stdout)
        self.assertIn('src/plant.cpp: includes "scenario.h"', r.stdout)
        self.assertIn("layering: 2 includes against the layering", r.stdout)


if __name__ == "__main__":
    unittest.main()
