"""Throw-away certificate authorities and certificates for tests.

Everything goes through the `openssl` command line; keys are EC P-256 in
PKCS#8 PEM. Run as a script to write a complete set into a directory:

    python3 pki.py DIR
"""

import ipaddress
import json
import os
import subprocess
import sys

OPENSSL_TIMEOUT = 30


def _openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], input=stdin, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=OPENSSL_TIMEOUT)


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path)
    os.chmod(path, 0o600)


def _san(hosts):
    items = []
    for host in hosts:
        try:
            ipaddress.ip_address(host)
            items.append(f"IP:{host}")
        except ValueError:
            items.append(f"DNS:{host}")
    return ",".join(items)


def make_ca(directory, name="Test CA"):
    """A self-signed CA; returns {"cert", "key", "name"}."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    stem = os.path.join(directory, _file_stem(name))
    key, cert = stem + ".key", stem + ".crt"
    _new_key(key)
    _openssl("req", "-new", "-x509", "-key", key, "-out", cert, "-days", "3650",
             "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash")
    return {"cert": cert, "key": key, "name": name}


def issue_cert(ca, directory, name, hosts=None, client=False):
    """A leaf certificate signed by `ca` (a make_ca result) with CN `name`.

    hosts: names and addresses for the subjectAltName (server certificates).
    client: marks the certificate for client authentication instead.
    Returns {"cert", "key"}.
    """
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    stem = os.path.join(directory, _file_stem(name))
    key, csr, cert = stem + ".key", stem + ".csr", stem + ".crt"
    ext = stem + ".ext"
    _new_key(key)
    _openssl("req", "-new", "-key", key, "-out", csr, "-subj", f"/CN={name}")
    lines = [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=" + ("clientAuth" if client else "serverAuth"),
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid",
    ]
    if hosts:
        lines.append("subjectAltName=" + _san(hosts))
    with open(ext, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca["cert"], "-CAkey", ca["key"],
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-days", "825", "-sha256", "-extfile", ext, "-out", cert)
    os.remove(csr)
    os.remove(ext)
    return {"cert": cert, "key": key}


def make_pki(directory, hosts=("localhost", "127.0.0.1"), client_name="vireo-test-client"):
    """A CA with one server certificate (for `hosts`) and one client certificate.

    Returns paths: "ca", "ca_key", "server_cert", "server_key",
    "client_cert", "client_key".
    """
    ca = make_ca(directory, "Vireo Test CA")
    server = issue_cert(ca, directory, "server", hosts=list(hosts))
    client = issue_cert(ca, directory, client_name, client=True)
    return {
        "ca": ca["cert"],
        "ca_key": ca["key"],
        "server_cert": server["cert"],
        "server_key": server["key"],
        "client_cert": client["cert"],
        "client_key": client["key"],
    }


def _file_stem(name):
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in name)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pki.py DIR")
    print(json.dumps(make_pki(sys.argv[1]), indent=2))
