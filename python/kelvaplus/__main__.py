"""python -m kelvaplus: the package's version, and which library it loads.

    python -m kelvaplus --version     kelvaplus 1.0.0
    python -m kelvaplus --library     the path of the library that load() takes
"""

import sys

import kelvaplus

USAGE = """Usage: python -m kelvaplus [--version | --library]

  --version   print the version of the kelvaplus package and exit
  --library   load the Kelva Plus library as kelvaplus.load() does and print
              its path (exit status 1 when it cannot be loaded)
  -h, --help  show this help and exit
"""


def main(arguments):
    if arguments in (["-h"], ["--help"]):
        sys.stdout.write(USAGE)
        return 0
    if arguments == ["--version"]:
        print("kelvaplus %s" % kelvaplus.__version__)
        return 0
    if arguments == ["--library"]:
        try:
            kv = kelvaplus.load(handler=None)
        except OSError as error:
            print("kelvaplus: %s" % error, file=sys.stderr)
            return 1
        print(kv.path)
        return 0
    unknown = [argument for argument in arguments if argument not in ("--version", "--library", "-h", "--help")]
    if unknown:
        sys.stderr.write("python -m kelvaplus: unknown option '%s'\n" % unknown[0])
    else:
        sys.stderr.write("python -m kelvaplus: give one option\n")
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
