"""Builds the skorvin extension from the C++17 units under skorvin/."""
import os
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


def _without_interpreter_library(args):
    # The host process provides the interpreter's symbols, so the link takes
    # neither its library directory nor its run path.
    return [a for a in args if not (a.startswith("-L") or a.startswith("-Wl,-rpath"))]


class BuildExt(build_ext):
    def finalize_options(self):
        super().finalize_options()
        libdir = sysconfig.get_config_var("LIBDIR")
        self.library_dirs = [d for d in self.library_dirs if d != libdir]

    def get_libraries(self, ext):
        return list(ext.libraries)

    def build_extensions(self):
        self.compiler.linker_so = _without_interpreter_library(self.compiler.linker_so)
        super().build_extensions()


# Warnings fail only the project's own builds (scripts/setup.sh sets this):
# a user's compiler may warn about things this one does not.
werror = ["-Werror"] if os.environ.get("SKORVIN_WERROR") == "1" else []

skorvin = Extension(
    "skorvin",
    sources=[
        "skorvin/runtime.cpp",
        "skorvin/prediction_table.cpp",
        "skorvin/startup.cpp",
        "skorvin/function_type.cpp",
        "skorvin/features.cpp",
    ],
    depends=[
        "skorvin/runtime.h",
        "skorvin/prediction_table.h",
        "skorvin/function_type.h",
        "skorvin/features.h",
    ],
    language="c++",
    extra_compile_args=[
        "-std=c++17",
        "-Wall",
        "-Wextra",
        *werror,
        "-fvisibility=hidden",
        "-fvisibility-inlines-hidden",
        "-fno-exceptions",
        "-fno-rtti",
    ],
    # Nothing of the C++ runtime library is used; loading it costs start-up time.
    extra_link_args=["-Wl,--as-needed"],
)

setup(
    name="skorvin",
    version="0.1.0",
    description="Cross-tabulated per-key features from training and test frames",
    python_requires="==3.6.*",
    install_requires=["pandas==1.1.5", "numpy==1.19.5"],
    ext_modules=[skorvin],
    cmdclass={"build_ext": BuildExt},
)
