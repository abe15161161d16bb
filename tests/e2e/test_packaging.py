"""The systemd units, the reboot helper and the Debian package built from
the build directory of VIREO_BIN."""

import configparser
import glob
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(REPO, "packaging")
VIREO_BIN = os.path.abspath(os.environ.get("VIREO_BIN", "vireo"))
BUILD_DIR = os.path.dirname(VIREO_BIN)
HELPER = os.path.join(PACKAGING, "reboot-on-request")
# A cross build's package: its architecture, and how to run its binary here.
DEB_ARCH = os.environ.get("VIREO_DEB_ARCH", "")
RUN_PREFIX = [p for p in os.environ.get("VIREO_RUN_PREFIX", "").split("|") if p]
REBOOT_STATUSES = {100, 101, 102}
UNITS = ("vireo.service", "vireo-reboot.service")
# Installed path -> stand-in, so that verify finds every ExecStart= program.
STAND_INS = {"/usr/bin/vireo": VIREO_BIN, "/usr/lib/vireo/reboot-on-request": HELPER}


def read_unit(name):
    # Units allow repeated keys; the last one wins, as in systemd.
    return parse_unit(os.path.join(PACKAGING, name))


def parse_unit(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser


class UnitFilesTest(unittest.TestCase):
    def test_units_verify_cleanly_with_their_programs_in_place(self):
        with tempfile.TemporaryDirectory(prefix="vireo-units-") as tmp:
            for name in UNITS:
                with open(os.path.join(PACKAGING, name), encoding="utf-8") as f:
                    text = f.read()
                for installed, stand_in in STAND_INS.items():
                    text = text.replace(f"ExecStart={installed}\n", f"ExecStart={stand_in}\n")
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                    f.write(text)
            res = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                  *(os.path.join(tmp, n) for n in UNITS)],
                                 capture_output=True, text=True, timeout=60, cwd=tmp)
        # Unknown keys and bad values are only warnings: any output is a finding.
        self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))

    def test_reboot_statuses_lead_to_the_helper_and_nowhere_else(self):
        agent = read_unit("vireo.service")
        self.assertEqual(agent["Service"]["Restart"], "always")
        prevented = {int(s) for s in agent["Service"]["RestartPreventExitStatus"].split()}
        self.assertEqual(prevented, REBOOT_STATUSES)
        # A status the agent exits with must never count as success, or no
        # OnFailure= would follow.
        self.assertNotIn("SuccessExitStatus", agent["Service"])
        handler = agent["Unit"]["OnFailure"]
        self.assertIn(handler, UNITS)
        exec_start = read_unit(handler)["Service"]["ExecStart"]
        self.assertIn(exec_start, STAND_INS)
        self.assertEqual(STAND_INS[exec_start], HELPER)


    def test_agent_unit_is_sandboxed(self):
        res = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                              os.path.join(PACKAGING, "vireo.service")],
                             capture_output=True, text=True, timeout=60)
        found = re.search(r"Overall exposure level for vireo.service: ([0-9.]+)", res.stdout)
        self.assertIsNotNone(found, res.stdout + res.stderr)
        self.assertLessEqual(float(found.group(1)), 5.0, res.stdout)


class RebootHelperTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vireo-helper-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.calls = os.path.join(self.tmp, "systemctl.calls")
        fake = os.path.join(self.tmp, "systemctl")
        with open(fake, "w", encoding="ascii") as f:
            f.write(f'#!/bin/sh\necho "$*" >> "{self.calls}"\n')
        os.chmod(fake, 0o755)

    def run_helper(self, status):
        env = {"PATH": f"{self.tmp}:/usr/bin:/bin"}
        if status is not None:
            env["MONITOR_EXIT_STATUS"] = status
        if os.path.exists(self.calls):
            os.remove(self.calls)
        res = subprocess.run([HELPER], env=env, capture_output=True, text=True, timeout=10)
        try:
            with open(self.calls, encoding="ascii") as f:
                calls = f.read().splitlines()
        except FileNotFoundError:
            calls = []
        return res, calls

    def test_reboots_exactly_for_the_reboot_statuses(self):
        rebooted = set()
        for status in range(256):
            res, calls = self.run_helper(str(status))
            self.assertEqual(res.returncode, 0, (status, res.stderr))
            if calls:
                self.assertEqual(calls, ["reboot"], status)
                rebooted.add(status)
        self.assertEqual(rebooted, REBOOT_STATUSES)

    def test_signals_and_a_manual_start_do_not_reboot(self):
        # A killed agent reports the signal name; started by hand there is no status.
        for status in ("KILL", "ABRT", "", " 100", "1000", None):
            res, calls = self.run_helper(status)
            self.assertEqual((res.returncode, calls), (0, []), repr(status))


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
        if not os.path.exists(config):
            raise AssertionError(f"no CPack configuration next to VIREO_BIN: {config}")
        cls.tmp = tempfile.mkdtemp(prefix="vireo-deb-")
        try:
            res = subprocess.run(["cpack", "--config", config, "-B", cls.tmp],
                                 cwd=cls.tmp, capture_output=True, text=True, timeout=600)
            debs = glob.glob(os.path.join(cls.tmp, "*.deb"))
            if res.returncode != 0 or len(debs) != 1:
                raise AssertionError(f"cpack failed ({res.returncode}, {debs}):\n"
                                     + res.stdout + res.stderr)
            cls.deb = debs[0]
            listing = subprocess.run(["dpkg-deb", "-c", cls.deb], capture_output=True,
                                     text=True, check=True, timeout=60).stdout
            # "mode owner size date time ./path" per line.
            cls.entries = {line.split(None, 5)[5]: line.split()[0]
                           for line in listing.splitlines()}
            cls.owners = {line.split(None, 5)[5]: line.split()[1]
                          for line in listing.splitlines()}
            cls.fields = subprocess.run(["dpkg-deb", "-f", cls.deb], capture_output=True,
                                        text=True, check=True, timeout=60).stdout
            cls.root = os.path.join(cls.tmp, "root")
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        for line in self.fields.splitlines():
            key, _, value = line.partition(": ")
            if key == name:
                return value
        self.fail(f"no {name} field in:\n{self.fields}")

    def mode(self, path):
        if path not in self.entries:
            self.fail(f"{path} is not in the package: {sorted(self.entries)}")
        return self.entries[path]

    def unit_path(self, name):
        for prefix in ("./usr/lib/systemd/system/", "./lib/systemd/system/"):
            if prefix + name in self.entries:
                return prefix + name
        self.fail(f"{name} is not in the package: {sorted(self.entries)}")

    def test_files_and_modes(self):
        self.assertEqual(self.mode("./usr/bin/vireo"), "-rwxr-xr-x")
        for unit in UNITS:
            self.assertEqual(self.mode(self.unit_path(unit)), "-rw-r--r--")
        self.assertEqual(self.mode("./usr/lib/vireo/reboot-on-request"), "-rwxr-xr-x")
        for path in ("./usr/lib/tmpfiles.d/vireo.conf", "./usr/share/man/man8/vireo.8.gz",
                     "./usr/share/doc/vireo/copyright", "./usr/share/doc/vireo/changelog.gz"):
            self.assertEqual(self.mode(path), "-rw-r--r--")
        # Whatever the builder's umask: root's, and no mode but these three.
        modes = {path: self.entries[path] for path in self.entries
                 if self.entries[path] not in ("drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x")}
        self.assertEqual(modes, {})
        self.assertEqual(set(self.owners.values()), {"root/root"})
        # A mount on /mnt/config would hide anything shipped there.
        self.assertEqual([p for p in self.entries if p.startswith("./mnt")], [])
        with open(os.path.join(self.root, "usr/share/vireo/config.example.json"),
                  encoding="utf-8") as f:
            example = json.load(f)
        for key in ("ca_path", "client_cert_path", "client_key_path", "credentials_url",
                    "configuration_url"):
            self.assertIn(key, example["mqtt"])

    def needed(self, path):
        dynamic = subprocess.run(["readelf", "-d", os.path.join(self.root, path)],
                                 capture_output=True, text=True, check=True, timeout=60).stdout
        return re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)

    def test_regular_expressions_only_in_the_pattern_module(self):
        # The agent loads the module, where it looks from /usr/bin, only when
        # a log pattern is set: it must not map RE2 by itself.
        module = "usr/lib/vireo/modules/log-pattern.so"
        self.assertIn("./" + module, self.entries)
        self.assertEqual([n for n in self.needed("usr/bin/vireo") if "re2" in n], [])
        self.assertTrue([n for n in self.needed(module) if n.startswith("libre2.so")])

    def test_units_start_programs_the_package_installs(self):
        for unit in UNITS:
            unit_file = parse_unit(os.path.join(self.root, self.unit_path(unit)))
            program = unit_file["Service"]["ExecStart"].split()[0]
            self.assertIn("." + program, self.entries, unit)

    def test_packaged_binary_runs_and_matches_the_package_version(self):
        res = subprocess.run([*RUN_PREFIX, os.path.join(self.root, "usr/bin/vireo"), "-V"],
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, f"vireo {self.field('Version')}\n")

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vireo")
        arch = DEB_ARCH or subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                          text=True, check=True, timeout=10).stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",")}
        self.assertLessEqual({"libc6", "libstdc++6", "libssl3", "libre2-9", "systemd"}, depends)
        # Essential packages are never listed; HTTP goes through OpenSSL alone;
        # the service manager is told things without its library.
        self.assertNotIn("coreutils", depends)
        self.assertFalse({"libcurl4", "libgnutls30", "libsystemd0"} & depends, depends)

    def test_lintian_finds_no_error_and_no_warning(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.fail("lintian is not installed (apt-get install lintian)")
        res = subprocess.run([lintian, "--fail-on", "none", self.deb], capture_output=True,
                             text=True, timeout=600)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        findings = [line for line in res.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(findings, [], "lintian said:\n" + res.stdout + res.stderr)

    def test_tmpfiles_entry_makes_a_root_only_configuration_directory(self):
        conf = os.path.join(self.root, "usr/lib/tmpfiles.d/vireo.conf")
        with tempfile.TemporaryDirectory(prefix="vireo-tmpfiles-") as alt:
            # First a directory left open by hand is closed again, then a
            # missing one is made.
            os.makedirs(os.path.join(alt, "mnt/config/vireo"))
            os.chmod(os.path.join(alt, "mnt/config/vireo"), 0o755)
            for _ in range(2):
                res = subprocess.run(["systemd-tmpfiles", "--create", f"--root={alt}", conf],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                st = os.lstat(os.path.join(alt, "mnt/config/vireo"))
                self.assertEqual((oct(st.st_mode), st.st_uid, st.st_gid), (oct(0o40700), 0, 0))
                os.rmdir(os.path.join(alt, "mnt/config/vireo"))

    def test_manual_page_documents_the_binary_it_ships_with(self):
        page = os.path.join(self.root, "usr/share/man/man8/vireo.8.gz")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        res = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-P", "cat", page],
                             capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((res.returncode, res.stderr), (0, ""))
        text = res.stdout
        self.assertIn(f"vireo {self.field('Version')}", text.splitlines()[-1])
        options = text[text.index("\nOPTIONS\n"):text.index("\nEXIT STATUS\n")]
        usage = subprocess.run([*RUN_PREFIX, os.path.join(self.root, "usr/bin/vireo"), "-h"],
                               capture_output=True, text=True, timeout=20)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        flags = re.findall(r"^\s+(-\w), (--[\w-]+)", usage.stdout, re.M)
        self.assertGreater(len(flags), 3, usage.stdout)
        for short, long in flags:
            self.assertIn(f"{short}, {long}", options)
        exits = text[text.index("\nEXIT STATUS\n"):text.index("\nENVIRONMENT\n")]
        for status in ("0", "1", "2", *map(str, sorted(REBOOT_STATUSES))):
            self.assertRegex(exits, rf"\n {{7}}{status} ")

    def test_changelog_is_for_this_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/vireo/changelog.gz"), "rt",
                       encoding="utf-8") as f:
            first = f.readline()
        self.assertTrue(first.startswith(f"vireo ({self.field('Version')}) "), first)


if __name__ == "__main__":
    unittest.main()
