"""The project's version: from the file the build installs beside the
program, or, in a source tree, from the project's CMakeLists.txt."""

import os
import re

HERE = os.path.dirname(os.path.realpath(__file__))


def version():
    installed = os.path.join(HERE, '..', 'version')
    try:
        with open(installed, encoding='utf-8') as f:
            return f.read().strip()
    except OSError:
        pass
    try:
        with open(os.path.join(HERE, '..', '..', 'CMakeLists.txt'), encoding='utf-8') as f:
            found = re.search(r'^project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)', f.read(), re.M)
    except OSError:
        found = None
    return found[1] if found else 'unknown'
