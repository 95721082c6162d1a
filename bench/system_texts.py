#!/usr/bin/python3
"""The longest system error texts that Wine carries, by language.

    /usr/bin/python3 bench/system_texts.py [DLL...]

Reads the message tables of Wine's own kernelbase.dll (by default the 32-bit
one that Debian's wine32 installs), where FormatMessage finds the system's
texts, and prints for each language the number of texts and the longest one
in characters and in bytes of UTF-8 (what FormatMessageA gives a program that
runs in the UTF-8 code page), with its code. The launcher's failure message
buffer must hold the longest with room to spare; Windows' own texts are
longer than Wine's (see the comment on the buffer in launcher/launcher.cpp).
"""
import glob
import struct
import sys

import pefile

RT_MESSAGETABLE = 11
DEFAULT = "/usr/lib/*/wine/i386-windows/kernelbase.dll"


def texts(data):
    """(code, text) for every entry of one message-table resource."""
    count = struct.unpack_from("<I", data, 0)[0]
    for block in range(count):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * block)
        for code in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, offset)
            raw = data[offset + 4:offset + length]
            offset += length
            text = raw.decode("utf-16-le" if flags & 1 else "latin-1").rstrip("\0")
            yield code, text


def tables(path):
    """(language id, data) for each message table in the DLL at `path`."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_MESSAGETABLE:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                yield language.id, pe.get_data(entry.OffsetToData, entry.Size)


def main():
    paths = sys.argv[1:] or sorted(glob.glob(DEFAULT))
    if not paths:
        sys.exit(f"no kernelbase.dll at {DEFAULT}: install wine32")
    for path in paths:
        rows = []
        for language, data in tables(path):
            entries = list(texts(data))
            code, text = max(entries, key=lambda e: len(e[1].encode("utf-8")))
            rows.append((len(text.encode("utf-8")), language, len(entries), len(text), code))
        rows.sort(reverse=True)
        print(path)
        print(f"| language | texts | longest (characters) | longest (UTF-8 bytes) | code |")
        print(f"|---|---|---|---|---|")
        for size, language, count, characters, code in rows:
            print(f"| 0x{language:04x} | {count} | {characters} | {size} | {code} |")
        overall = rows[0]
        print(f"\nlongest of all: {overall[0]} bytes of UTF-8 ({overall[3]} characters), "
              f"code {overall[4]}, language 0x{overall[1]:04x}")


if __name__ == "__main__":
    main()
