"""A source build on a machine without the Zarr reader's Debian packages stops at
configure time with one message naming every package it lacks and the apt-get
line that installs them. The missing packages are mimicked: pkg-config looks
in a folder holding only some of the .pc files, CMake is told not to look for
a package or to ignore /usr."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def find_cmake():
    """The venv's CMake (the build's), else one on PATH that runs."""
    for cmake in (shutil.which("cmake", path=str(Path(sys.executable).parent)),
                  shutil.which("cmake")):
        if cmake and subprocess.run([cmake, "--version"], capture_output=True).returncode == 0:
            return cmake
    return None


CMAKE = find_cmake()
PC_FILES = {"libzstd": "libzstd-dev", "blosc": "libblosc-dev", "zlib": "zlib1g-dev"}
NO_PKG_CONFIG = "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"
NO_JSON = "-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"
NOTHING_IN_USR = "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local"

pytestmark = pytest.mark.skipif(CMAKE is None, reason="no cmake")


def pc_folder(tmp_path, keep):
    """A pkg-config search folder with the system's .pc files of ``keep`` only."""
    folder = tmp_path / "pkgconfig"
    folder.mkdir()
    for name in keep:
        where = subprocess.run(["pkg-config", "--variable=pcfiledir", name],
                               capture_output=True, text=True).stdout.strip()
        if not where:
            pytest.skip(f"pkg-config does not know {name} here")
        shutil.copy(Path(where) / f"{name}.pc", folder)
    return folder


def configure(build, options=(), pkg_config_libdir=None):
    # (not the sanitizer runtime the checked suite preloads into Python)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PKG_CONFIG", "LD_PRELOAD"))}
    if pkg_config_libdir is not None:
        env["PKG_CONFIG_LIBDIR"] = str(pkg_config_libdir)
    return subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(build), "-DBUILD_TESTING=OFF",
                           *options], capture_output=True, text=True, env=env, timeout=300)


def assert_one_message(proc, missing):
    out = proc.stdout + proc.stderr
    assert proc.returncode != 0, out
    assert out.count("CMake Error") == 1, out
    lines = [line.strip() for line in out.splitlines()]
    names = " ".join(missing)
    i = lines.index("korva's Zarr reader needs these Debian/Ubuntu packages, not found here:")
    assert lines[i + 1:i + 7] == ["", names, "", "Install them with:", "",
                                  f"sudo apt-get install {names}"], out
    assert "carries these libraries and needs" in out


# (options, .pc files pkg-config sees or None for the system's, packages named)
CASES = {
    "all missing, no pkg-config": (
        [NO_PKG_CONFIG, NO_JSON, NOTHING_IN_USR], None,
        ["nlohmann-json3-dev", "pkg-config", "libzstd-dev", "libblosc-dev", "zlib1g-dev"]),
    "all missing": ([NO_JSON], [], ["nlohmann-json3-dev", "libzstd-dev", "libblosc-dev",
                                    "zlib1g-dev"]),
    "pkg-config only (headers and libraries there)": ([NO_PKG_CONFIG], None, ["pkg-config"]),
    "JSON parser only": ([NO_JSON], None, ["nlohmann-json3-dev"]),
    "blosc only": ([], ["libzstd", "zlib"], ["libblosc-dev"]),
}


@pytest.mark.parametrize("options, pc_files, missing", CASES.values(), ids=CASES.keys())
def test_configure_names_every_missing_package_once(tmp_path, options, pc_files, missing):
    libdir = None if pc_files is None else pc_folder(tmp_path, pc_files)
    assert_one_message(configure(tmp_path / "build", options, libdir), missing)


def test_configure_again_after_installing_them(tmp_path):
    """Nothing that failed is kept in the cache: once the packages are there the
    same build folder configures."""
    build = tmp_path / "build"
    assert_one_message(configure(build, pkg_config_libdir=pc_folder(tmp_path, [])),
                       list(PC_FILES.values()))
    proc = configure(build)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "CMake Error" not in proc.stdout + proc.stderr
