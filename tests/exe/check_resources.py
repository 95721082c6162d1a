#!/usr/bin/python3
"""Checks the resources that qm2.exe holds, as stored in the file (read with
Debian's python3-pefile), not as the resource script says them:

- every resource is stored under language 1033;
- icons 1 to 6 are 16/32/48 px at 24 then 32 bits per pixel, each an
  uncompressed DIB with a one-bit mask of the right size, the 32-bit ones
  with alpha;
- the one icon group is named "IDI_AAA_ICON" and lists icons 1 to 6 with
  their sizes, depths and byte counts;
- the version block named "VS_VERSION_INFO" and version block 1 are the same
  bytes, and that block holds the fixed part, the string table "080904b0"
  with its keys in order, and the translation;
- the application manifest, number 1, is the committed file's bytes, and, read
  as XML, sets the UTF-8 code page, runs as the invoker without UI access,
  names the supported systems from Vista to 10/11, declares DPI awareness
  (dpiAware "true" in the 2005 WindowsSettings namespace, dpiAwareness
  "PerMonitorV2, System" in the 2016 one), and sets nothing else.

    check_resources.py <qm2.exe> [<qm2.manifest>]
"""
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANGUAGE = 1033
IMAGES = [(1, 16, 24), (2, 32, 24), (3, 48, 24), (4, 16, 32), (5, 32, 32), (6, 48, 32)]
FIXED = {
    "signature": 0xFEEF04BD, "structure version": 0x00010000,
    "file version": (0x00000002, 0x0002004A), "product version": (0x00000002, 0x0002004A),
    "flags mask": 0x17, "flags": 0, "os": 0x4, "type": 0x1, "subtype": 0, "date": (0, 0),
}
STRINGS = [
    ("CompanyName", "Quillmarsh Mod"),
    ("FileDescription", "Quillmarsh"),
    ("FileVersion", "0, 2, 8, 72"),
    ("InternalName", "Quillmarsh 2"),
    ("LegalCopyright", "Copyright (C) 2026 Quillmarsh Mod team"),
    ("OriginalFilename", "qm2.exe"),
    ("ProductName", "Quillmarsh 2"),
    ("ProductVersion", "0, 2, 8, 72"),
]

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
    return ok


def resources(pe):
    """{type id: {name or id: {language: bytes}}} from the resource directory."""
    table = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        names = table.setdefault(kind.id if kind.name is None else str(kind.name), {})
        for entry in kind.directory.entries:
            key = entry.id if entry.name is None else str(entry.name)
            for lang in entry.directory.entries:
                d = lang.data.struct
                names.setdefault(key, {})[lang.id] = pe.get_data(d.OffsetToData, d.Size)
    return table


def check_icons(icons):
    check(sorted(icons) == [1, 2, 3, 4, 5, 6], f"icon IDs are 1..6 (found {sorted(icons)})")
    for number, size, depth in IMAGES:
        data = icons.get(number, {}).get(LANGUAGE)
        if not check(data is not None, f"icon {number} under language {LANGUAGE}"):
            continue
        header = struct.unpack_from("<IiiHHII", data, 0)
        check(header[:6] == (40, size, 2 * size, 1, depth, 0),
              f"icon {number}: BITMAPINFOHEADER 40 bytes, {size}x{size} (height {2 * size}),"
              f" 1 plane, {depth} bpp, uncompressed (found {header[:6]})")
        stride = (size * depth // 8 + 3) // 4 * 4
        mask_stride = (size + 31) // 32 * 4
        expected = 40 + stride * size + mask_stride * size
        check(len(data) == expected, f"icon {number}: {expected} bytes (found {len(data)})")
        if len(data) != expected:
            continue
        # The rows are bottom-up: row 0 is the bottom line.
        mask = 40 + stride * size

        def clear(x, y):
            return bool(data[mask + y * mask_stride + x // 8] & (0x80 >> (x % 8)))
        mid = size // 2
        check(clear(0, 0) and clear(size - 1, size - 1) and not clear(mid, mid),
              f"icon {number}: mask clears the corners and keeps the middle")
        if depth == 32:
            alpha = data[40 + 3:mask:4]
            check(alpha[0] < 64 and alpha[mid * size + mid] == 255
                  and any(64 <= a < 255 for a in alpha),
                  f"icon {number}: alpha near 0 at the corner, 255 in the middle, partial at edges")
            check(all((a < 128) == clear(i % size, i // size) for i, a in enumerate(alpha)),
                  f"icon {number}: mask clears exactly the pixels with alpha below one half")


def check_group(groups, icons):
    check(list(groups) == ["IDI_AAA_ICON"], f"the one icon group is IDI_AAA_ICON (found {list(groups)})")
    data = groups.get("IDI_AAA_ICON", {}).get(LANGUAGE)
    if not check(data is not None, f"icon group under language {LANGUAGE}"):
        return
    check(struct.unpack_from("<HHH", data, 0) == (0, 1, 6) and len(data) == 6 + 14 * 6,
          "icon group header: icons, six entries")
    for i, (number, size, depth) in enumerate(IMAGES):
        if 6 + 14 * (i + 1) > len(data):
            break
        entry = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        length = len(icons.get(number, {}).get(LANGUAGE, b""))
        check(entry == (size, size, 0, 0, 1, depth, length, number),
              f"icon group entry {i + 1}: icon {number}, {size}x{size}, {depth} bpp, {length} bytes"
              f" (found {entry})")


def version_nodes(data, offset, end):
    """The nodes of a version block between offset and end:
    (key, value type, value length, value bytes, children)."""
    nodes = []
    while offset < end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length < 6 or offset + length > end:
            raise ValueError(f"bad node length {length} at {offset}")
        key_end = data.index(b"\0\0", offset + 6)
        while (key_end - offset) % 2:
            key_end = data.index(b"\0\0", key_end + 1)
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_at:value_at + value_bytes]
        children_at = (value_at + value_bytes + 3) & ~3
        children = version_nodes(data, children_at, offset + length) \
            if children_at < offset + length else []
        nodes.append((key, kind, value_length, value, children))
        offset = (offset + length + 3) & ~3
    return nodes


def check_version(versions):
    check(sorted(map(str, versions)) == ["1", "VS_VERSION_INFO"],
          f"version blocks: VS_VERSION_INFO and 1 (found {list(versions)})")
    named = versions.get("VS_VERSION_INFO", {}).get(LANGUAGE)
    numbered = versions.get(1, {}).get(LANGUAGE)
    check(named is not None and numbered is not None,
          f"both version blocks under language {LANGUAGE}")
    if named is None:
        return
    check(named == numbered, "version block VS_VERSION_INFO equals version block 1 byte for byte")
    total = struct.unpack_from("<H", named, 0)[0]
    check(total == len(named), f"version block length {total} matches its resource size {len(named)}")
    try:
        (root,) = version_nodes(named, 0, total)
    except ValueError as e:
        check(False, f"version block parses: {e}")
        return
    key, _, _, fixed, children = root
    check(key == "VS_VERSION_INFO" and len(fixed) == 52, "root node VS_VERSION_INFO with a 52-byte fixed part")
    f = struct.unpack("<13I", fixed) if len(fixed) == 52 else (0,) * 13
    found = {
        "signature": f[0], "structure version": f[1], "file version": (f[2], f[3]),
        "product version": (f[4], f[5]), "flags mask": f[6], "flags": f[7], "os": f[8],
        "type": f[9], "subtype": f[10], "date": (f[11], f[12]),
    }
    for field, value in FIXED.items():
        check(found[field] == value, f"fixed part {field} = {value} (found {found[field]})")

    check([c[0] for c in children] == ["StringFileInfo", "VarFileInfo"],
          f"StringFileInfo then VarFileInfo (found {[c[0] for c in children]})")
    kids = {c[0]: c for c in children}
    tables = kids.get("StringFileInfo", (None,) * 5)[4] or []
    check([t[0] for t in tables] == ["080904b0"], f"one string table 080904b0 (found {[t[0] for t in tables]})")
    if tables:
        strings = [(k, v.decode("utf-16-le").rstrip("\0"), n, kind)
                   for k, kind, n, v, _ in tables[0][4]]
        check([s[0] for s in strings] == [k for k, _ in STRINGS],
              f"string keys in order (found {[s[0] for s in strings]})")
        got = {k: (v, n, kind) for k, v, n, kind in strings}
        for k, v in STRINGS:
            check(got.get(k) == (v, len(v) + 1, 1),
                  f'{k} = "{v}", text, {len(v) + 1} characters with the zero (found {got.get(k)})')
    var = kids.get("VarFileInfo", (None,) * 5)[4] or []
    check([(k, kind, v) for k, kind, _, v, _ in var] == [("Translation", 0, b"\x09\x08\xb0\x04")],
          "Translation 0x0809, 1200")


ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}
# Every element the manifest may hold: anything else (a dependency, another
# window setting) is a setting nobody asked for.
MANIFEST_ELEMENTS = {
    f"{{{ASM_V1}}}assembly", f"{{{ASM_V3}}}trustInfo", f"{{{ASM_V3}}}security",
    f"{{{ASM_V3}}}requestedPrivileges", f"{{{ASM_V3}}}requestedExecutionLevel",
    f"{{{COMPATIBILITY}}}compatibility", f"{{{COMPATIBILITY}}}application",
    f"{{{COMPATIBILITY}}}supportedOS", f"{{{ASM_V3}}}application",
    f"{{{ASM_V3}}}windowsSettings", f"{{{SETTINGS_2019}}}activeCodePage",
    f"{{{SETTINGS_2005}}}dpiAware", f"{{{SETTINGS_2016}}}dpiAwareness",
}
# The window settings, each once, in its own namespace, with its exact text.
# The system looks a setting up by name and namespace: in another namespace
# it is ignored.
WINDOWS_SETTINGS = [
    ("activeCodePage", SETTINGS_2019, "UTF-8"),
    ("dpiAware", SETTINGS_2005, "true"),
    ("dpiAwareness", SETTINGS_2016, "PerMonitorV2, System"),
]


def check_manifest(manifests, source):
    check(list(manifests) == [1], f"one manifest, number 1 (found {list(manifests)})")
    data = manifests.get(1, {}).get(LANGUAGE)
    if not check(data is not None, f"manifest under language {LANGUAGE}"):
        return
    if source:
        with open(source, "rb") as f:
            check(data == f.read(), f"the manifest is {source} byte for byte")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        check(False, f"the manifest parses as XML: {e}")
        return
    check(root.tag == f"{{{ASM_V1}}}assembly" and root.get("manifestVersion") == "1.0",
          f"root element assembly, manifestVersion 1.0 (found {root.tag})")
    tags = {e.tag for e in root.iter()}
    check(tags <= MANIFEST_ELEMENTS, f"no element beyond the known settings (extra: {tags - MANIFEST_ELEMENTS})")
    # Each setting once, where the system reads it, with no attributes.
    expected = sorted((f"{{{ns}}}{name}", text, ()) for name, ns, text in WINDOWS_SETTINGS)
    names = {tag for tag, _, _ in expected}
    placed = root.findall(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings/*")
    found = sorted((e.tag, e.text or "", tuple(sorted(e.attrib.items()))) for e in placed)
    anywhere = [e.tag for e in root.iter() if e.tag in names]
    check(found == expected and len(anywhere) == len(expected),
          "windowsSettings: " + ", ".join(f'{name} "{text}" ({ns})' for name, ns, text in WINDOWS_SETTINGS)
          + f", each once and nowhere else (found {found}; anywhere {anywhere})")
    levels = [dict(e.attrib) for e in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
    check(levels == [{"level": "asInvoker", "uiAccess": "false"}],
          f"requestedExecutionLevel asInvoker, uiAccess false (found {levels})")
    oses = [e.get("Id") for e in root.findall(
        f"{{{COMPATIBILITY}}}compatibility/{{{COMPATIBILITY}}}application/{{{COMPATIBILITY}}}supportedOS")]
    check(sorted(oses) == sorted(SUPPORTED_OS),
          f"supportedOS Vista, 7, 8, 8.1, 10/11 once each (found {oses})")


def main():
    pe = pefile.PE(sys.argv[1], fast_load=False)
    if not check(hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"), "the file has a resource directory"):
        return 1
    table = resources(pe)
    check(set(table) == {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST},
          f"resource types: icon, icon group, version, manifest (found {sorted(table, key=str)})")
    languages = {lang for names in table.values() for langs in names.values() for lang in langs}
    check(languages == {LANGUAGE}, f"every resource under language {LANGUAGE} (found {languages})")
    check_icons(table.get(RT_ICON, {}))
    check_group(table.get(RT_GROUP_ICON, {}), table.get(RT_ICON, {}))
    check_version(table.get(RT_VERSION, {}))
    check_manifest(table.get(RT_MANIFEST, {}), sys.argv[2] if len(sys.argv) > 2 else None)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
