"""The host's own dissector checks on the plugin's sources: Wireshark's
tools/checkAPIs.pl, checkhf.pl and checkfiltername.pl, from the installed
release's source package as ci/host-suite fetches and caches it. Every
finding checkAPIs.pl and checkhf.pl still report is one that
docs/development.md explains, and every explanation there is of a finding
they still report; checkfiltername.pl reports nothing. checkhf.pl and checkfiltername.pl exit 0 whatever they find,
so their output is what counts. Skipped when the source package cannot be
had (not cached, and no root or no archive to fetch it from)."""

import glob
import importlib.machinery
import os
import re
import shutil
import subprocess
import tempfile
import types
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(PROJECT, 'plugins', 'tovik')
TOOL = os.path.join(PROJECT, 'ci', 'host-suite')
PAGE = os.path.join(PROJECT, 'docs', 'development.md')
CACHE = os.environ.get('TOVIK_HOST_SUITE_CACHE', '/var/cache/tovik-host-suite')


def host_tools():
    """The source package's tools/ folder, or the reason there is none."""
    if shutil.which('perl') is None:
        return None, 'no perl'
    # The tool has no .py suffix, so it is read by a loader named for its path.
    module = types.ModuleType('host_suite')
    module.__file__ = TOOL
    importlib.machinery.SourceFileLoader('host_suite', TOOL).exec_module(module)
    package, version, _ = module.installed_source()
    cached = os.path.join(CACHE, f'{package}_{version}')
    if not os.path.exists(os.path.join(cached, '.complete')) and os.geteuid() != 0:
        return None, f'the source of {package} {version} is not in {CACHE}, and fetching it needs root'
    try:
        tree, _, _, _ = module.source_tree(CACHE)
    except module.Failure as failure:
        return None, f'no source package: {failure}'
    return os.path.join(tree, 'tools'), None


def plugin_files():
    return sorted(os.path.basename(path) for pattern in ('*.cpp', '*.h')
                  for path in glob.glob(os.path.join(SOURCES, pattern)))


def explained_findings(pattern):
    """The findings of one check that the page's section on the host's checks
    explains, as the check words them."""
    with open(PAGE) as f:
        page = f.read()
    section = page.split("## The host's own checks", 1)[1].split('\n## ', 1)[0]
    return {finding for finding in re.findall(r'^- `([^`]+)`:', section, re.M) if re.match(pattern, finding)}


class HostChecks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tools, reason = host_tools()
        if cls.tools is None:
            raise unittest.SkipTest(reason)
        cls.scratch = tempfile.mkdtemp(prefix='tovik-host-checks-')
        # checkhf.pl and checkfiltername.pl read a dissector as one file, as
        # the host's own are: the plugin's sources together, named as one.
        # checkhf.pl looks for unused fields among static ones only, which
        # the fields would be in one file, with no declarations for the others.
        cls.whole = os.path.join(cls.scratch, 'packet-tovik.c')
        text = ''
        for name in plugin_files():
            with open(os.path.join(SOURCES, name)) as f:
                text += f.read()
        text = re.sub(r'^(int (?:hf|ett)_\w+ = -1;|expert_field ei_\w+ = EI_INIT;)', r'static \1', text, flags=re.M)
        text = re.sub(r'^extern (?:int (?:hf|ett)_|expert_field ei_)\w+;\n', '', text, flags=re.M)
        with open(cls.whole, 'w') as out:
            out.write(text)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_check(self, script, *files, cwd=SOURCES):
        done = subprocess.run(['perl', os.path.join(self.tools, script), *files], cwd=cwd,
                              capture_output=True, text=True, timeout=120)
        return [line for line in (done.stdout + done.stderr).splitlines() if line.strip()]

    def assert_explained(self, findings, pattern):
        explained = explained_findings(pattern)
        self.assertEqual(set(findings) - explained, set(), 'findings that docs/development.md does not explain')
        self.assertEqual(explained - set(findings), set(), 'explanations in docs/development.md of findings gone')

    def test_checkapis_finds_only_what_the_page_explains(self):
        self.assert_explained(self.run_check('checkAPIs.pl', *plugin_files()), r'(Error|Warning): ')

    def test_checkhf_finds_only_what_the_page_explains(self):
        self.assert_explained(self.run_check('checkhf.pl', 'packet-tovik.c', cwd=self.scratch), r'\w[\w ]*: packet-tovik\.c: ')

    def test_checkfiltername_finds_nothing(self):
        self.assertEqual(self.run_check('checkfiltername.pl', 'packet-tovik.c', cwd=self.scratch), [])

    def test_the_checks_see_the_plugin(self):
        """A field named outside the protocol's prefix and a field registered but
        never added are found, so the silence above is not blindness."""
        with open(self.whole) as f:
            text = f.read()
        planted = os.path.join(self.scratch, 'planted', 'packet-tovik.c')
        os.makedirs(os.path.dirname(planted), exist_ok=True)
        with open(planted, 'w') as f:
            f.write(text.replace('"tovik.ebrin.data"', '"tovk.ebrin.data"', 1)
                    .replace('hf_tovik_ebrin_data, read.bytes(4)', 'hf_tovik_text, read.bytes(4)', 1))
        names = self.run_check('checkfiltername.pl', 'packet-tovik.c', cwd=os.path.dirname(planted))
        self.assertTrue(any("tovk.ebrin.data doesn't match PROTOABBREV of tovik" in line for line in names), names)
        unused = self.run_check('checkhf.pl', 'packet-tovik.c', cwd=os.path.dirname(planted))
        self.assertIn('Unused href entry: packet-tovik.c: hf_tovik_ebrin_data', unused)


if __name__ == '__main__':
    unittest.main()
