"""What a user other than root would run, when the tests run as root: the
command as that user, and folders of theirs."""

import os
import pwd
import shutil
import tempfile
import unittest

# Who runs what a user other than root would, when the tests run as root.
OTHER_USER = 'nobody'


def as_other_user(command, env=None):
    """The command and its environment (None: this one) as a user other than
    root: this user, or OTHER_USER when this is root."""
    env = env or {}
    if os.getuid() != 0:
        return command, dict(os.environ, **env)
    if shutil.which('runuser') is None:
        raise unittest.SkipTest('no runuser')
    return ['runuser', '-u', OTHER_USER, '--', 'env', *(f'{k}={v}' for k, v in env.items()), *command], None


def hand_to_other_user(folder):
    """Makes the folder and all in it the other user's (when this is root), so
    that it reads and writes there whatever the modes and the umask were."""
    if os.getuid() != 0:
        return
    user = pwd.getpwnam(OTHER_USER)
    for top, names, files in os.walk(folder):
        for path in [top, *(os.path.join(top, name) for name in names + files)]:
            os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


def copy_for_other_user(sources, prefix='tovik-other-user-'):
    """A fresh temporary folder of the other user's, holding a copy of each
    source (a file or a folder) under its name there (sources: name -> path).
    The checkout may lie in a folder that no other user can enter (a clone
    under /root, or in any mode-700 folder), whose modes are the user's to
    choose: the other user gets copies instead. The caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    for name, source in sources.items():
        target = os.path.join(folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True, ignore=shutil.ignore_patterns('__pycache__'))
        else:
            shutil.copy2(source, target)
    hand_to_other_user(folder)
    return folder
