"""Reads the version resource of a Windows PE file (a DLL or an .exe) and
prints what it holds, one "Key: value" line each: FixedFileVersion and
FixedProductVersion (from the binary part, as a.b.c.d), FileType, then every
string of its StringFileInfo tables.

    python3 read_version_resource.py kelvaplus.dll

Standard library only: it follows the PE headers to the resource section,
takes the first RT_VERSION (16) resource and walks its blocks. Exit status 1
when the file has no version resource, 2 when it is no PE file.
"""

import struct
import sys

RT_VERSION = 16


class NotPe(Exception):
    pass


def sections_and_resources(data):
    if data[:2] != b"MZ":
        raise NotPe("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotPe("no PE signature")
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    sections = []
    first = optional + optional_size
    for i in range(count):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, first + 40 * i + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))
    return sections, resource_rva, resource_size


def file_offset(sections, rva):
    for virtual_address, size, raw_pointer in sections:
        if virtual_address <= rva < virtual_address + size:
            return raw_pointer + rva - virtual_address
    raise NotPe("address 0x%x is in no section" % rva)


def first_entry(data, base, directory, wanted_id=None):
    named, ids = struct.unpack_from("<HH", data, directory + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        if wanted_id is not None and (name & 0x80000000 or name != wanted_id):
            continue
        return target
    return None


def version_resource(data):
    sections, rva, size = sections_and_resources(data)
    if rva == 0 or size == 0:
        return None
    base = file_offset(sections, rva)
    target = first_entry(data, base, base, RT_VERSION)
    # type -> name -> language -> data entry
    for _ in range(2):
        if target is None or not target & 0x80000000:
            return None
        target = first_entry(data, base, base + (target & 0x7FFFFFFF))
    if target is None or target & 0x80000000:
        return None
    data_rva, data_size = struct.unpack_from("<II", data, base + target)
    start = file_offset(sections, data_rva)
    return data[start:start + data_size]


def align4(offset):
    return (offset + 3) & ~3


def read_block(blob, offset):
    """One block: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[key_start:key_end].decode("utf-16-le")
    position = align4(key_end + 2)
    if kind == 1:  # text, its length in characters with the terminating zero
        raw = blob[position:position + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = blob[position:position + value_length]
        position += value_length
    children = []
    position = align4(position)
    while position < end:
        child = read_block(blob, position)
        children.append(child)
        position = align4(child[3])
    return key, value, children, end


def describe(blob):
    key, fixed, children, _ = read_block(blob, 0)
    if key != "VS_VERSION_INFO":
        raise NotPe("the version resource starts with %r" % key)
    lines = []
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed, 0)
    if signature != 0xFEEF04BD:
        raise NotPe("no VS_FIXEDFILEINFO signature")
    file_type, = struct.unpack_from("<I", fixed, 36)
    lines.append("FixedFileVersion: %d.%d.%d.%d" % (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF))
    lines.append("FixedProductVersion: %d.%d.%d.%d"
                 % (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF))
    lines.append("FileType: %s" % {1: "application", 2: "DLL"}.get(file_type, str(file_type)))
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for table_key, _, strings, _ in tables:
            for string_key, value, _, _ in strings:
                lines.append("%s: %s" % (string_key, value))
    return lines


def main(arguments):
    if len(arguments) != 1:
        sys.stderr.write("usage: read_version_resource.py FILE\n")
        return 2
    with open(arguments[0], "rb") as pe_file:
        data = pe_file.read()
    try:
        blob = version_resource(data)
        if blob is None:
            sys.stderr.write("%s has no version resource\n" % arguments[0])
            return 1
        for line in describe(blob):
            print(line)
    except (NotPe, struct.error, UnicodeDecodeError) as error:
        sys.stderr.write("%s: not a readable PE file: %s\n" % (arguments[0], error))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
