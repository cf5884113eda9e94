#!/usr/bin/env python3
"""One-line mutation sweep over driver sources.

usage: tools/mutate/mutate.py [--build build/release] [--count N] [--seed S] [--lines A-B]
                              [--jobs 4] [--log FILE] [--list] [--baseline] FILE...

For each FILE it makes one-line mutants (a flipped comparison, && <-> ||, a negated if, a dropped
call or assignment, a constant +1/-1, TRUE <-> FALSE, a changed returned status), samples --count
of them, and for each one: writes it, rebuilds the test binaries that link the file, runs them
(fastest first, --jobs at a time, stopping at the first failure) and records killed / survived /
no-build. The file is put back after every mutant, also on Ctrl-C or SIGTERM (a background
run ignores SIGINT: stop it with kill -TERM <pid>). Test binaries are those the
build's CTest list names (label soak left out); each is run whole, as one process.

--list prints the sampled mutants without building. --baseline times every test binary on the
unmutated tree (kept in <build>/mutate-baseline.json; made on first use anyway). Results go to
--log as one JSON record a line, and a summary is printed at the end.
"""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Lines never mutated: debug output, assertions, trace.
SKIP_LINE = re.compile(r"kyr_debug_print|DbgPrint|kyr_hal_printf|MpTrace|KYR_ASSERT|NT_ASSERT|ASSERT\(|"
                       r"fprintf|static_assert|#|^\s*//|^\s*\*|^\s*/\*")
DECL_START = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+|auto\s+|unsigned\s+|struct\s+)*"
                        r"(bool|int|char|ULONG|LONG|USHORT|UCHAR|BOOLEAN|NTSTATUS|NDIS_STATUS|SIZE_T|"
                        r"ULONGLONG|LONGLONG|UINT\w*|INT\w*|u_int\w*|uint\w*|int\w*|size_t|PVOID|void|"
                        r"[A-Za-z_]\w*\s*[*&])\b")

DECL_ANY = re.compile(r"^[A-Za-z_][\w:<>]*(\s*[*&]+\s*|\s+)[A-Za-z_]\w*\s*(=|;|\{|\[)")
REL = [(" == ", " != "), (" != ", " == "), (" < ", " <= "), (" <= ", " < "), (" > ", " >= "),
       (" >= ", " > ")]
LOGIC = [(" && ", " || "), (" || ", " && ")]
BOOLS = [(r"\bTRUE\b", "FALSE"), (r"\bFALSE\b", "TRUE"), (r"\btrue\b", "false"), (r"\bfalse\b", "true")]
STATUS_OK = re.compile(r"return\s+(STATUS_SUCCESS|NDIS_STATUS_SUCCESS)\s*;")
STATUS_ERR = re.compile(r"return\s+((?:NDIS_)?STATUS_(?!SUCCESS)\w+)\s*;")
NUMBER = re.compile(r"(?<![\w.])(0x[0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.])")


def balanced_paren_end(s, start):
    depth = 0
    for i in range(start, len(s)):
        if s[i] == "(":
            depth += 1
        elif s[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def strip_comment(line):
    i = line.find("//")
    return line if i < 0 else line[:i]


def is_statement_start(lines, idx):
    """The line begins a statement: the previous code line closed one (or opened a block)."""
    j = idx - 1
    while j >= 0:
        prev = strip_comment(lines[j]).strip()
        if prev:
            return prev.endswith((";", "{", "}", ":")) or prev.startswith("#")
        j -= 1
    return True


def mutants_of_line(lines, idx):
    line = lines[idx]
    code = strip_comment(line)
    if not code.strip() or SKIP_LINE.search(line):
        return []
    out = []

    def add(kind, new):
        if new != line:
            out.append((kind, new))

    # Comparisons and logic: each occurrence separately.
    for ops, kind in ((REL, "rel"), (LOGIC, "logic")):
        for a, b in ops:
            pos = code.find(a)
            while pos >= 0:
                add(kind, line[:pos] + b + line[pos + len(a):])
                pos = code.find(a, pos + 1)
    # Negate an if / while condition that closes on this line.
    m = re.search(r"\b(if|while)\s*\(", code)
    if m:
        open_at = code.index("(", m.start())
        close_at = balanced_paren_end(code, open_at)
        if close_at > 0:
            add("negate", line[:open_at + 1] + "!(" + line[open_at + 1:close_at] + ")" + line[close_at:])
    # Booleans.
    for pat, rep in BOOLS:
        for mm in re.finditer(pat, code):
            add("bool", line[:mm.start()] + rep + line[mm.end():])
    # Returned status.
    mm = STATUS_OK.search(code)
    if mm:
        fail = "NDIS_STATUS_FAILURE" if mm.group(1).startswith("NDIS") else "STATUS_UNSUCCESSFUL"
        add("status", line[:mm.start(1)] + fail + line[mm.end(1):])
    mm = STATUS_ERR.search(code)
    if mm:
        ok = "NDIS_STATUS_SUCCESS" if mm.group(1).startswith("NDIS") else "STATUS_SUCCESS"
        add("status", line[:mm.start(1)] + ok + line[mm.end(1):])
    # Constants: +1 / -1 on one literal (not inside a declaration of an array size).
    stripped = code.strip()
    if not re.match(r"^(case\b|constexpr\b|static\s+constexpr\b)", stripped) or "return" in stripped:
        for mm in NUMBER.finditer(code):
            text, suffix = mm.group(1), mm.group(2)
            value = int(text, 16) if text.lower().startswith("0x") else int(text)
            for delta in (1, -1):
                nv = value + delta
                if nv < 0:
                    continue
                nt = (hex(nv) if text.lower().startswith("0x") else str(nv)) + suffix
                add("const", line[:mm.start()] + nt + line[mm.end():])
    elif re.match(r"^(static\s+)?constexpr\b", stripped):
        mm = list(NUMBER.finditer(code))
        if mm:
            last = mm[-1]
            text = last.group(1)
            value = int(text, 16) if text.lower().startswith("0x") else int(text)
            nt = (hex(value + 1) if text.lower().startswith("0x") else str(value + 1)) + last.group(2)
            add("const", line[:last.start()] + nt + line[last.end():])
    # Drop a whole-line call or assignment statement.
    if (stripped.endswith(";") and is_statement_start(lines, idx) and stripped.count("(") == stripped.count(")")
            and not re.match(r"^(return|break|continue|goto|case|default|else|do|for|if|while|switch)\b", stripped)
            and not DECL_START.match(stripped) and not DECL_ANY.match(stripped) and not stripped.startswith(("}", "{"))
            and (re.search(r"\w\s*\(", stripped) or re.search(r"[^=!<>]=[^=]|\+\+|--", stripped))):
        indent = line[:len(line) - len(line.lstrip())]
        add("drop", indent + ";  // dropped\n")
    return out


def candidates(path, line_range):
    with open(path) as f:
        lines = f.readlines()
    result = []
    in_block_comment = False
    for idx, line in enumerate(lines):
        if in_block_comment:
            if "*/" in line:
                in_block_comment = False
            continue
        if line.strip().startswith("/*") and "*/" not in line:
            in_block_comment = True
            continue
        if line_range and not (line_range[0] <= idx + 1 <= line_range[1]):
            continue
        for kind, new in mutants_of_line(lines, idx):
            result.append({"file": os.path.relpath(path, ROOT), "line": idx + 1, "kind": kind,
                           "old": line.rstrip("\n"), "new": new.rstrip("\n")})
    return lines, result


def sample(cands, count, rng):
    """At most one mutant a line, spread over the file."""
    by_line = {}
    for c in cands:
        by_line.setdefault(c["line"], []).append(c)
    chosen_lines = sorted(by_line)
    rng.shuffle(chosen_lines)
    picked = [rng.choice(by_line[ln]) for ln in chosen_lines[:count]]
    return sorted(picked, key=lambda c: c["line"])


def ninja_query(build, target):
    out = subprocess.run(["ninja", "-C", build, "-t", "query", target], capture_output=True, text=True).stdout
    outputs, section = [], None
    for line in out.splitlines():
        s = line.strip()
        if s.endswith(":") and not line.startswith("    "):
            section = s[:-1]
            continue
        if section == "outputs" and s:
            outputs.append(s.split()[-1])
    return outputs


def affected_binaries(build, src, tests_by_exe):
    """Test binaries that link the object built from src."""
    seen, todo, exes = set(), [os.path.abspath(src)], set()
    while todo:
        t = todo.pop()
        for o in ninja_query(build, t):
            if o in seen:
                continue
            seen.add(o)
            full = os.path.join(build, o)
            if full in tests_by_exe:
                exes.add(full)
            elif o.endswith((".o", ".a", ".so")):
                todo.append(o)
    return sorted(exes)


def load_tests(build):
    raw = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True).stdout
    tests_by_exe = {}
    for t in json.loads(raw)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        labels = props.get("LABELS", [])
        if "soak" in labels:
            continue
        exe = t["command"][0]
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        entry = tests_by_exe.setdefault(exe, {"cwd": props.get("WORKING_DIRECTORY", build), "env": env})
        entry["env"].update(env)
    return tests_by_exe


def run_jobs(jobs, parallel, timeouts):
    """Runs the binaries, at most `parallel` at once; stops at the first failure. Returns the
    failing binary (or None) and the seconds taken."""
    start = time.time()
    pending = list(jobs)
    running = {}
    failed = None
    try:
        while (pending or running) and failed is None:
            while pending and len(running) < parallel:
                exe, info = pending.pop(0)
                env = dict(os.environ)
                env.update(info["env"])
                p = subprocess.Popen([exe, "--gtest_brief=1", "--gtest_fail_fast"], cwd=info["cwd"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                running[p.pid] = (p, exe, time.time())
            time.sleep(0.05)
            for pid, (p, exe, t0) in list(running.items()):
                rc = p.poll()
                if rc is None:
                    if time.time() - t0 > timeouts.get(exe, 120):
                        os.killpg(pid, signal.SIGKILL)
                        p.wait()
                        failed = exe + " (timeout)"
                        del running[pid]
                    continue
                del running[pid]
                if rc != 0:
                    failed = exe
    finally:
        for pid, (p, _, _) in running.items():
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
    return failed, time.time() - start


def baseline(build, tests_by_exe, parallel, refresh):
    path = os.path.join(build, "mutate-baseline.json")
    if os.path.exists(path) and not refresh:
        with open(path) as f:
            return json.load(f)
    times = {}
    for exe, info in sorted(tests_by_exe.items()):
        failed, secs = run_jobs([(exe, info)], 1, {exe: 900})
        times[exe] = {"secs": secs, "ok": failed is None}
        print(f"baseline {os.path.relpath(exe, build)}: {secs:.1f}s {'ok' if failed is None else 'FAILS'}", flush=True)
    with open(path, "w") as f:
        json.dump(times, f, indent=1)
    return times


def shown(c):
    return ("- " + c["old"].strip()) if c["kind"] == "drop" else c["new"].strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], usage=__doc__.split("\n\n")[1][len("usage: "):])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lines")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--log", default=None)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--first", help="comma-separated test-binary path prefixes run first (besides tests/<module>/)",
                    default="tests/chips/")
    ap.add_argument("--slow", type=float, default=8.0, help="binaries slower than this (s) run last")
    ap.add_argument("--skip-slower", type=float, default=0,
                    help="leave out binaries slower than this (s); 0 runs them all")
    ap.add_argument("--baseline", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    line_range = tuple(int(x) for x in args.lines.split("-")) if args.lines else None
    rng = random.Random(args.seed)

    plan = []
    for f in args.files:
        path = os.path.abspath(f)
        lines, cands = candidates(path, line_range)
        plan.append((path, lines, sample(cands, args.count, rng), len(cands)))
    if args.list:
        for path, _, picked, total in plan:
            print(f"# {os.path.relpath(path, ROOT)}: {len(picked)} of {total} candidates")
            for c in picked:
                print(f"{c['line']:5} {c['kind']:7} {shown(c)}")
        return 0

    tests_by_exe = load_tests(build)
    base = baseline(build, tests_by_exe, args.jobs, args.baseline)
    bad = [e for e, b in base.items() if not b["ok"]]
    if bad:
        print("baseline failures (left out):", *bad, sep="\n  ")
    log = open(args.log, "a") if args.log else None
    summary = {}
    current = {"path": None, "lines": None}

    def restore():
        if current["path"]:
            with open(current["path"], "w") as f:
                f.writelines(current["lines"])
            current["path"] = None

    signal.signal(signal.SIGTERM, lambda *_: (restore(), sys.exit(1)))
    try:
        for path, lines, picked, _ in plan:
            exes = [e for e in affected_binaries(build, path, tests_by_exe) if base.get(e, {}).get("ok")
                    and not (args.skip_slower and base[e]["secs"] > args.skip_slower)]
            module = os.path.relpath(path, os.path.join(ROOT, "driver")).split(os.sep)[0]
            first = [f"tests/{module}/"] + (args.first.split(",") if args.first else [])
            tiers = [[], [], []]
            for e in exes:
                relexe = os.path.relpath(e, build)
                slow = base[e]["secs"] > args.slow
                tiers[2 if slow else 0 if any(relexe.startswith(f) for f in first) else 1].append(e)
            tiers = [sorted(t, key=lambda e: base[e]["secs"]) for t in tiers if t]
            timeouts = {e: max(30.0, 4 * base[e]["secs"]) for e in exes}
            rel = os.path.relpath(path, ROOT)
            print(f"== {rel}: {len(picked)} mutants, {len(exes)} test binaries in {len(tiers)} tiers", flush=True)
            for c in picked:
                mutated = list(lines)
                mutated[c["line"] - 1] = c["new"] + "\n"
                current.update(path=path, lines=lines)
                with open(path, "w") as f:
                    f.writelines(mutated)
                t0 = time.time()
                c["result"], c["by"] = "survived", None
                for tier in tiers:
                    targets = [os.path.relpath(e, build) for e in tier]
                    b = subprocess.run(["ninja", "-C", build, f"-j{args.jobs}"] + targets, capture_output=True,
                                       text=True)
                    if b.returncode != 0:
                        c["result"] = "nobuild"
                        break
                    failed, _ = run_jobs([(e, tests_by_exe[e]) for e in tier], args.jobs, timeouts)
                    if failed:
                        c["result"] = "killed"
                        c["by"] = os.path.relpath(failed.split(" ")[0], build) + (" (timeout)" if " " in failed else "")
                        break
                secs = time.time() - t0
                restore()
                s = summary.setdefault(rel, {"killed": 0, "survived": 0, "nobuild": 0})
                s[c["result"]] += 1
                print(f"  {c['result']:8} {c['line']:5} {c['kind']:7} {shown(c)[:100]}"
                      + (f"  [{c['by']}]" if c["by"] else "") + f"  ({secs:.0f}s)", flush=True)
                if log:
                    log.write(json.dumps(c) + "\n")
                    log.flush()
    except KeyboardInterrupt:
        pass
    finally:
        restore()
    for rel, s in summary.items():
        tried = s["killed"] + s["survived"]
        print(f"{rel}: {tried} built, {s['killed']} killed, {s['survived']} survived, {s['nobuild']} did not build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
