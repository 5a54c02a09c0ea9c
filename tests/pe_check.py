#!/usr/bin/env python3
"""Checks the Windows program's image: a PE32 console program for i386 that
imports KERNEL32.dll and msvcrt.dll alone, the calls the tool is built on,
and the embedded manifest that asks for administrator execution.

  pe_check.py ravelmark.exe
"""

import struct
import sys
import xml.etree.ElementTree as ET

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_CONSOLE = 3
RT_MANIFEST = 24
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


def main():
    with open(sys.argv[1], "rb") as f:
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
                              "QueryPerformanceFrequency"]),
            ("msvcrt.dll", ["wprintf", "_aligned_malloc", "_aligned_free",
                            "__wgetmainargs"])]:
        missing = set(functions) - set(imports[dll])
        assert not missing, f"{dll} lacks {sorted(missing)}"
    # The millisecond tick counter is too coarse to time a pass with.
    assert "GetTickCount" not in imports["KERNEL32.dll"]

    manifest = ET.fromstring(image.resource(RT_MANIFEST, 1))
    identity = manifest.find(ASM_V1 + "assemblyIdentity")
    assert identity is not None
    assert identity.attrib == {"type": "win32", "name": "ravelmark",
                               "version": "1.0.0.0",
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
    print("PE32 i386 console program; imports", ", ".join(sorted(imports)),
          "; manifest requires administrator")
    return 0


if __name__ == "__main__":
    sys.exit(main())
