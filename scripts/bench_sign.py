#!/usr/bin/python3
"""The sign section of the benchmarks, over a Release build (build-release/, no sanitizers).

    scripts/bench_sign.py [--size MiB] [--runs N]      (scripts/bench sign runs the same)

One random file of --size MiB (default 256), written inside a temporary app home (on the spill
folder's file system), is signed attached and detached by `pkictl sign` with the enrolled e256
container and verified by `pkictl verify`; the same file is hashed by `openssl dgst
-md_gost12_256` and signed and verified by `openssl cms` (attached -nodetach -stream, and
detached). Each row gives the median wall time of --runs runs, its ratio to the hash, the largest
peak RSS (wait4), the target and whether it was met: sign and verify within 1.05x the hash, peak
RSS under 32 MB. A second pass at 16 MiB prints our RSS beside the full size's. Exits 1 when a
command fails or a verify row does not answer valid, else 0."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-release")
PKICTL = os.path.join(BUILD, "tools", "pkictl")
TIME_TARGET = 1.05
RSS_TARGET_MB = 32


class Failure(Exception):
    pass


def timed(argv, env):
    """Runs a child under wait4; answers (seconds, peak RSS in MB, stdout)."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if code != 0:
            raise Failure("%s exited %d: %s" % (" ".join(argv[:3]), code, err.read().decode(errors="replace")[:400]))
    return elapsed, usage.ru_maxrss / 1024.0, text


def build_release():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DSANITIZE=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "pkictl"], check=True, stdout=subprocess.DEVNULL)


def prepare(work):
    """The test PKI and the enrolled app home in work; answers (pki, env of our runs)."""
    pki = os.path.join(work, "pki")
    subprocess.run([os.path.join(ROOT, "tests", "pki", "mkpki.sh"), pki], check=True)
    subprocess.run([os.path.join(ROOT, "tests", "pki", "enrol.sh"), pki], check=True,
                   env=dict(os.environ, PKICTL=PKICTL))
    home = os.path.join(work, "home")
    shutil.copytree(os.path.join(pki, "home"), home)
    pin = os.path.join(work, "pin")
    with open(pin, "w") as f:
        f.write('pin ok "11111111"\n' * 64)
    env = dict(os.environ, OPENSSL_CONF=os.path.join(pki, "gost.cnf"), VELMORAGOST_HOME=home, RZUI_BACKEND="script",
               RZUI_SCRIPT=pin)
    return pki, env


def write_input(path, size_mib):
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(1 << 20))
    with open(path, "rb") as f:  # warm the page cache
        while f.read(1 << 22):
            pass


def rows_for(size_mib, runs, work, pki, env):
    home = env["VELMORAGOST_HOME"]
    data = os.path.join(home, "data.bin")
    write_input(data, size_mib)
    cert = os.path.join(pki, "enrolled", "e256.crt")
    att, det = os.path.join(home, "a.sig"), os.path.join(home, "d.sig")
    oatt, odet = os.path.join(work, "oa.der"), os.path.join(work, "od.der")
    ossl_sign = ["openssl", "cms", "-sign", "-binary", "-md", "md_gost12_256", "-signer",
                 os.path.join(pki, "user256.crt"), "-inkey", os.path.join(pki, "user256.key"), "-in", data,
                 "-outform", "DER"]
    ossl_verify = ["openssl", "cms", "-verify", "-binary", "-purpose", "any", "-CAfile", os.path.join(pki, "ca.crt"),
                   "-inform", "DER", "-out", "/dev/null"]
    plan = [
        ("hash: openssl dgst -md_gost12_256", ["openssl", "dgst", "-md_gost12_256", data], None, False),
        ("pkictl sign attached", [PKICTL, "sign", "--cert", cert, "--in", data, "--out", att], None, True),
        ("pkictl sign detached", [PKICTL, "sign", "--cert", cert, "--in", data, "--out", det, "--detached"], None,
         True),
        ("pkictl verify attached", [PKICTL, "verify", "--sig", att], "valid", True),
        ("pkictl verify detached", [PKICTL, "verify", "--sig", det, "--in", data], "valid", True),
        ("openssl cms -sign -nodetach -stream", ossl_sign + ["-nodetach", "-stream", "-out", oatt], None, False),
        ("openssl cms -sign (detached)", ossl_sign + ["-out", odet], None, False),
        ("openssl cms -verify attached", ossl_verify + ["-in", oatt], None, False),
        ("openssl cms -verify detached", ossl_verify + ["-in", odet, "-content", data], None, False),
    ]
    rows = []
    for name, argv, want, ours in plan:
        times, rss = [], 0.0
        for _ in range(runs):
            seconds, peak, out = timed(argv, env)
            if want is not None and out.strip() != want:
                raise Failure("%s answered %r" % (name, out.strip()))
            times.append(seconds)
            rss = max(rss, peak)
        rows.append((name, statistics.median(times), rss, ours))
    return rows


def report(rows):
    hash_time = rows[0][1]
    print("%-38s %9s %7s %9s %-22s %s" % ("row", "seconds", "ratio", "RSS MiB", "target", "result"))
    for name, seconds, rss, ours in rows:
        ratio = seconds / hash_time if hash_time else 0.0
        if ours:
            met = ratio <= TIME_TARGET and rss < RSS_TARGET_MB
            target = "<= %.2fx, < %d MB" % (TIME_TARGET, RSS_TARGET_MB)
            result = "met" if met else "missed"
        else:
            target, result = "-", "-"
        print("%-38s %9.3f %7.3f %9.1f %-22s %s" % (name, seconds, ratio, rss, target, result))


def sign_section(size_mib, runs, build=True):
    """Runs the section; answers True when every command ran and every verify row was valid."""
    if build:
        build_release()
    work = tempfile.mkdtemp(prefix="bench-sign-")
    try:
        pki, env = prepare(work)
        rows = rows_for(size_mib, runs, work, pki, env)
        report(rows)
        small = rows_for(16, 1, work, pki, env)
        print("\npeak RSS of ours at 16 MiB against %d MiB (should be near zero):" % size_mib)
        for (name, _, rss_full, ours), (_, _, rss_small, _) in zip(rows, small):
            if ours:
                print("  %-36s %+8.1f MiB" % (name, rss_full - rss_small))
        return True
    except (Failure, subprocess.CalledProcessError) as e:
        print("bench sign: %s" % e, file=sys.stderr)
        return False
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="bench_sign.py")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv)
    return 0 if sign_section(args.size, args.runs) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
