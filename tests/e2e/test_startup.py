"""Start-up of the real binary: command line, logging, exit statuses, the
failed configuration step and the LED drivers' writes, and Ctrl+C."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support.sandbox import VIREO_BIN, Sandbox, log_messages

LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [^\]]+\] ")
NO_CONFIG = 'Error: ConfigError("No configuration could be found.")'


def run_plain(args, **kw):
    return subprocess.run([VIREO_BIN] + args, capture_output=True, text=True, timeout=20,
                          stdin=subprocess.DEVNULL, **kw)


class CommandLineTest(unittest.TestCase):
    def test_version_help_and_usage_errors(self):
        r = run_plain(["-V"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "vireo 0.8.2\n", ""))
        for flag in ("-h", "--help"):
            r = run_plain([flag])
            self.assertEqual(r.returncode, 0)
            self.assertIn("--config <CONFIG>", r.stdout)
        for args in (["--config"], ["--bogus"], ["extra"]):
            r = run_plain(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)

    def test_licence_listing_is_all_that_happens(self):
        with Sandbox(platform="verdin-am62-brisk") as sb:
            sb.make_sysfs_leds()
            r = sb.run(["-l", "-d"])
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, "")
            self.assertTrue(r.stdout.endswith("]\n"))
            listing = json.loads(r.stdout)
            names = [rec["name"] for rec in listing]
            self.assertEqual(names, sorted(names))
            self.assertIn("openssl", names)
            for rec in listing:
                self.assertEqual(list(rec), sorted(rec))
                self.assertTrue({"description", "name", "repository", "version"} <= set(rec))
                self.assertTrue(("license" in rec) != ("license_file" in rec))
            # Two-space pretty printing, exactly as a JSON writer gives it.
            self.assertEqual(r.stdout, json.dumps(listing, indent=2, ensure_ascii=False) + "\n")
            # No LED was touched.
            self.assertIsNone(sb.led_file("red:led_1", "trigger"))


class FailedStartTest(unittest.TestCase):
    def test_no_configuration(self):
        with Sandbox() as sb:
            r = sb.run([])
            self.assertEqual(r.returncode, 1)
            lines = r.stderr.splitlines()
            self.assertEqual(lines[-1], NO_CONFIG)
            self.assertEqual(sum(l.startswith("Error: ") for l in lines), 1)
            for l in lines[:-1]:
                self.assertRegex(l, LINE)
            self.assertIn("Configuration failed: Config error: No configuration could be found.",
                          log_messages(r.stderr))
            self.assertEqual(os.listdir(sb.config_dir), [])

    def test_debug_lines_only_with_debug(self):
        with Sandbox() as sb:
            quiet = log_messages(sb.run([]).stderr)
            loud = log_messages(sb.run(["-d"]).stderr)
        self.assertNotIn("Turning off all LEDs.", quiet)
        self.assertIn("Turning off all LEDs.", loud)
        self.assertIn("Fallback to Debug LED Manager.", loud)

    def test_filter_variable(self):
        with Sandbox() as sb:
            sb.write_config("{ not json")
            base = "Created active config from /mnt/config/vireo/config.json"
            cases = [
                ({"VIREO_LOG": "warn"}, True),       # a global level cannot silence us
                ({"VIREO_LOG": "lib=warn"}, False),  # a target level can
                ({"VIREO_LOG": "lib=warn,lib::x=info"}, False),
                ({"VIREO_LOG": "lib=info/active"}, True),
                ({"VIREO_LOG": "lib=info/nomatch"}, False),
            ]
            for env, shown in cases:
                os.unlink(sb.config_path("config_active.json")) if os.path.exists(
                    sb.config_path("config_active.json")) else None
                r = sb.run([], env=env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(base in log_messages(r.stderr), shown, env)
                self.assertTrue(r.stderr.splitlines()[-1].startswith('Error: ConfigError("'))

    def test_unusable_filter_pattern_is_ignored_with_one_warning(self):
        with Sandbox() as sb:
            for env, error_shown in (("/[", True), ("/*abc", True), ("vireo=off/\\", False)):
                r = sb.run([], env={"VIREO_LOG": env})
                self.assertEqual(r.returncode, 1, r.stderr)
                messages = log_messages(r.stderr)
                warnings = [m for m in messages
                            if m.startswith("Ignoring the log filter pattern")]
                self.assertEqual(len(warnings), 1, r.stderr)
                # The levels still apply; the broken pattern filters nothing.
                self.assertEqual("Configuration failed: Config error: No configuration could "
                                 "be found." in messages, error_shown, env)
                self.assertEqual(r.stderr.splitlines()[-1], NO_CONFIG)

    def test_pattern_without_its_module_is_ignored_with_one_warning(self):
        # A copy of the agent away from the build tree finds no pattern module.
        with Sandbox() as sb, tempfile.TemporaryDirectory() as bare:
            program = os.path.join(bare, "vireo")
            shutil.copy(VIREO_BIN, program)
            r = sb.run([], env={"VIREO_LOG": "lib=info/nomatch"}, program=program)
            self.assertEqual(r.returncode, 1, r.stderr)
            messages = log_messages(r.stderr)
            warnings = [m for m in messages if m.startswith("Ignoring the log filter pattern")]
            self.assertEqual(len(warnings), 1, r.stderr)
            self.assertIn("patterns cannot be used", warnings[0])
            self.assertIn(os.path.join(bare, "../lib/vireo/modules/log-pattern.so"), warnings[0])
            # Nothing filtered by the pattern that could not be used.
            self.assertIn("Configuration failed: Config error: No configuration could be found.",
                          messages)

    def test_style_variable_and_no_colour_on_a_pipe(self):
        with Sandbox() as sb:
            self.assertNotIn("\x1b[", sb.run([]).stderr)
            self.assertIn("\x1b[", sb.run([], env={"VIREO_LOG_STYLE": "always"}).stderr)
            self.assertNotIn("\x1b[", sb.run([], env={"VIREO_LOG_STYLE": "never"}).stderr)

    def test_closed_standard_error_is_not_a_crash(self):
        with Sandbox() as sb:
            p = subprocess.Popen(sb.command([]), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 env=sb.env())
            p.stderr.close()  # every write now fails with EPIPE
            self.assertEqual(p.wait(timeout=20), 1)

    def test_sysfs_leds_after_failed_configuration(self):
        with Sandbox(platform="verdin-am62-brisk\n") as sb:
            sb.make_sysfs_leds()
            r = sb.run(["-d"])
            self.assertEqual(r.returncode, 1)
            self.assertIn("Brisk platform with sysfs LEDs detected.", log_messages(r.stderr))
            # Provisioning shows steady red; the others were switched off.
            self.assertEqual(sb.led_file("red:led_1", "trigger"), "none")
            self.assertEqual(sb.led_file("red:led_1", "brightness"), "1")
            self.assertEqual(sb.led_file("green:led_1", "trigger"), "none")
            self.assertEqual(sb.led_file("green:led_1", "brightness"), "0")
            for i in (2, 3, 4):
                for colour in ("red", "green"):
                    self.assertEqual(sb.led_file(f"{colour}:led_{i}", "trigger"), "none")
                    self.assertEqual(sb.led_file(f"{colour}:led_{i}", "brightness"), "0")
            self.assertIsNone(sb.led_file("red:led_1", "delay_on"))

    def test_script_leds_turn_off_all_and_no_run_for_provisioning(self):
        with Sandbox(led_script=True) as sb:
            r = sb.run(["-d"])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(sb.led_script_runs(), [["3", "0", "0"], ["2", "0", "0"],
                                                    ["4", "0", "0"]])
            msgs = log_messages(r.stderr)
            self.assertIn("Talon platform detected.", msgs)
            self.assertIn("[TALON] Provisioning LED is not controllable, ignoring state SolidRed",
                          msgs)


if __name__ == "__main__":
    unittest.main()
