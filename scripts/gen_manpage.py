#!/usr/bin/env python3
"""Writes vireo(8) from the README, so that the manual page and the README
cannot drift apart.

Usage: gen_manpage.py README CHANGELOG VERSION SUMMARY OUT

OUT is the roff source (e.g. vireo.8). The page's date and version come from
the latest entry of the Debian changelog, which must be VERSION's: a release
without a changelog entry fails the build instead of shipping a stale one.

Only the Markdown the README uses is understood: paragraphs, "-" and "1."
lists, fenced code blocks, tables, `code`, **bold** and [links](target).
A section that goes missing or changes shape is an error, not a thinner page.
"""
import os
import re
import sys

# Characters the README uses that have a portable roff name.
SPECIAL = {"\u2014": r"\(em", "\u2013": r"\(en", "\u2192": r"\(->", "\u2265": r"\(>=",
           "\u2264": r"\(<=", "\u00d7": r"\(mu", "\u2019": "'"}


def fail(message):
    sys.exit(f"gen_manpage.py: {message}")


def escape(text):
    """Plain text to roff: backslashes and the special characters."""
    text = text.replace("\\", r"\e")
    return "".join(SPECIAL.get(c, c) for c in text)


def literal(text):
    # In literal text every "-" is a real minus/hyphen-minus (options, paths).
    return escape(text).replace("-", r"\-")


def inline(text):
    """One line of Markdown to roff."""
    out = []
    pos = 0
    pattern = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\(([^)]+)\)")
    for m in pattern.finditer(text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append(r"\fB" + literal(m.group(1)) + r"\fR")
        elif m.group(2) is not None:
            out.append(r"\fB" + escape(m.group(2)) + r"\fR")
        else:
            out.append(escape(m.group(3)) + " (" + literal(m.group(4)) + ")")
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def text_lines(lines):
    """Filled text: a line that would start with a control character is
    protected with \\&."""
    result = []
    for line in lines:
        line = inline(line.strip())
        if line.startswith((".", "'")):
            line = r"\&" + line
        result.append(line)
    return result


def sections(readme):
    """The README's opening (before the first "##") and its "##" sections."""
    opening, parts, current = [], {}, None
    for line in readme.splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            parts[current] = []
        elif current is None:
            if not line.startswith("# "):
                opening.append(line)
        else:
            parts[current].append(line)
    return opening, parts


def blocks(lines):
    """Markdown lines to blocks: ("p", lines), ("ul"/"ol", [(marker, lines)]),
    ("code", lines), ("table", rows)."""
    result = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                fail("unterminated code block")
            result.append(("code", lines[i + 1:end]))
            i = end + 1
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            result.append(("table", rows))
        elif re.match(r"(- |\d+\. )", line):
            kind = "ul" if line.startswith("- ") else "ol"
            items = []
            while i < len(lines):
                m = re.match(r"(- |\d+\. )(.*)", lines[i])
                if m and (m.group(1) == "- ") == (kind == "ul"):
                    items.append((m.group(1).strip(), [m.group(2)]))
                elif lines[i].startswith(" ") and lines[i].strip() and items:
                    items[-1][1].append(lines[i])
                else:
                    break
                i += 1
            result.append((kind, items))
        else:
            para = []
            while (i < len(lines) and lines[i].strip()
                   and not lines[i].startswith(("```", "|", "- "))
                   and not re.match(r"\d+\. ", lines[i])):
                para.append(lines[i])
                i += 1
            result.append(("p", para))
    return result


def definition(item_lines):
    """A list item "`TERM`: text" as (term, text lines), else None."""
    m = re.match(r"`[^`]+`(?:, `[^`]+`)*:(?: |$)", item_lines[0])
    if not m:
        return None
    terms = re.findall(r"`([^`]+)`", m.group(0))
    rest = [item_lines[0][m.end():]] + item_lines[1:]
    # One term a line: .TQ stacks further tags over the same paragraph.
    return ("\n.TQ\n".join(r"\fB" + literal(t) + r"\fR" for t in terms),
            [line for line in rest if line.strip()])


def render(block_list):
    out = []
    for kind, body in block_list:
        if kind == "p":
            out.append(".PP")
            out += text_lines(body)
        elif kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += [r"\&" + literal(line) for line in body]
            out += [".fi", ".RE"]
        elif kind in ("ul", "ol"):
            for marker, item in body:
                term = definition(item) if kind == "ul" else None
                if term:
                    out += [".TP", term[0]]
                    out += text_lines(term[1])
                else:
                    out.append(r".IP \(bu 2" if kind == "ul" else f".IP {marker} 4")
                    out += text_lines(item)
        elif kind == "table":
            header, rows = body[0], body[1:]
            for row in rows:
                if len(row) != len(header):
                    fail(f"table row {row} does not match its header {header}")
                out += [".TP", r"\fB" + inline(row[0]) + r"\fR"]
                out += text_lines([row[1]])
                for name, cell in zip(header[2:], row[2:]):
                    if cell not in ("", "\u2014", "-"):
                        out += [".br"] + text_lines([f"{name[:1].upper()}{name[1:]}: {cell}."])
    return out


def options(block_list):
    """The usage block as SYNOPSIS and OPTIONS; what follows it stays prose."""
    if not block_list or block_list[0][0] != "code":
        fail('"Command line" must open with the usage block')
    usage, *rows = [line for line in block_list[0][1] if line.strip()]
    synopsis = [".SH SYNOPSIS"]
    words = usage.split()
    synopsis.append(".B " + literal(words[0]))
    for word in words[1:]:
        m = re.fullmatch(r"\[([A-Z]+)\]", word)
        if not m:
            fail(f"unexpected word in the usage line: {word}")
        synopsis.append(r"[\fI" + m.group(1) + r"\fR]")
    opts = [".SH OPTIONS"]
    for row in rows:
        m = re.fullmatch(r"\s+(-\w), (--[\w-]+)(?: <([A-Z]+)>)?\s{2,}(\S.*)", row)
        if not m:
            fail(f"unexpected option line: {row!r}")
        tag = r"\fB" + literal(m.group(1)) + r"\fR, \fB" + literal(m.group(2)) + r"\fR"
        if m.group(3):
            tag += r" \fI" + m.group(3) + r"\fR"
        opts += [".TP", tag] + text_lines([m.group(4)])
    if len(rows) == 0:
        fail("no options in the usage block")
    return synopsis, opts + render(block_list[1:])


def changelog_entry(path, version):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head = re.match(r"(\S+) \(([^)]+)\) ", text)
    trailer = re.search(r"^ -- .+>  \w{3}, (\d{1,2}) (\w{3}) (\d{4}) ", text, re.M)
    if not head or not trailer:
        fail(f"{path}: no Debian changelog entry")
    if head.group(2) != version:
        fail(f"{path}: the latest entry is {head.group(2)}, the project is {version}: "
             "add an entry for this version")
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    day, month, year = trailer.groups()
    return f"{year}-{months.index(month) + 1:02d}-{int(day):02d}"


def main():
    if len(sys.argv) != 6:
        fail("usage: gen_manpage.py README CHANGELOG VERSION SUMMARY OUT")
    readme_path, changelog, version, summary, out_path = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        opening, parts = sections(f.read())
    needed = ("Command line", "Exit statuses", "Configuration", "Logging",
              "Package and systemd")
    missing = [name for name in needed if name not in parts]
    if missing:
        fail(f"{readme_path} lacks the sections {missing}")
    date = changelog_entry(changelog, version)

    page = [f'.TH VIREO 8 "{date}" "vireo {version}" "System Administration"',
            # Paths and options read badly hyphenated or stretched.
            ".nh", ".ad l",
            ".SH NAME", r"vireo \- " + escape(summary[:1].lower() + summary[1:])]
    synopsis, opts = options(blocks(parts["Command line"]))
    page += synopsis
    page += [".SH DESCRIPTION"] + render(blocks(opening))
    page += opts
    page += [".SH EXIT STATUS"] + render(blocks(parts["Exit statuses"]))

    # The variables go to ENVIRONMENT; the rest of the section stays LOGGING.
    logging = blocks(parts["Logging"])
    variables = [b for b in logging
                 if b[0] == "ul" and all(definition(item) for _, item in b[1])]
    if not variables:
        fail('"Logging" lists no environment variables')
    page += [".SH ENVIRONMENT"] + render(variables)
    page += [".SH CONFIGURATION"] + render(blocks(parts["Configuration"]))
    page += [".SH LOGGING"] + render([b for b in logging if b not in variables])

    # FILES is the package's file list; the paragraphs around it are about
    # building the package and the service.
    files = [b for b in blocks(parts["Package and systemd"])
             if b[0] == "ul" and all(definition(item) for _, item in b[1])]
    if not files:
        fail('"Package and systemd" lists no files')
    page += [".SH FILES"] + render(files)
    page += [".SH SEE ALSO", r"\fBsystemd.service\fR(5), \fBsystemd\-tmpfiles\fR(8),"
             r" \fBtmpfiles.d\fR(5), \fBwvdial\fR(1)"]

    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
