"""The jobs of rq_anchor.py, importable by the RQ workers."""
import os
import subprocess
import time


def trivial(work):
    """The batch service's program: a shell program printing a short JSON answer."""
    return subprocess.run(["/bin/sh", os.path.join(work, "trivial.sh")], capture_output=True, check=True).stdout


def stamp(work):
    """When the job's process began its work, on the enqueuing side's clock."""
    return repr(time.time())
