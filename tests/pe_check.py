#!/usr/bin/env python3
"""Checks the Windows program's image: a PE32 console program for i386 that
imports KERNEL32.dll and msvcrt.dll alone, the calls the tool is built on,
the embedded manifest that asks for administrator execution, and the
version resource (read with pefile, as Windows reads it) agreeing with the project
version and the manifest.

  pe_check.py ravelmark.exe --version 1.0.0
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

import pefile

LICENSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "LICENSE")
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


def imported(image):
    """{dll name: [function names]}; functions imported by ordinal have no
    name and are left out."""
    return {entry.dll.decode("ascii"):
            [f.name.decode("ascii") for f in entry.imports if f.name]
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])}


def resource(image, kind, ident):
    """The bytes of the resource at kind/ident, in its first language."""
    assert hasattr(image, "DIRECTORY_ENTRY_RESOURCE"), "no resources"
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            if named.id == ident:
                data = named.directory.entries[0].data.struct
                return image.get_data(data.OffsetToData, data.Size)
    raise AssertionError(f"no resource {kind}/{ident}")


def check_version_resource(image, version):
    assert len(image.VS_FIXEDFILEINFO) == 1, image.VS_FIXEDFILEINFO
    fixed = image.VS_FIXEDFILEINFO[0]
    assert fixed.Signature == 0xFEEF04BD, hex(fixed.Signature)
    four = tuple(int(n) for n in version.split(".")) + (0,)
    for ms, ls in [(fixed.FileVersionMS, fixed.FileVersionLS),
                   (fixed.ProductVersionMS, fixed.ProductVersionLS)]:
        assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == four, \
            (hex(ms), hex(ls), four)
    assert fixed.FileType == 1, fixed.FileType  # VFT_APP
    blocks = {info.Key.decode(): info for info in image.FileInfo[0]}
    tables = blocks["StringFileInfo"].StringTable
    assert len(tables) == 1, tables
    # The language and code page must match the translation Windows looks
    # up ("0x0409 0x04b0").
    translation = blocks["VarFileInfo"].Var[0].entry[b"Translation"]
    language, code_page = (int(n, 16) for n in translation.split())
    table_key = tables[0].LangID.decode()
    assert table_key.upper() == f"{language:04X}{code_page:04X}", table_key
    fields = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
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
    image = pefile.PE(options.image)
    machine = image.FILE_HEADER.Machine
    assert machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], hex(machine)
    magic = image.OPTIONAL_HEADER.Magic
    assert magic == pefile.OPTIONAL_HEADER_MAGIC_PE, hex(magic)
    subsystem = image.OPTIONAL_HEADER.Subsystem
    assert subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"], \
        subsystem

    imports = imported(image)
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

    manifest = ET.fromstring(
        resource(image, pefile.RESOURCE_TYPE["RT_MANIFEST"], 1))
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
