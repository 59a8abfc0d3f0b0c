"""The documentation's commands work as shown. README.md and docs/*.md mark
each block of commands `<!-- run -->` or `<!-- shown -->` on the line before
it; run blocks are run from the project folder against this build (```sh as
one `sh -e` script, ```console as a transcript whose output is compared after
masking), shown ones are checked for the tools, files and options they name.
Links between the pages must lead somewhere. Nothing in the project folder
changes, and the commands get a home, a Wireshark settings folder and (as
root) a /tmp of their own."""

import concurrent.futures
import difflib
import glob
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from tovik import PROJECT, ROOT_WARNING

PAGES = ['README.md'] + sorted(os.path.relpath(path, PROJECT)
                               for path in glob.glob(os.path.join(PROJECT, 'docs', '*.md')))
MARKER = re.compile(r'^\s*<!-- (run|shown) -->\s*$')
FENCE = re.compile(r'^(\s*)```(\S*)\s*$')
KINDS = {'sh': 'script', 'console': 'transcript'}
# A masked stretch of a transcript's output: within a line, any text; alone
# on a line, any number of lines.
MASK = '…'
PROMPT = '$ '
# First words of commands, which belong in a ```sh or ```console block.
COMMAND_WORDS = re.compile(r'^((bin|dev|ci|bench|fuzz|docs/tools)/\S+|tshark|wireshark|cmake|ctest|cpack|apt|apt-get|sudo|printf|chmod|'
                           r'git|curl|clickhouse-client|editcap|text2pcap|capinfos)(\s|$)')
BARE_HOST_PROGRAM = re.compile(r'(^|[|;&(]\s*)(tshark|wireshark|dumpcap)\b')
# Project paths a command may name; build/ holds outputs, so it is not checked.
PROJECT_PATH = re.compile(r'^(bin|dev|ci|bench|fuzz|pylib|docs|samples|loader|profiles|plugins|tests|packaging)/[^\s*…<>]*$')
# A project tool a command calls.
TOOL = re.compile(r'^(bin|dev|ci|bench|fuzz|docs/tools)/\S')
LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
BUILD = os.path.realpath(os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build')))
LIBSTDBUF = '/usr/libexec/coreutils/libstdbuf.so'
HAVE_CLICKHOUSE = shutil.which('clickhouse-server') is not None
LOADER_COMMAND = re.compile(r'\btovik-load\b')


class Block:
    def __init__(self, page, line, language, marker, lines):
        self.page = page
        self.line = line  # of the opening fence, from 1
        self.language = language
        self.kind = KINDS.get(language)
        self.marker = marker
        self.lines = lines

    @property
    def where(self):
        return f'{self.page}:{self.line}'

    def commands(self):
        """The commands, each with its continuation lines joined."""
        if self.kind == 'transcript':
            return [command for command, _ in self.transcript()]
        commands, pending = [], ''
        for line in self.lines:
            pending += line
            if pending.endswith('\\'):
                pending = pending[:-1] + ' '
                continue
            if pending.strip() and not pending.lstrip().startswith('#'):
                commands.append(pending.strip())
            pending = ''
        return commands

    def transcript(self):
        """(command, expected output lines) pairs of a transcript."""
        steps, continued = [], False
        for line in self.lines:
            if continued:
                steps[-1][0] += '\n' + line
                continued = line.endswith('\\')
            elif line.startswith(PROMPT):
                steps.append([line[len(PROMPT):], []])
                continued = line.endswith('\\')
            elif steps:
                steps[-1][1].append(line)
            elif line.strip():
                raise ValueError(f'{self.where}: a transcript starts with a "{PROMPT}" line')
        return [(command, output) for command, output in steps]


def read_blocks(page):
    with open(os.path.join(PROJECT, page), encoding='utf-8') as f:
        lines = f.read().splitlines()
    blocks, problems = [], []
    number = 0
    while number < len(lines):
        fence = FENCE.match(lines[number])
        marked = MARKER.match(lines[number])
        if marked and not (number + 1 < len(lines) and FENCE.match(lines[number + 1])):
            problems.append(f'{page}:{number + 1}: a marker with no block right after it')
        if not fence:
            number += 1
            continue
        indent, language = fence.group(1), fence.group(2)
        before = MARKER.match(lines[number - 1]) if number else None
        body, end = [], number + 1
        while end < len(lines) and not re.match(r'^\s*```\s*$', lines[end]):
            body.append(lines[end][len(indent):] if lines[end].startswith(indent) else lines[end].lstrip())
            end += 1
        blocks.append(Block(page, number + 1, language, before.group(1) if before else None, body))
        number = end + 1
    return blocks, problems


def block_problems(block):
    problems = []
    if block.kind and not block.marker:
        problems.append(f'{block.where}: a block of commands needs <!-- run --> or <!-- shown --> on the line before it')
    if not block.kind:
        if block.marker:
            problems.append(f'{block.where}: <!-- {block.marker} --> stands before a block that is not ```sh or ```console')
        for line in block.lines:
            if line.startswith(PROMPT) or COMMAND_WORDS.match(line):
                problems.append(f'{block.where}: commands belong in a ```sh or ```console block: {line!r}')
                break
        return problems
    try:
        commands = block.commands()
    except ValueError as error:
        return [str(error)]
    if block.marker == 'run':
        for command in commands:
            if BARE_HOST_PROGRAM.search(command):
                problems.append(f'{block.where}: run tshark and wireshark through bin/tovik-run: {command!r}')
            if re.search(r'(^|[\s=:,])/root(/|\s|$)', command):
                problems.append(f'{block.where}: a run block must not touch /root: {command!r}')
    return problems


def slug(title):
    """A heading's anchor, as GitHub makes it."""
    title = re.sub(r'[`*_]|\[([^\]]*)\]\([^)]*\)', r'\1', title.strip().lower())
    return re.sub(r'[^\w\- ]', '', title).replace(' ', '-')


def anchors(page):
    with open(os.path.join(PROJECT, page), encoding='utf-8') as f:
        text = f.read()
    text = re.sub(r'^\s*```.*?^\s*```', '', text, flags=re.S | re.M)
    return {slug(title) for title in re.findall(r'^#+\s+(.*)$', text, re.M)}


def long_options(command):
    """Each project tool a command calls, with the long options it gives that tool."""
    try:
        words = shlex.split(command, comments=True)
    except ValueError:
        return []
    calls = []
    for word in words:
        if word in ('|', '||', '&&', ';', '--') or word.endswith(';'):
            calls.append(None)  # after --, the words are another program's
        elif TOOL.match(word):
            calls.append([word])
        elif calls and calls[-1] is not None:
            calls[-1].append(word)
    return [call for call in calls if call]


HELP = {}


def run_help(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, cwd=PROJECT)
    return done.stdout if done.returncode == 0 else ''


def help_text(tool, subcommand):
    """What the tool's --help prints, with its subcommand's own help when it has one."""
    key = (tool, subcommand)
    if key not in HELP:
        path = os.path.join(PROJECT, tool)
        text = run_help(path, '--help')
        if subcommand and re.search(r'\{[^}]*\b' + re.escape(subcommand) + r'\b[^}]*\}', text):
            text += run_help(path, subcommand, '--help')
        if tool == 'bin/tovik-run':
            text += run_help('tshark', '--help')  # past its own options, tshark's
        HELP[key] = text
    return HELP[key]


def answers_help(tool, depth=0):
    """Only tools that say so take --help (dev/bootstrap, say, would build);
    a wrapper answers for the program it runs."""
    path = os.path.join(PROJECT, tool)
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            source = f.read()
    except OSError:
        return False
    if '--help' in source or 'argparse' in source:
        return True
    wrapped = re.findall(r'/\.\./([\w./-]+)', source)
    return depth < 2 and any(answers_help(os.path.normpath(os.path.join(os.path.dirname(tool), '..', target)),
                                          depth + 1) for target in wrapped)


def project_snapshot():
    """Every file of the project folder but the builds': path, size and time."""
    found = {}
    for folder, subfolders, files in os.walk(PROJECT):
        relative = os.path.relpath(folder, PROJECT)
        subfolders[:] = [name for name in subfolders
                         if not (relative == '.' and (name.startswith('build') or name == '.git'))
                         and name != '__pycache__']
        for name in files:
            path = os.path.join(folder, name)
            try:
                status = os.lstat(path)
            except OSError:
                continue
            found[os.path.relpath(path, PROJECT)] = (status.st_size, status.st_mtime_ns)
    return found


def masked_pattern(expected_lines):
    parts = []
    for line in expected_lines:
        if line.strip() == MASK:
            parts.append(r'(?:[^\n]*\n)*?')
        else:
            parts.append('[^\n]*'.join(re.escape(piece) for piece in line.split(MASK)) + r'\n')
    return re.compile(''.join(parts))


def tidy(lines):
    lines = [line.rstrip() for line in lines if line.strip() != ROOT_WARNING]
    while lines and not lines[-1]:
        lines.pop()
    while lines and not lines[0]:
        lines.pop(0)
    return lines


class Markers(unittest.TestCase):
    """Every block of commands is marked, and marked blocks hold commands."""

    def test_blocks_are_marked(self):
        problems = []
        for page in PAGES:
            blocks, found = read_blocks(page)
            problems += found
            for block in blocks:
                problems += block_problems(block)
        self.assertEqual(problems, [])

    def test_links_lead_somewhere(self):
        problems = []
        for page in PAGES:
            with open(os.path.join(PROJECT, page), encoding='utf-8') as f:
                text = f.read()
            prose = re.sub(r'^\s*```.*?^\s*```', '', text, flags=re.S | re.M)
            for target in LINK.findall(prose):
                if re.match(r'^[a-z]+:', target):
                    continue
                path, _, anchor = target.partition('#')
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(os.path.join(PROJECT, resolved)):
                    problems.append(f'{page}: {target}: no such file')
                    continue
                if anchor and resolved.endswith('.md') and anchor not in anchors(resolved):
                    problems.append(f'{page}: {target}: no such section')
        self.assertEqual(problems, [])

    def test_commands_name_what_exists(self):
        """Shown blocks are not run: their tools, files and options must at least exist."""
        problems = []
        for page in PAGES:
            for block in read_blocks(page)[0]:
                if not block.kind:
                    continue
                for command in block.commands():
                    for word in re.split(r'[\s=]+', command.replace('\\\n', ' ')):
                        word = word.strip('\'"();|&')
                        if PROJECT_PATH.match(word) and not glob.glob(os.path.join(PROJECT, word)):
                            problems.append(f'{block.where}: {word}: no such file in the project')
                    # Run blocks show what their options do, wrong ones included.
                    for call in long_options(command) if block.marker == 'shown' else ():
                        tool = call[0]
                        if not os.path.exists(os.path.join(PROJECT, tool)):
                            continue
                        if not answers_help(tool):
                            continue
                        subcommand = next((word for word in call[1:2] if not word.startswith('-')), None)
                        text = help_text(tool, subcommand)
                        for word in call[1:]:
                            option = word.split('=', 1)[0]
                            if re.match(r'^--[a-z]', option) and not re.search(re.escape(option) + r'\b', text):
                                problems.append(f'{block.where}: {tool} {option}: not in its --help')
        self.assertEqual(problems, [])


class Reader:
    """Runs one page's run blocks in order, as a reader would, in a scratch
    home of the page's own and, as root, a /tmp of its own."""

    def __init__(self, page, scratch, private_tmp):
        self.page = page
        self.private_tmp = private_tmp
        folder = os.path.join(scratch, re.sub(r'\W', '-', page))
        os.mkdir(folder)
        if private_tmp:
            self.tmp = os.path.join(folder, 'tmp')
            os.mkdir(self.tmp)
            os.chmod(self.tmp, 0o1777)
            os.mkdir(os.path.join(self.tmp, 'home'))
            home = '/tmp/home'  # as the commands see it
        else:
            home = os.path.join(folder, 'home')
            os.mkdir(home)
        env = {name: value for name, value in os.environ.items()
               if not (name.startswith(('TOVIK_', 'XDG_', 'WIRESHARK_')) or name in ('LD_PRELOAD', 'TZ'))}
        # A zone away from UTC, by a name clickhouse-client reads too (it refuses POSIX rules such as CET-1).
        env.update(HOME=home, XDG_CONFIG_HOME=f'{home}/.config', XDG_DATA_HOME=f'{home}/.local/share',
                   XDG_CACHE_HOME=f'{home}/.cache', WIRESHARK_CONFIG_DIR=f'{home}/.config/wireshark',
                   LC_ALL='C.UTF-8', TZ='CET', PYTHONUNBUFFERED='1', PYTHONDONTWRITEBYTECODE='1')
        if os.path.exists(LIBSTDBUF):
            # Standard output line by line, as on a terminal, so that it
            # interleaves with standard error as a reader sees it.
            env.update(LD_PRELOAD=LIBSTDBUF, _STDBUF_O='L')
        self.env = env

    def run(self, command, script=False):
        argv = ['sh', '-e', '-c', command] if script else ['sh', '-c', command]
        if self.private_tmp:
            # A checkout under /tmp stays where it is in the private one.
            argv = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                    'case $1 in /tmp/?*) mkdir -p "$0${1#/tmp}" && mount --rbind "$1" "$0${1#/tmp}" || exit 125 ;; '
                    'esac; '
                    'shift; mount --rbind "$0" /tmp && exec "$@"', self.tmp, os.path.realpath(PROJECT), *argv]
        try:
            return subprocess.run(argv, cwd=PROJECT, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, text=True, errors='replace', timeout=300)
        except subprocess.TimeoutExpired as expired:
            return subprocess.CompletedProcess(argv, 124, (expired.stdout or b'').decode(errors='replace')
                                               + '\n[timed out after 300 s]')

    def problem(self, block):
        """Why the block does not do what the page shows, or None."""
        if block.kind == 'script':
            done = self.run('\n'.join(block.lines), script=True)
            return None if done.returncode == 0 else f'{block.where}: the script failed:\n{done.stdout}'
        for command, expected in block.transcript():
            done = self.run(command)
            printed = tidy(done.stdout.splitlines())
            if done.returncode != 0:
                return f'{block.where}: $ {command}\nexit status {done.returncode}:\n' + '\n'.join(printed)
            wanted = tidy(expected)
            if not masked_pattern(wanted).fullmatch(''.join(line + '\n' for line in printed)):
                diff = '\n'.join(difflib.unified_diff(wanted, printed, 'the page', 'printed', lineterm=''))
                return f'{block.where}: $ {command}\nprints other than the page shows ({MASK} masks):\n{diff}'
        return None

    def read(self):
        """(block, outcome, message) for each run block: 'ok', 'fail' or 'skip'."""
        found, skipping, loader_used = [], None, False
        try:
            for block in read_blocks(self.page)[0]:
                if block.marker != 'run':
                    continue
                if skipping is None and LOADER_COMMAND.search('\n'.join(block.lines)):
                    if HAVE_CLICKHOUSE:
                        loader_used = True
                    else:
                        skipping = 'clickhouse-server is not installed (Debian 12 packages it; other releases do not)'
                if skipping:
                    found.append((block, 'skip', skipping))
                    continue
                message = self.problem(block)
                found.append((block, 'fail' if message else 'ok', message))
        finally:
            if loader_used:
                self.run('bin/tovik-load --stop')
        return found


class RunBlocks(unittest.TestCase):
    """The run blocks, the pages side by side."""

    maxDiff = None

    def test_pages_as_shown(self):
        if os.path.realpath(os.path.join(PROJECT, 'build')) != BUILD:
            self.skipTest(f'the pages name build/, and this build is in {BUILD}')
        private_tmp = os.geteuid() == 0 and subprocess.run(
            ['unshare', '--mount', '--propagation', 'private', 'true'], capture_output=True).returncode == 0
        before = project_snapshot()
        scratch = tempfile.mkdtemp(prefix='tovik-docs-')
        try:
            readers = [Reader(page, scratch, private_tmp) for page in PAGES]
            with concurrent.futures.ThreadPoolExecutor(len(readers)) as pool:
                outcomes = list(pool.map(Reader.read, readers))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        for found in outcomes:
            for block, outcome, message in found:
                with self.subTest(block=block.where):
                    if outcome == 'skip':
                        self.skipTest(message)
                    if outcome == 'fail':
                        self.fail(message)
        after = project_snapshot()
        changed = sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))
        self.assertEqual(changed, [], 'the commands changed the project folder')


if __name__ == '__main__':
    unittest.main()
