"""The binding against the C header, its error classes and its loading."""

import ctypes
import ctypes.util
import os
import re

import pytest

import vq9drv
from vq9drv import _library, errors
from conftest import SOURCE

HEADER = open(os.path.join(SOURCE, "include", "vq9drv.h")).read()

C_TYPES = {
    "void": None,
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "int16_t": ctypes.c_int16,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "void*": ctypes.c_void_p,
    "VQ9_IsrFunction": _library.IsrFunction,
    "VQ9_ErrorCallback": _library.ErrorCallback,
}


def c_type(decl):
    decl = decl.replace("const ", "").replace(" *", "*").strip()
    if decl.endswith("*") and decl != "void*":
        return ctypes.POINTER(C_TYPES[decl[:-1]])
    return C_TYPES[decl]


def header_prototypes():
    code = re.sub(r"^#.*$", "", re.sub(r"/\*.*?\*/", "", HEADER, flags=re.S), flags=re.M)
    found = {}
    for ret, name, params in re.findall(
        r"VQ9_API\s+(\w+)\s+VQ9_CALL\s+(\w+)\s*\(([^)]*)\)", code
    ):
        args = [c_type(" ".join(p.split()[:-1])) for p in params.split(",")]
        found[name] = (c_type(ret), args)
    return found


def test_every_export_has_the_header_types():
    exports = [
        line.strip()
        for line in open(os.path.join(SOURCE, "lib", "api", "vq9drv.exports"))
        if line.strip() and not line.startswith("#")
    ]
    assert sorted(_library.PROTOTYPES) == sorted(exports)
    assert header_prototypes() == _library.PROTOTYPES


def test_error_bits_have_the_header_names():
    for name, value in re.findall(r"(Err\w+)\s*=\s*(0x[0-9A-Fa-f]+)", HEADER):
        assert errors.ERROR_BITS.get(int(value, 16)) == name


@pytest.mark.parametrize(
    "word, sticky_new, cls, named",
    [
        (0x00010000, 0, vq9drv.IllegalParamError, "ErrIllegalParam"),
        (0x00020000, 0, vq9drv.I2CError, "ErrI2C"),
        (0x00040000, 0, vq9drv.Vq9TimeoutError, "ErrTimeout"),
        (0x00060000, 0, vq9drv.Vq9TimeoutError, "ErrI2C|ErrTimeout"),
        (0x00010040, 0, vq9drv.IllegalParamError, "ErrMissedIrq|ErrIllegalParam"),
        (0x00000040, 0x40, vq9drv.BoardFaultError, "ErrMissedIrq"),
        (0x00800000, 0, vq9drv.Vq9Error, "0x00800000"),
    ],
)
def test_error_word_raises_the_class_naming_its_bits(word, sticky_new, cls, named):
    e = errors.error_for(word, 3, "VQ9_Call", sticky_new)
    assert type(e) is cls and e.word == word and e.handle == 3
    assert named in str(e) and "board 3" in str(e)


def test_timeout_and_illegal_param_are_also_the_builtin_kinds():
    assert issubclass(vq9drv.Vq9TimeoutError, TimeoutError)
    assert issubclass(vq9drv.IllegalParamError, ValueError)


def test_library_not_found_lists_where_it_looked(monkeypatch, tmp_path):
    missing = str(tmp_path / "libnothere.so")
    with pytest.raises(vq9drv.LibraryNotFoundError) as e:
        vq9drv.load(missing)
    assert missing in str(e.value) and "cmake --install" in str(e.value)

    monkeypatch.setenv("VQ9DRV_LIBRARY", missing)
    with pytest.raises(vq9drv.LibraryNotFoundError) as e:
        vq9drv.load()
    assert "$VQ9DRV_LIBRARY: " + missing in str(e.value)

    monkeypatch.delenv("VQ9DRV_LIBRARY")
    monkeypatch.setenv("LD_LIBRARY_PATH", str(tmp_path))
    places = [where for where, _ in _library.candidates()]
    assert places[-1] == "the system's library search path"


def test_a_library_without_the_exports_is_refused(tmp_path):
    with pytest.raises(vq9drv.LibraryNotFoundError, match="not this library"):
        vq9drv.load(ctypes.util.find_library("m") or "libm.so.6")
