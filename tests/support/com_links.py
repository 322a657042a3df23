"""Folders of COM<n> links for the tests: the library opens $OSTRANA_COM_DIR/COM<n> as COM n on Linux."""

import os
import tempfile


def com_link(directory, number):
    """The link in directory that the library opens as COM number when $OSTRANA_COM_DIR is directory."""
    return os.path.join(directory, "COM%d" % number)


def make_com_dir(prefix):
    """A fresh private folder for COM links under the temporary directory."""
    return tempfile.mkdtemp(prefix=prefix)
