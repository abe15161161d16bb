"""A small local world for end-to-end runs: a sandbox, a test PKI, a TLS
mosquitto broker and a complete active configuration pointing at it.

    with World() as w:
        p = w.start(["-d"])
        w.wait_for_log(p, "Received PUBACK")
"""

import os
import tty

from support.mosquitto import Broker
from support.pki import make_pki
from support.sandbox import Sandbox


class World:
    def __init__(self, sandbox=None, broker=True, **sandbox_args):
        self.sb = sandbox or Sandbox(**sandbox_args)
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.broker = Broker(self.pki) if broker else None
        if self.broker:
            self.broker.start()
        self.topics = {
            "publish_data": "things/000123/output",
            "publish_response": "things/000123/response",
            "subscribe": "things/000123/input",
        }

    def config(self, **overrides):
        """A complete configuration; keyword arguments replace `mqtt` members
        (None removes one) or set top-level sections (serial=, tcp=)."""
        mqtt = {
            "client_id": "vireo-000123",
            "addr": "localhost",
            "port": self.broker.port if self.broker else 1,
            "ca_path": self.pki["ca"],
            "client_cert_path": self.pki["client_cert"],
            "client_key_path": self.pki["client_key"],
            "credentials_url": "http://127.0.0.1:9/credentials",
            "configuration_url": "http://127.0.0.1:9/configuration",
            "topics": dict(self.topics),
        }
        doc = {"mqtt": mqtt}
        for key, value in overrides.items():
            if key in ("serial", "tcp", "internet"):
                doc[key] = value
            elif value is None:
                mqtt.pop(key, None)
            else:
                mqtt[key] = value
        return doc

    def write_active(self, **overrides):
        return self.sb.write_config(self.config(**overrides), "config_active.json")

    def start(self, args, **kw):
        return self.sb.start(args, **kw)

    def wait_for_log(self, p, text, timeout=20):
        return self.sb.wait_for_log(p, text, timeout)

    def close(self):
        self.sb.cleanup()
        if self.broker:
            self.broker.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def broker_mqtt_section(test, client_id, topics):
    """A complete `mqtt` section for the broker of set_up_broker_world, with
    services that are never asked (the configuration is complete)."""
    return {
        "client_id": client_id,
        "addr": "127.0.0.1",
        "port": test.broker.port,
        "ca_path": test.pki["ca"],
        "client_cert_path": test.pki["client_cert"],
        "client_key_path": test.pki["client_key"],
        "credentials_url": "https://127.0.0.1:9/credentials",
        "configuration_url": "https://127.0.0.1:9/configuration",
        "topics": dict(topics),
    }


def set_up_broker_world(test):
    """For a unittest.TestCase's setUp: test.sb (a sandbox), test.pki and a
    started TLS broker as test.broker, all undone by the test's cleanups."""
    test.sb = Sandbox()
    test.addCleanup(test.sb.cleanup)
    test.pki = make_pki(os.path.join(test.sb.dir, "pki"))
    test.broker = Broker(test.pki)
    test.addCleanup(test.broker.close)
    test.broker.start()


def raw_pty(test):
    """A pseudo-terminal in raw mode as (master, slave) descriptors, closed by
    the test's cleanups. The agent opens the slave by its path; keeping a
    slave descriptor open makes its settings persist between the agent's opens."""
    master, slave = os.openpty()
    tty.setraw(slave)
    test.addCleanup(os.close, master)
    test.addCleanup(os.close, slave)
    return master, slave
