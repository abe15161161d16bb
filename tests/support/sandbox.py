"""Runs the real vireo binary in a private mount namespace.

The product keeps its fixed device paths; a test reaches them by mounting
fixture directories over exactly those paths inside a namespace of its own:

  /etc                  overlay: the host's /etc below, `etc_dir` on top, so
                        files written to `etc_dir` (hostname,
                        platform-system-type, wvdial.conf, the CA bundle)
                        appear at /etc/... and files the agent writes land there
  /mnt/config/vireo     bind of `config_dir`
  /sys/class/leds       bind of `leds_dir` (on a tmpfs over /sys/class)
  /opt/quor             bind of `quor_dir` (on a tmpfs over /opt)

A directory of fake programs (`bin_dir`) comes first on PATH; it holds a
`systemctl` that reports the modem service active unless told otherwise.
The namespace ends with the process; nothing is mounted on the host.

Typical use:

    with Sandbox() as sb:
        sb.write_config({...})
        res = sb.run(["-d"], timeout=20)
        assert res.returncode == 1
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

VIREO_BIN = os.environ.get("VIREO_BIN", "vireo")

_MOUNT_SCRIPT = r"""
set -e
R="$VIREO_SANDBOX"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$R/etc,workdir=$R/.etc-work" /etc
mount -t tmpfs -o mode=0755 tmpfs /mnt
mkdir -p /mnt/config/vireo
mount --bind "$R/config" /mnt/config/vireo
mount -t tmpfs -o mode=0755 tmpfs /sys/class
mkdir -p /sys/class/leds
mount --bind "$R/leds" /sys/class/leds
mount -t tmpfs -o mode=0755 tmpfs /opt
if [ -d "$R/quor" ]; then mkdir -p /opt/quor; mount --bind "$R/quor" /opt/quor; fi
unset VIREO_SANDBOX
exec "$@"
"""

LED_NAMES = [f"{c}:led_{i}" for i in range(1, 5) for c in ("red", "green")]


class Sandbox:
    def __init__(self, hostname="gateway-000123", platform=None, led_script=False,
                 systemctl_active=True, keep=False):
        self.dir = tempfile.mkdtemp(prefix="vireo-sb-")
        self.keep = keep
        self.etc_dir = os.path.join(self.dir, "etc")
        self.config_dir = os.path.join(self.dir, "config")
        self.leds_dir = os.path.join(self.dir, "leds")
        self.bin_dir = os.path.join(self.dir, "bin")
        self.quor_dir = os.path.join(self.dir, "quor")
        self.script_log = os.path.join(self.dir, "led-script.log")
        self.systemctl_log = os.path.join(self.dir, "systemctl.log")
        for d in (self.etc_dir, os.path.join(self.dir, ".etc-work"), self.config_dir,
                  self.leds_dir, self.bin_dir):
            os.makedirs(d, exist_ok=True)
        self.procs = []
        if hostname is not None:
            self.write_etc("hostname", hostname + "\n")
        if platform is not None:
            self.write_etc("platform-system-type", platform)
        if led_script:
            self.install_led_script()
        self.set_systemctl(active=systemctl_active)

    # -- fixtures ---------------------------------------------------------
    def write_etc(self, relpath, text, mode=0o644):
        path = os.path.join(self.etc_dir, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def hide_etc(self, relpath):
        """Makes /etc/<relpath> absent inside the sandbox (overlay whiteout)."""
        path = os.path.join(self.etc_dir, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        os.mknod(path, stat.S_IFCHR | 0o000, os.makedev(0, 0))

    def trust_ca(self, ca_pem_path):
        """Makes the system trust store hold exactly this CA."""
        with open(ca_pem_path, encoding="utf-8") as f:
            self.write_etc("ssl/certs/ca-certificates.crt", f.read())

    def write_config(self, doc, name="config.json"):
        path = os.path.join(self.config_dir, name)
        text = doc if isinstance(doc, str) else json.dumps(doc, indent=2)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def config_path(self, name):
        """Host path of /mnt/config/vireo/<name>."""
        return os.path.join(self.config_dir, name)

    def make_sysfs_leds(self):
        for name in LED_NAMES:
            os.makedirs(os.path.join(self.leds_dir, name), exist_ok=True)

    def led_file(self, name, attr):
        path = os.path.join(self.leds_dir, name, attr)
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def install_led_script(self):
        os.makedirs(self.quor_dir, exist_ok=True)
        self.add_program("set_led_flash.sh",
                         f'#!/bin/sh\necho "$1 $2 $3" >> "{self.script_log}"\n',
                         directory=self.quor_dir)

    def led_script_runs(self):
        try:
            with open(self.script_log, encoding="utf-8") as f:
                return [line.split() for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def add_program(self, name, text, directory=None):
        path = os.path.join(directory or self.bin_dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def set_systemctl(self, active=True, start_ok=True):
        """A fake systemctl that logs its arguments."""
        self.add_program("systemctl", (
            "#!/bin/sh\n"
            f'echo "$*" >> "{self.systemctl_log}"\n'
            'case "$1" in\n'
            f'  is-active) exit {0 if active else 3} ;;\n'
            f'  start) exit {0 if start_ok else 1} ;;\n'
            "esac\nexit 0\n"))

    # -- running ----------------------------------------------------------
    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("VIREO_LOG", None)
        env.pop("VIREO_LOG_STYLE", None)
        env["PATH"] = self.bin_dir + ":" + env.get("PATH", "/usr/bin:/bin")
        env["VIREO_SANDBOX"] = self.dir
        if extra:
            env.update(extra)
        return env

    def command(self, args, program=None):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                _MOUNT_SCRIPT, "sh", program or VIREO_BIN] + list(args)

    def run(self, args, input=None, timeout=30, env=None, program=None):
        """Runs vireo (or a copy of it at `program`) to its end; returns
        subprocess.CompletedProcess (text)."""
        return subprocess.run(self.command(args, program), input=input, capture_output=True,
                              text=True, timeout=timeout, env=self.env(env),
                              stdin=None if input is not None else subprocess.DEVNULL)

    def start(self, args, env=None, stdin=subprocess.DEVNULL):
        """Starts vireo; standard error goes to a file read by `stderr()`."""
        self.stderr_path = os.path.join(self.dir, f"stderr-{len(self.procs)}.log")
        err = open(self.stderr_path, "wb")
        p = subprocess.Popen(self.command(args), stdin=stdin, stdout=subprocess.PIPE,
                             stderr=err, env=self.env(env))
        err.close()
        p.stderr_path = self.stderr_path
        self.procs.append(p)
        return p

    @staticmethod
    def stderr(p):
        with open(p.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, p, text, timeout=20):
        """Waits until `text` appears in p's standard error; returns all of it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.stderr(p)
            if text in out:
                return out
            if p.poll() is not None:
                out = self.stderr(p)
                if text in out:
                    return out
                raise AssertionError(f"vireo ended ({p.returncode}) before {text!r}:\n{out}")
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {text!r}:\n{self.stderr(p)}")

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            if p.stdout:
                p.stdout.close()
            if p.stdin:
                p.stdin.close()

    def cleanup(self):
        self.stop_all()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def stop(proc, timeout=10):
    """SIGINT, then SIGKILL if the agent does not end in time."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def log_messages(stderr_text):
    """The message part of every log record ("[... target] message")."""
    out = []
    for line in stderr_text.splitlines():
        if line.startswith("[") and "] " in line:
            out.append(line.split("] ", 1)[1])
    return out
