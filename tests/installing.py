"""The installed Wireshark as pkg-config reports it, and what cmake --install
puts under a prefix for tovik-load."""

import os
import subprocess

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pkg_config(variable):
    done = subprocess.run(['pkg-config', variable, 'wireshark'], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def release():
    return '.'.join(pkg_config('--modversion').split('.')[:2])


def loader_files(prefix):
    """What cmake --install puts under a prefix for tovik-load: its folder, with
    tovik-run, and the two on the PATH."""
    folder = os.path.join(prefix, 'share', 'tovik-load')
    found = [os.path.join(prefix, 'bin', name) for name in ('tovik-load', 'tovik-run')]
    found += [os.path.join(folder, name) for name in ('tovik-load', 'tovik-run', 'version', 'sql/schema.sql',
                                                      'sql/derived.sql')]
    for part, suffix in (('tovikload', '.py'), ('sql/queries', '.sql')):
        found += [os.path.join(folder, part, name) for name in os.listdir(os.path.join(PROJECT, 'loader', part))
                  if name.endswith(suffix)]
    return found
