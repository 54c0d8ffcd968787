"""Loopback FTP server for tests: one user with full rights on one folder.

The password comes from the environment (VELATRA_FTP_PASS), not the command line,
so it does not show in the process list.
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    # e l r a d f m w M T: every read, write, rename, delete, chmod and mtime right.
    authorizer.add_user(args.user, os.environ["VELATRA_FTP_PASS"], args.root,
                        perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "velatra test FTP ready"
    # No 3 s pause after a wrong password: the wrong-password tests stay quick.
    handler.auth_failed_timeout = 0
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")
    FTPServer(("127.0.0.1", args.port), handler).serve_forever()


if __name__ == "__main__":
    main()
