-- n-body: the Sun and the four gas giants under a leapfrog integrator. Each body is a table with string keys; the
-- pull of one pair, the drift of one body and each energy term are small functions called from the loops.
local sqrt = math.sqrt
local format = string.format

local PI = 3.141592653589793
local SOLAR_MASS = 4 * PI * PI
local DAYS_PER_YEAR = 365.24
local STEPS = 200000

-- Positions in AU, velocities in AU per day (turned into AU per year here), masses in Sun masses.
local function planet(x, y, z, vx, vy, vz, mass)
  return { x = x, y = y, z = z, vx = vx * DAYS_PER_YEAR, vy = vy * DAYS_PER_YEAR, vz = vz * DAYS_PER_YEAR,
           mass = mass * SOLAR_MASS }
end

local bodies = {
  planet(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
  planet(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03,
         7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
  planet(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03,
         4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
  planet(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03,
         2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
  planet(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03,
         1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05)
}

-- The velocity change of a and b from their mutual attraction over dt.
local function pull(a, b, dt)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  local d2 = dx * dx + dy * dy + dz * dz
  local mag = dt / (d2 * sqrt(d2))
  local ma, mb = a.mass * mag, b.mass * mag
  a.vx = a.vx - dx * mb
  a.vy = a.vy - dy * mb
  a.vz = a.vz - dz * mb
  b.vx = b.vx + dx * ma
  b.vy = b.vy + dy * ma
  b.vz = b.vz + dz * ma
end

local function drift(b, dt)
  b.x = b.x + dt * b.vx
  b.y = b.y + dt * b.vy
  b.z = b.z + dt * b.vz
end

local function advance(dt)
  local n = #bodies
  for i = 1, n do
    local a = bodies[i]
    for j = i + 1, n do
      pull(a, bodies[j], dt)
    end
  end
  for i = 1, n do
    drift(bodies[i], dt)
  end
end

local function kinetic(b)
  return 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
end

local function potential(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return a.mass * b.mass / sqrt(dx * dx + dy * dy + dz * dz)
end

local function energy()
  local e = 0.0
  local n = #bodies
  for i = 1, n do
    e = e + kinetic(bodies[i])
    for j = i + 1, n do
      e = e - potential(bodies[i], bodies[j])
    end
  end
  return e
end

-- The Sun moves against the planets so that the total momentum is zero.
local function offsetMomentum()
  local px, py, pz = 0.0, 0.0, 0.0
  for _, b in ipairs(bodies) do
    px = px + b.vx * b.mass
    py = py + b.vy * b.mass
    pz = pz + b.vz * b.mass
  end
  local sun = bodies[1]
  sun.vx = -px / SOLAR_MASS
  sun.vy = -py / SOLAR_MASS
  sun.vz = -pz / SOLAR_MASS
end

offsetMomentum()
print(format("%.4f", energy()))
for _ = 1, STEPS do
  advance(0.01)
end
print(format("%.4f", energy()))
