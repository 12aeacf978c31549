import sys

from lumo.cli import main


def run(argv):
    # The service is a command of its own, so that the reading command's
    # options stay as they are; its module loads only when asked for.
    if argv[:1] == ["serve"]:
        from lumo.serve import main as serve
        return serve(argv[1:])
    return main(argv)


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
