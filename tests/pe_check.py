#!/usr/bin/env python3
"""Checks the Windows program's image: a PE32 console program for i386 that
imports KERNEL32.dll and msvcrt.dll alone, the calls the tool is built on,
the embedded manifest that asks for administrator execution, and the
version resource, read as Windows reads it, agreeing with the project
version and the manifest.

  pe_check.py ravelmark.exe --version 1.0.0
"""

import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ET

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_CONSOLE = 3
RT_VERSION = 16
RT_MANIFEST = 24
VS_FFI_SIGNATURE = 0xFEEF04BD
LICENSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "LICENSE")
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


class Image:
    def __init__(self, data):
        self.data = data
        assert data[:2] == b"MZ", "not an MZ image"
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + 96
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, rsize, raw = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rsize), raw))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw
        raise AssertionError(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """{dll name: [function names]}"""
        result = {}
        rva = self.directories[1][0]
        while True:
            lookup, _, _, name, thunks = struct.unpack_from(
                "<IIIII", self.data, self.offset(rva))
            if name == 0:
                return result
            functions = []
            entry = self.offset(lookup or thunks)
            while True:
                value = struct.unpack_from("<I", self.data, entry)[0]
                if value == 0:
                    break
                if not value & 0x80000000:
                    functions.append(self.string(value + 2))
                entry += 4
            result[self.string(name)] = functions
            rva += 20

    def resource(self, *path):
        """The bytes of the resource at type/id, in its first language."""
        base = self.directories[2][0]
        entry_rva = base
        for wanted in list(path) + [None]:
            directory = self.offset(entry_rva)
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            found = None
            for i in range(named + numbered):
                ident, target = struct.unpack_from(
                    "<II", self.data, directory + 16 + 8 * i)
                if wanted is None or ident == wanted:
                    found = target
                    break
            assert found is not None, f"no resource {path}"
            entry_rva = base + (found & 0x7FFFFFFF)
            if not found & 0x80000000:
                break
        data_rva, size = struct.unpack_from("<II", self.data,
                                            self.offset(entry_rva))
        start = self.offset(data_rva)
        return self.data[start:start + size]


def version_block(data, offset=0):
    """One block of a VS_VERSIONINFO tree: (key, value, children, end).
    Every block is wLength, wValueLength, wType, a NUL-ended UTF-16 key,
    padding to 32 bits, the value, padding, then its child blocks."""
    length, value_length, text = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    if text:
        # A string value's length counts UTF-16 units, its NUL included.
        raw = data[position:position + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = data[position:position + value_length]
        position += value_length
    position = (position + 3) & ~3
    children = []
    while position < end:
        child = version_block(data, position)
        children.append(child[:3])
        position = (child[3] + 3) & ~3
    return key, value, children, end


def check_version_resource(image, version):
    key, fixed, children, _ = version_block(image.resource(RT_VERSION, 1))
    assert key == "VS_VERSION_INFO", key
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, _, _,
     file_type, _, _, _) = struct.unpack_from("<13I", fixed)
    assert signature == VS_FFI_SIGNATURE, hex(signature)
    four = tuple(int(n) for n in version.split(".")) + (0,)
    for ms, ls in [(file_ms, file_ls), (product_ms, product_ls)]:
        assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == four, \
            (hex(ms), hex(ls), four)
    assert file_type == 1, file_type  # VFT_APP
    blocks = {k: c for k, _, c in children}
    strings = blocks["StringFileInfo"]
    assert len(strings) == 1, strings
    table_key, _, table = strings[0]
    # The language and code page must match the translation Windows looks up.
    language, code_page = struct.unpack_from(
        "<HH", blocks["VarFileInfo"][0][1])
    assert table_key.upper() == f"{language:04X}{code_page:04X}", table_key
    fields = {k: v for k, v, _ in table}
    with open(LICENSE) as f:
        copyright_line = next(line.strip() for line in f
                              if line.startswith("Copyright"))
    expected = {"FileVersion": version, "ProductVersion": version,
                "ProductName": "ravelmark", "InternalName": "ravelmark",
                "OriginalFilename": "ravelmark.exe",
                "CompanyName": "The ravelmark project"}
    for name, value in expected.items():
        assert fields.get(name) == value, (name, fields.get(name))
    assert fields.get("FileDescription", "").strip(), fields
    assert copyright_line in fields["LegalCopyright"], fields
    assert "MIT" in fields["LegalCopyright"], fields
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    with open(options.image, "rb") as f:
        image = Image(f.read())
    assert image.machine == IMAGE_FILE_MACHINE_I386, hex(image.machine)
    assert image.magic == PE32_MAGIC, hex(image.magic)
    assert image.subsystem == SUBSYSTEM_CONSOLE, image.subsystem

    imports = image.imports()
    assert sorted(imports) == ["KERNEL32.dll", "msvcrt.dll"], sorted(imports)
    for dll, functions in [
            ("KERNEL32.dll", ["CreateFileW", "SetFilePointer", "ReadFile",
                              "WriteFile", "CloseHandle",
                              "QueryPerformanceCounter",
                              "QueryPerformanceFrequency", "GetStdHandle",
                              "GetConsoleMode", "WriteConsoleW",
                              "WideCharToMultiByte"]),
            ("msvcrt.dll", ["_vsnwprintf", "_aligned_malloc", "_aligned_free",
                            "__wgetmainargs"])]:
        missing = set(functions) - set(imports[dll])
        assert not missing, f"{dll} lacks {sorted(missing)}"
    # The millisecond tick counter is too coarse to time a pass with.
    assert "GetTickCount" not in imports["KERNEL32.dll"]
    # The C runtime's wide output cuts a line at a character it cannot
    # convert; messages go out through the console and the code page.
    for cut_short in ["wprintf", "fwprintf", "vwprintf", "putws", "fputws"]:
        assert cut_short not in imports["msvcrt.dll"], cut_short

    manifest = ET.fromstring(image.resource(RT_MANIFEST, 1))
    identity = manifest.find(ASM_V1 + "assemblyIdentity")
    assert identity is not None
    assert identity.attrib == {"type": "win32", "name": "ravelmark",
                               "version": options.version + ".0",
                               "processorArchitecture": "x86"}, identity.attrib
    description = manifest.find(ASM_V1 + "description")
    assert description is not None and description.text.strip()
    assert "\n" not in description.text.strip()
    level = manifest.find(f"{ASM_V3}trustInfo/{ASM_V3}security/"
                          f"{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    assert level is not None, "no requestedExecutionLevel"
    assert level.attrib == {"level": "requireAdministrator",
                            "uiAccess": "false"}, level.attrib
    fields = check_version_resource(image, options.version)
    print("PE32 i386 console program; imports", ", ".join(sorted(imports)),
          "; manifest requires administrator; version", options.version)
    for name, value in sorted(fields.items()):
        print(f"  {name}: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
