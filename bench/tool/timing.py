"""Times whole processes for bench/tool/run and prints medians and ratios."""
import argparse
import os
import statistics
import subprocess
import sys
import time

MODELS = 5000


def timed(argv, env, runs):
    """Median wall time in ms of argv over runs; the first run's output."""
    first = subprocess.run(argv, env=env, capture_output=True, text=True)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times), first


def write_models(work):
    """zorap.conf in $ETC and a models.dat of MODELS sections."""
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "data", "models"), exist_ok=True)
    etc = os.path.join(work, "etc")
    with open(etc + "\\zorap.conf", "w") as f:
        f.write("[zorap]\nversion=1\n[dirs]\nhome=%s\n" % home)
    path = os.path.join(home, "data", "models", "models.dat")
    with open(path, "w") as f:
        f.write("# generated for the benchmark\n")
        for i in range(MODELS):
            f.write("[zq_bench_model_%d]\n" % i)
            f.write("model1=ZQ Bench Model %d\n" % i)
            f.write("io-mode=1\nio-mfp-mode=3\nscan-type=%d\nstatus-type=2\n" % (i % 5))
            f.write("support-type=2\nplugin=0\nfax-type=%d\n" % (i % 2))
            f.write("ppd-name=zq-bench-%d\n\n" % i)
    return etc, path


def report(name, ours, theirs, target):
    ratio = ours / theirs
    verdict = "met" if ratio <= target else "NOT met"
    print("%-44s %8.2f ms" % (name[0], ours))
    print("%-44s %8.2f ms" % (name[1], theirs))
    print("%-44s %8.2f   (target <= %.1f: %s)" % ("ratio", ratio, target, verdict))
    print()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--addr", required=True)
    p.add_argument("--community", required=True)
    p.add_argument("--oid", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--runs", type=int, default=40)
    a = p.parse_args()
    env = dict(os.environ)
    print("medians of %d runs each\n" % a.runs)

    ours, out = timed([a.tool, "-i", a.addr], env, a.runs)
    if not out.stdout.startswith("zq:/net/"):
        sys.exit("zq-locate -i made no URI: %r %r" % (out.stdout, out.stderr))
    snmpget = ["snmpget", "-v1", "-c", a.community, a.addr, a.oid]
    theirs, out = timed(snmpget, env, a.runs)
    if "STRING" not in out.stdout:
        sys.exit("snmpget got no device ID: %r %r" % (out.stdout, out.stderr))
    bare, _ = timed(snmpget, dict(env, MIBS=""), a.runs)
    report(("zq-locate -i " + a.addr, "snmpget -v1 (same object, same agent)"), ours, theirs, 1.0)
    print("%-44s %8.2f ms\n" % ("snmpget -v1 with MIBS= (no MIB files)", bare))

    etc, models = write_models(a.work)
    model = "ZQ Bench Model %d" % (MODELS - 1)
    check_env = dict(env, ETC=etc, zq_model=model)
    ours, out = timed([a.tool, "-c", "-n"], check_env, a.runs)
    if out.returncode != 4:
        sys.exit("zq-locate -c answered %d, not 4" % out.returncode)
    section = "[zq_bench_model_%d]" % (MODELS - 1)
    awk = ["awk", "-v", "s=" + section,
           '/^\\[/ { here = ($0 == s); next } '
           'here && /^(support-type|plugin|fax-type)=/ { print; if (++n == 3) exit }',
           models]
    theirs, out = timed(awk, env, a.runs)
    if out.stdout.count("\n") != 3:
        sys.exit("awk found %r" % out.stdout)
    report(("zq-locate -c (%d models, the last one)" % MODELS,
            "awk one-liner (the same three keys)"), ours, theirs, 2.0)


main()
