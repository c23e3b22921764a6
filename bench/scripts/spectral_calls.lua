-- Spectral norm: the square root of the largest eigenvalue of AᵀA, for the n x n corner of the infinite matrix
-- A(i, j) = 1 / ((i + j)(i + j + 1) / 2 + i + 1), by power iteration. Every matrix entry, row and column product
-- and dot product is a small function called from the loops.
local sqrt = math.sqrt
local format = string.format

local function entry(i, j)
  return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
end

-- Row i of A times v.
local function rowTimes(i, v, n)
  local s = 0.0
  for j = 0, n - 1 do
    s = s + entry(i, j) * v[j]
  end
  return s
end

-- Column i of A times v: row i of Aᵀ.
local function columnTimes(i, v, n)
  local s = 0.0
  for j = 0, n - 1 do
    s = s + entry(j, i) * v[j]
  end
  return s
end

-- out = AᵀA v, through tmp = A v.
local function timesAtA(v, out, tmp, n)
  for i = 0, n - 1 do
    tmp[i] = rowTimes(i, v, n)
  end
  for i = 0, n - 1 do
    out[i] = columnTimes(i, tmp, n)
  end
end

local function dot(a, b, n)
  local s = 0.0
  for i = 0, n - 1 do
    s = s + a[i] * b[i]
  end
  return s
end

local n = 450
local u, v, tmp = {}, {}, {}
for i = 0, n - 1 do
  u[i], v[i], tmp[i] = 1.0, 0.0, 0.0
end
for _ = 1, 10 do
  timesAtA(u, v, tmp, n)
  timesAtA(v, u, tmp, n)
end
print(format("%.5f", sqrt(dot(u, v, n) / dot(v, v, n))))
