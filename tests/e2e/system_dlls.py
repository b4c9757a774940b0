"""The one list of the DLLs that every Windows system has: the only ones the Windows exe may
import (the exe test under Wine and the package test both check against it)."""

SYSTEM_DLLS = frozenset({
    "kernel32.dll", "ntdll.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll", "advapi32.dll",
    "shell32.dll", "ole32.dll", "shlwapi.dll", "ws2_32.dll", "bcrypt.dll", "synchronization.dll",
})


def is_system_dll(name):
    """Whether a DLL name (any case) is one every Windows system has, API sets included."""
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith("api-ms-win-")
