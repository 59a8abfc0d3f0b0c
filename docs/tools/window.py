#!/usr/bin/env python3
"""Opens a capture in the real Wireshark window, with this build's plugin,
under a private Xvfb display, selects a packet, expands its TOVIK items,
and takes a screenshot.

    window.py [--capture FILE] [--ports FILE] [--packet N] [--filter FILTER]
              [--option PREF:VALUE ...] [--profile NAME] [--expert]
              [--detail-row N] [--keys KEY ...] [--out PNG] [--log FILE]

Wireshark runs through bin/tovik-run, so neither /root/ports nor any
plugin folder is touched, with fixed window settings (1200 x 680, a short
packet list, no bytes pane) so that the picture is the same every time.
It checks that the window came up and stayed up, that the plugin dissected
(its trace lines are on Wireshark's output) and that the host reported no
plugin load error, dissector bug or malformed packet, then closes the window.

Exit status: 0 when all is well, 1 on a failure, 77 when no X server can be
started here (Xvfb missing or refusing to run).

    docs/tools/window.py --packet 2 --out docs/wireshark.png    # README's pictures
    docs/tools/window.py --packet 2 --filter 'tovik.gps.satellites >= 8' \
        --option 'gui.column.format:"No.","%m","Source","%s","Protocol","%p","Flow name","%Cus:tovik.flow.name","Info","%i"' \
        --out docs/wireshark-filter.png
    docs/tools/window.py --capture build/samples/analysis.pcap --profile TOVIK --expert --packet 2 \
        --out docs/wireshark-profile.png
    docs/tools/window.py --packet 2 --option tovik.show_values:TRUE --detail-row 19 \
        --keys Right Down Down Down Menu Down Down Down Return --out docs/wireshark-values.png

The last one opens the flow extension's typed values (row 19 of the second
datagram), goes to the flow name, opens the context menu and picks Apply as
Column.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(PROJECT, 'bin', 'tovik-run')
BUILD = os.environ.get('TOVIK_BUILD_DIR', os.path.join(PROJECT, 'build'))
SKIP = 77

WIDTH, HEIGHT = 1200, 680
RECENT = """gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: {width}
gui.geometry_main_height: {height}
gui.geometry_main_maximized: FALSE
gui.geometry_main_upper_pane: {upper_pane}
gui.geometry_main_lower_pane: 0
"""
# The packet list's height; with Expert Information open, which then covers
# the details pane, a taller one.
UPPER_PANE, UPPER_PANE_EXPERT = 150, 190
# Where the first row of the details pane lands below the packet list, the
# height of a row, and that of the status bar.
FIRST_DETAIL_ROW = (60, 103)
DETAIL_ROW_HEIGHT = 17
STATUS_BAR = 24
PROBLEMS = ("Couldn't load plugin", 'has no "plugin_version"', 'was compiled for Wireshark',
            'Dissector bug', 'Malformed Packet', 'CRITICAL', 'Segmentation fault', 'tovik-run:')


def fail(message, status=1):
    print(f'window: {message}', file=sys.stderr)
    sys.exit(status)


def start_display(workdir):
    if not shutil.which('Xvfb'):
        fail('no Xvfb here, so no X server can be started (apt install xvfb)', SKIP)
    for number in range(91, 140):
        if os.path.exists(f'/tmp/.X11-unix/X{number}') or os.path.exists(f'/tmp/.X{number}-lock'):
            continue
        log = open(os.path.join(workdir, 'xvfb.log'), 'w')
        server = subprocess.Popen(['Xvfb', f':{number}', '-screen', '0', f'{WIDTH}x{HEIGHT}x24',
                                   '-nolisten', 'tcp'], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists(f'/tmp/.X11-unix/X{number}'):
                return server, f':{number}'
            if server.poll() is not None:
                break
            time.sleep(0.1)
        server.kill()
    fail('Xvfb would not start', SKIP)


def xdotool(display, *args, check=True):
    return subprocess.run(['xdotool', *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, check=check).stdout


def wait_for_window(display, title, app, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if app.poll() is not None:
            return None
        found = xdotool(display, 'search', '--onlyvisible', '--name', f'^{title}$', check=False).split()
        if found:
            return found[0]
        time.sleep(0.5)
    return None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--capture', default=os.path.join(BUILD, 'samples', 'sample.pcap'))
    parser.add_argument('--ports', default=os.path.join(PROJECT, 'samples', 'ports'))
    parser.add_argument('--plugin', default=os.path.join(BUILD, 'plugins', 'tovik', 'tovik.so'))
    parser.add_argument('--packet', type=int, default=1)
    parser.add_argument('--filter', help='a display filter to apply')
    parser.add_argument('--option', action='append', default=[], help='a preference, as for -o')
    parser.add_argument('--profile', help='a configuration profile, as for -C (TOVIK: this project\'s)')
    parser.add_argument('--expert', action='store_true', help='open Analyze > Expert Information too')
    parser.add_argument('--detail-row', type=int, help='then click this row of the details pane (0: the first)')
    parser.add_argument('--keys', nargs='+', default=[], help='then press these keys (xdotool names)')
    parser.add_argument('--out', default='wireshark.png')
    parser.add_argument('--log', help="also keep Wireshark's output (standard output and error) in this file")
    parser.add_argument('--timeout', type=int, default=90)
    args = parser.parse_args(argv)
    if not shutil.which('wireshark'):
        fail('no Wireshark window is installed here (dev/bootstrap installs it)', SKIP)
    for tool in ('xdotool', 'import'):
        if not shutil.which(tool):
            fail(f'{tool} is missing (dev/bootstrap installs it)')

    workdir = tempfile.mkdtemp(prefix='tovik-window-')
    server = app = None
    try:
        server, display = start_display(workdir)
        upper_pane = UPPER_PANE_EXPERT if args.expert else UPPER_PANE
        first_row = (FIRST_DETAIL_ROW[0], FIRST_DETAIL_ROW[1] + upper_pane)
        settings = os.path.join(workdir, 'root', '.config', 'wireshark')
        os.makedirs(settings)
        for name in ('recent', 'recent_common'):
            with open(os.path.join(settings, name), 'w') as f:
                f.write(RECENT.format(width=WIDTH, height=HEIGHT, upper_pane=upper_pane))
        runtime = os.path.join(workdir, 'runtime')
        os.makedirs(runtime, mode=0o700)
        output_path = os.path.join(workdir, 'wireshark.log')
        output = open(output_path, 'w')
        env = dict(os.environ, DISPLAY=display, TZ='UTC', XDG_RUNTIME_DIR=runtime, LC_ALL='C.UTF-8')
        app = subprocess.Popen([RUNNER, '--plugin', args.plugin, '--ports', args.ports,
                                '--root-files', os.path.join(workdir, 'root'),
                                'wireshark', '-r', args.capture, '-g', str(args.packet),
                                '-o', 'gui.layout_content_3:NONE',
                                *(['-Y', args.filter] if args.filter else []),
                                *(['-C', args.profile] if args.profile else []),
                                *[a for option in args.option for a in ('-o', option)]],
                               stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        title = os.path.basename(args.capture)
        window = wait_for_window(display, title, app, args.timeout)
        if window is None:
            fail(f'no Wireshark window within {args.timeout} s; its output:\n' + open(output_path).read())
        time.sleep(2)  # let it draw the packet list and details

        # Opening the TOVIK item marks its subtree type as expanded; going to
        # the packet again then opens every TOVIK item of the packet.
        xdotool(display, 'mousemove', '--window', window, str(first_row[0]), str(first_row[1]), 'click', '1')
        for key in ['Down'] * 4 + ['Right']:
            xdotool(display, 'key', '--window', window, key)
            time.sleep(0.1)
        xdotool(display, 'key', '--window', window, 'ctrl+g')
        time.sleep(0.3)
        xdotool(display, 'type', '--window', window, str(args.packet))
        xdotool(display, 'key', '--window', window, 'Return')
        time.sleep(1.5)

        if args.detail_row is not None:
            x, y = first_row
            xdotool(display, 'mousemove', '--window', window, str(x), str(y + args.detail_row * DETAIL_ROW_HEIGHT),
                    'click', '1')
            time.sleep(0.3)
        for key in args.keys:
            xdotool(display, 'key', '--window', window, key)
            time.sleep(0.5)
        if args.expert:
            # Analyze > Expert Information: the menu's last item.
            xdotool(display, 'key', '--window', window, 'alt+a')
            time.sleep(0.5)
            xdotool(display, 'key', 'Up', 'Return')
            time.sleep(3)
            # Over the details pane, so that the packet list stays in view.
            dialog = xdotool(display, 'search', '--onlyvisible', '--name', 'Expert Information', check=False).split()
            if not dialog:
                fail('Analyze > Expert Information opened no window')
            top = first_row[1] - 10
            xdotool(display, 'windowsize', dialog[0], str(WIDTH), str(HEIGHT - top - STATUS_BAR),
                    'windowmove', dialog[0], '0', str(top))
            time.sleep(1)

        out = os.path.abspath(args.out)
        subprocess.run(['import', '-display', display, '-window', 'root', out], check=True,
                       capture_output=True)
        colours = int(subprocess.run(['identify', '-format', '%k', out], check=True, capture_output=True,
                                     text=True).stdout or 0)

        if app.poll() is not None:
            fail(f'Wireshark exited (status {app.returncode}) while it should be showing the capture')
        if not xdotool(display, 'search', '--name', f'^{title}$', check=False).split():
            fail('the Wireshark window went away')
        if args.expert or args.keys:  # a dialog or a menu may have the focus
            xdotool(display, 'key', 'Escape', check=False)
            time.sleep(0.5)
        # To the focused window: after a profile switch the window takes no
        # keys sent to it while another one has the focus.
        xdotool(display, 'windowfocus', window, 'key', 'ctrl+q', check=False)
        try:
            app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            app.terminate()
            app.wait(timeout=10)
        output.close()
        log = open(output_path, encoding='utf-8', errors='replace').read()

        problems = [line for line in log.splitlines() if any(p in line for p in PROBLEMS)]
        if problems:
            fail('the host reported:\n' + '\n'.join(problems))
        if 'This is the ' not in log:
            fail("the plugin's trace lines are missing from Wireshark's output:\n" + log)
        if colours < 16:
            fail(f'the screenshot looks blank ({colours} colours)')
        print(f'window: {out}: packet {args.packet} of {title}, {colours} colours; '
              f'Wireshark ran and closed cleanly')
        return 0
    finally:
        if app is not None and app.poll() is None:
            app.kill()
        if args.log and os.path.exists(os.path.join(workdir, 'wireshark.log')):
            shutil.copy(os.path.join(workdir, 'wireshark.log'), args.log)
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
