"""Where, under an installation prefix, this Python finds packages (run by cmake --install).

Prints the directory relative to the prefix, of the form lib/<python>/<site-packages>: one that
the interpreter searches when there is one under the prefix (Debian: lib/python3/dist-packages
under /usr, lib/python3.X/dist-packages under /usr/local, the user's site under ~/.local), else
lib/python3.X/site-packages, which then needs PYTHONPATH. A second line says which.
"""

import os
import site
import sys


def main(prefix):
    prefix = os.path.normpath(os.path.abspath(prefix))
    searched = list(site.getsitepackages())
    if site.ENABLE_USER_SITE is not False:
        searched.append(site.getusersitepackages())
    for directory in searched:
        relative = os.path.relpath(os.path.normpath(directory), prefix)
        parts = relative.split(os.sep)
        # Three levels, as the extension's run path to the library assumes.
        if len(parts) == 3 and parts[0] == "lib":
            print(relative)
            print("searched")
            return
    print(os.path.join("lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                       "site-packages"))
    print("not searched")


if __name__ == "__main__":
    main(sys.argv[1])
