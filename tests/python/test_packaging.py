"""pip builds the package offline with the system's setuptools."""

import os
import shutil
import zipfile

from conftest import SOURCE, run_python


def test_pip_builds_a_wheel_with_the_vq9_command(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(SOURCE, "python"), src,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    r = run_python("-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                   "-w", str(tmp_path / "dist"), str(src), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = (tmp_path / "dist").glob("vq9drv-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert "vq9drv/cli.py" in names and "vq9drv/_installed.py" not in names
    entry_points = next(n for n in names if n.endswith("entry_points.txt"))
    assert "vq9 = vq9drv.cli:main" in zipfile.ZipFile(wheel).read(entry_points).decode()
