"""The supervisor with a real broker: the start-up checks after the
configuration step, the modem step, and Ctrl+C while the tasks run."""

import os
import signal
import socket
import unittest

from support.http_service import HttpService
from support.sandbox import log_messages
from support.world import World


class SupervisorTest(unittest.TestCase):
    def test_failed_mqtt_set_up_names_no_cause(self):
        # No port: the configuration service is asked, its answer has none
        # either, so the client set-up refuses.
        with World() as w, HttpService() as conf:
            conf.route("/configuration/000123", body=b"{}")
            w.write_active(port=None, configuration_url=conf.url("/configuration"))
            r = w.sb.run(["-d"])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.splitlines()[-1], "Error: MqttConfigFailed")
            self.assertNotIn("port is missing", r.stderr)
            self.assertIn("Modem manager started successfully", log_messages(r.stderr))

    def test_failed_modem_shows_red_and_start_up_goes_on(self):
        with World(platform="verdin-am62-brisk", systemctl_active=False) as w:
            w.sb.make_sysfs_leds()
            w.sb.set_systemctl(active=False, start_ok=False)
            w.write_active()
            p = w.start([])
            w.wait_for_log(p, "Failed to set up modem: I/O error: Failed to start pelta-wwan service")
            # The MQTT connection is still made: the broker sees the subscription.
            w.broker.wait_for_log("things/000123/input", timeout=20)
            with open(w.sb.systemctl_log) as f:
                self.assertEqual(f.read().splitlines(),
                                 ["is-active --quiet pelta-wwan.service",
                                  "start pelta-wwan.service"])
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=20), 0)

    def test_ctrl_c_while_running_turns_leds_off_and_exits_zero(self):
        with World(platform="verdin-am62-brisk") as w:
            w.sb.make_sysfs_leds()
            w.write_active()
            p = w.start([])
            # At the default level nothing is logged about the shutdown; wait
            # for the connection through the broker's view instead.
            w.broker.wait_for_log("vireo-000123", timeout=20)
            w.broker.wait_for_log("things/000123/input", timeout=20)
            self.assertEqual(w.sb.led_file("green:led_1", "brightness"), "1")
            since = len(w.broker.log_text())
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=20), 0)
            # An orderly TLS end (close_notify), not a cut the broker reports.
            w.broker.wait_for_log("vireo-000123", since=since, timeout=10)
            self.assertNotIn("unexpected eof", w.broker.log_text()[since:])
            err = w.sb.stderr(p)
            self.assertNotIn("Ctrl+C", err)
            for i in range(1, 5):
                for colour in ("red", "green"):
                    self.assertEqual(w.sb.led_file(f"{colour}:led_{i}", "trigger"), "none")
                    self.assertEqual(w.sb.led_file(f"{colour}:led_{i}", "brightness"), "0")

    def test_ctrl_c_debug_line(self):
        with World() as w:
            w.write_active()
            p = w.start(["-d"])
            w.wait_for_log(p, "Network LED set to SolidGreen")
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=20), 0)
            msgs = log_messages(w.sb.stderr(p))
            self.assertIn("Received Ctrl+C signal. Shutting down...", msgs)
            self.assertIn("Turning off all LEDs.", msgs[msgs.index(
                "Received Ctrl+C signal. Shutting down..."):])


class ServiceManagerTest(unittest.TestCase):
    def test_ready_and_watchdog_notifications(self):
        with World() as w:
            w.write_active()
            path = os.path.join(w.sb.dir, "notify.sock")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(path)
            sock.settimeout(20)
            try:
                p = w.start([], env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "180000000"})
                got = []
                while "WATCHDOG=1" not in got:
                    got.append(sock.recv(4096).decode())
                # Ready first (the task set runs), then fed on good events.
                self.assertEqual(got[0], "READY=1")
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(timeout=20), 0)
            finally:
                sock.close()


if __name__ == "__main__":
    unittest.main()
