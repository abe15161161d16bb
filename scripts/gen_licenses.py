#!/usr/bin/env python3
"""Writes the licence listing of the packages vireo is built from.

Versions, home pages, summaries and licences come from the installed Debian
packages (dpkg and their DEP-5 copyright files); the fallback licence is used
only where a package's copyright file does not say.
"""
import json
import os
import subprocess
import sys

# (name in the listing, Debian package, fallback SPDX licence)
PACKAGES = [
    ("boost", "libboost1.81-dev", "BSL-1.0"),
    ("fmt", "libfmt9", "MIT"),
    ("glibc", "libc6", "LGPL-2.1-or-later"),
    ("libgcc", "libgcc-s1", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("libstdc++", "libstdc++6", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("nlohmann-json", "nlohmann-json3-dev", "MIT"),
    ("openssl", "libssl3", "Apache-2.0"),
    ("re2", "libre2-9", "BSD-3-Clause"),
]

SPDX = {
    "Expat": "MIT",
    "Expat with embedded exception": "MIT",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "BSD-3-google": "BSD-3-Clause",
}


def dpkg_field(pkg, field):
    """One field of an installed package. With several architectures of a
    package installed (a cross build's arm64 libraries beside the host's),
    the target architecture's entry is read; an unqualified query would
    print every instance."""
    arch = sys.argv[2] if len(sys.argv) > 2 else ""
    for name in ([f"{pkg}:{arch}"] if arch else []) + [pkg]:
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}\n", name],
                                 capture_output=True, text=True, check=True)
        except (OSError, subprocess.CalledProcessError):
            continue
        lines = [line.strip() for line in out.stdout.splitlines() if line.strip()]
        if lines:
            return lines[0]
    return ""


def copyright_info(pkg):
    """License and Upstream-Contact of the 'Files: *' stanza, when stated."""
    path = f"/usr/share/doc/{pkg}/copyright"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None, None
    contact = None
    licence = None
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if line and not line[0].isspace() and ":" in line:
                k, v = line.split(":", 1)
                fields.setdefault(k.strip(), v.strip())
        if "Upstream-Contact" in fields and contact is None:
            contact = fields["Upstream-Contact"]
        if fields.get("Files") == "*" and "License" in fields and licence is None:
            licence = fields["License"]
    return licence, contact


def main():
    records = []
    for name, pkg, fallback in PACKAGES:
        version = dpkg_field(pkg, "Version") or "unknown"
        licence, contact = copyright_info(pkg)
        rec = {
            "description": dpkg_field(pkg, "binary:Summary") or name,
            "license": SPDX.get(licence, licence) if licence else fallback,
            "name": name,
            "repository": dpkg_field(pkg, "Homepage") or "",
            "version": version,
        }
        if contact and "@" in contact:
            rec["authors"] = contact
        records.append(rec)
    records.sort(key=lambda r: r["name"])
    listing = json.dumps(records, indent=2, sort_keys=True, ensure_ascii=False)
    out = sys.argv[1]
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("// Generated at build time from the installed packages.\n")
        f.write("#include <string_view>\n\nnamespace vireo {\n")
        f.write('extern const std::string_view kLicenseListing = R"vireo(')
        f.write(listing)
        f.write(')vireo";\n}  // namespace vireo\n')
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
