#!/usr/bin/python3
# Whole-process analysis speed: tarselRun --analyze over 50 generated Tarsel files of 1,000 lines against
# luacheck --no-config over their Lua twins (line for line), in lines per second; then the analysis step against
# the translation of the same files (tarselRun --analyze --time), and of an expression-dense program of the same
# size (long conditions, chains of &&, || and ??, nested ternaries), and of a call-dense one (module-level requires
# of 50 generated modules, 20,000 calls of script functions with defaults and of bound native closures).
import os, re, shutil, subprocess, sys, tempfile, time

RUNNER = "@TARSEL_RUN@"
FILES, LINES, REPEATS = 50, 1000, 3

TARSEL = """function f{i}(a, b) {{
  local total = 0
  local name = "item" + a
  for (local k = 0; k < b; k++) {{
    if (k % 3 == 0) {{
      total += k
    }} else if (k % 3 == 1) {{
      total -= a
    }} else {{
      total = total * 2
    }}
  }}
  let handlers = {{
    add = @(x) x + total
    mul = function(x) {{ return x * b }}
  }}
  local s = name + ":" + total
  while (total > 1000)
    total = total / 2
  return handlers.add(total) + handlers.mul(s.len()){call}
}}

"""
LUA = """local function f{i}(a, b)
  local total = 0
  local name = "item" .. a
  for k = 0, b - 1 do
    if k % 3 == 0 then
      total = total + k
    elseif k % 3 == 1 then
      total = total - a
    else
      total = total * 2
    end
  end
  local handlers = {{
    add = function(x) return x + total end,
    mul = function(x) return x * b end
  }}
  local s = name .. ":" .. total
  while total > 1000 do
    total = total / 2 end
  return handlers.add(total) + handlers.mul(#s){call}
end

"""

DENSE = """function g{i}(a, b, c, d) {{
  local r = a ?? b ?? c ?? 0
  if ((a > 1 && b < 2) || (c != null && d == 3) || (a ?? 0) > {i})
    r = a > b ? (c > d ? a : b) : (d > 0 ? c : d)
  local ok = a != null && b != null && (c ?? d) != null && r >= 0 && r < 100
  local v = ok ? (a + b) * (c - d) / 2 : (a ?? 1) - (b ?? 2)
  return ok && v > 0 ? v : (r == 0 ? -1 : r){call}
}}

"""

def generateDense(folder):
    paths = []
    for n in range(FILES):
        sq, lines, i = [], 0, 0
        while lines + 10 <= LINES - 1:
            call = " + g%d(a, b, c, d)" % (i - 1) if i else ""
            sq.append(DENSE.format(i=i, call=call))
            lines += 9
            i += 1
        sq.append("// padding\n" * (LINES - 1 - lines) + "return g%d\n" % (i - 1))
        path = os.path.join(folder, "d%02d.nut" % n)
        with open(path, "w") as f:
            f.write("".join(sq))
        paths.append(path)
    return paths

MODULES = 50

def generateCalls(folder):
    # 50 modules required at module level through the real loader, then script functions with defaults and
    # bound native closures called 400 times per file (20,000 calls in all, the length method included).
    modules = []
    for m in range(MODULES):
        path = os.path.join(folder, "mod%02d.nut" % m)
        with open(path, "w") as f:
            f.write("return {id = %d, scale = @(x, k = 2) x * k}\n" % m)
        modules.append(path)
    paths = []
    for n in range(FILES):
        sq = ["let mod%02d = require(\"mod%02d.nut\")\n" % (m, m) for m in range(MODULES)]
        lines, i = MODULES, 0
        while lines + 5 <= LINES - 1 and i < 80:
            sq.append("function h{i}(a, b = 1, c = 2) {{\n  return a + b + c + mod{m:02d}.id\n}}\n"
                      "local s{i} = h{i}(1) + h{i}(1, 2) + h{i}(1, 2, 3) + type(s{i}).len()\n"
                      .format(i=i, m=i % MODULES).replace("type(s%d)" % i, "type(h%d)" % i))
            lines += 4
            i += 1
        sq.append("// padding\n" * (LINES - 1 - lines) + "return [%s]\n" % ", ".join("s%d" % k for k in range(i)))
        path = os.path.join(folder, "c%02d.nut" % n)
        with open(path, "w") as f:
            f.write("".join(sq))
        paths.append(path)
    return paths, modules

def callRatio(folder):
    files, modules = generateCalls(folder)
    analysis, translate, _ = ratio(files)
    _, modulesTranslate, _ = ratio(modules)
    base = translate + modulesTranslate
    return analysis, translate, modulesTranslate, analysis / base if base else float("nan")

def ratio(files):
    _, err = best([RUNNER, "--analyze", "--time"] + files, (0, 1))
    translate = sum(float(m) for m in re.findall(r"translate ([0-9.]+) ms", err))
    analysis = sum(float(m) for m in re.findall(r"analysis ([0-9.]+) ms", err))
    return analysis, translate, analysis / translate if translate else float("nan")

def generate(folder):
    paths = ([], [])
    for n in range(FILES):
        sq, lua, lines, i = [], [], 0, 0
        while lines + 23 <= LINES - 1:
            call = " + f%d(a, 1)" % (i - 1) if i else ""
            sq.append(TARSEL.format(i=i, call=call))
            lua.append(LUA.format(i=i, call=call))
            lines += 22
            i += 1
        pad = LINES - 1 - lines
        sq.append("// padding\n" * pad + "return f%d\n" % (i - 1))
        lua.append("-- padding\n" * pad + "return f%d\n" % (i - 1))
        for text, ext, out in (("".join(sq), ".nut", paths[0]), ("".join(lua), ".lua", paths[1])):
            path = os.path.join(folder, "m%02d%s" % (n, ext))
            with open(path, "w") as f:
                f.write(text)
            out.append(path)
    return paths

def best(cmd, ok_codes):
    times, err = [], ""
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        times.append(time.perf_counter() - t0)
        if r.returncode not in ok_codes:
            sys.exit("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr[-2000:]))
        err = r.stderr
    return min(times), err

luacheck = shutil.which("luacheck")
if not luacheck:
    sys.exit("luacheck is not installed (./dev.sh bench installs lua-check)")
with tempfile.TemporaryDirectory() as folder:
    nut, lua = generate(folder)
    total = FILES * LINES
    ts, _ = best([RUNNER, "--analyze"] + nut, (0, 1))
    ls, _ = best([luacheck, "--no-config", "-q"] + lua, (0, 1))
    print("%d lines in %d files: tarselRun --analyze %.0f lines/s, luacheck %.0f lines/s: %.1fx "
          "(goal: at least 20x)" % (total, FILES, total / ts, total / ls, ls / ts))
    print("analysis %.1f ms against translation %.1f ms: %.2fx (goal: at most 1.5x)" % ratio(nut))
    print("expression-dense program: analysis %.1f ms against translation %.1f ms: %.2fx (goal: at most 2x)" %
          ratio(generateDense(folder)))
    print("call-dense program: analysis %.1f ms (module loads included) against translation %.1f ms plus the "
          "modules' %.1f ms: %.2fx (goal: at most 2.5x)" % callRatio(folder))
