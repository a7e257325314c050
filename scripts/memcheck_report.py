"""Reads a valgrind memcheck XML report and fails (exit status 1) when an
error record touches the extension given: any error kind with one of its
frames in the extension, or a definitely lost block whose allocation stack
passes through it. Other records are summed up as noise."""
import collections
import os
import sys
import xml.etree.ElementTree as ElementTree


def frames(error):
    stack = error.find("stack")
    for frame in stack.findall("frame") if stack is not None else []:
        yield frame.findtext("obj") or "", frame.findtext("fn") or "?"


def describe(error):
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    lines = ["%s: %s" % (error.findtext("kind"), what)]
    lines += ["    %s (%s)" % (fn, os.path.basename(obj)) for obj, fn in frames(error)]
    return "\n".join(lines)


def main(report, extension):
    extension = os.path.realpath(extension)
    root = ElementTree.parse(report).getroot()
    ours, noise = [], collections.Counter()
    for error in root.iter("error"):
        kind = error.findtext("kind")
        touches = any(os.path.realpath(obj) == extension for obj, _ in frames(error) if obj)
        if touches and (not kind.startswith("Leak_") or kind == "Leak_DefinitelyLost"):
            ours.append(error)
        else:
            noise[kind] += 1
    print("memcheck: %d record(s) in skorvin; elsewhere: %s"
          % (len(ours), dict(noise) or "none"))
    for error in ours:
        print(describe(error))
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
