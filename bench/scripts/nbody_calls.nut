// n-body: the Sun and the four gas giants under a leapfrog integrator. Each body is a table with string keys; the
// pull of one pair, the drift of one body and each energy term are small functions called from the loops.
from "math" import sqrt
from "string" import format

let PI = 3.141592653589793
let SOLAR_MASS = 4 * PI * PI
let DAYS_PER_YEAR = 365.24
let STEPS = 200000

// Positions in AU, velocities in AU per day (turned into AU per year here), masses in Sun masses.
let function planet(x, y, z, vx, vy, vz, mass) {
  return { x = x, y = y, z = z, vx = vx * DAYS_PER_YEAR, vy = vy * DAYS_PER_YEAR, vz = vz * DAYS_PER_YEAR,
           mass = mass * SOLAR_MASS }
}

let bodies = [
  planet(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
  planet(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03,
         7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
  planet(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03,
         4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
  planet(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03,
         2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
  planet(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03,
         1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05)
]

// The velocity change of a and b from their mutual attraction over dt.
let function pull(a, b, dt) {
  let dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z
  let d2 = dx * dx + dy * dy + dz * dz
  let mag = dt / (d2 * sqrt(d2))
  let ma = a.mass * mag, mb = b.mass * mag
  a.vx -= dx * mb
  a.vy -= dy * mb
  a.vz -= dz * mb
  b.vx += dx * ma
  b.vy += dy * ma
  b.vz += dz * ma
}

let function drift(b, dt) {
  b.x += dt * b.vx
  b.y += dt * b.vy
  b.z += dt * b.vz
}

let function advance(dt) {
  let n = bodies.len()
  for (local i = 0; i < n; i++) {
    let a = bodies[i]
    for (local j = i + 1; j < n; j++)
      pull(a, bodies[j], dt)
  }
  for (local i = 0; i < n; i++)
    drift(bodies[i], dt)
}

let function kinetic(b) {
  return 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
}

let function potential(a, b) {
  let dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z
  return a.mass * b.mass / sqrt(dx * dx + dy * dy + dz * dz)
}

let function energy() {
  local e = 0.0
  let n = bodies.len()
  for (local i = 0; i < n; i++) {
    e += kinetic(bodies[i])
    for (local j = i + 1; j < n; j++)
      e -= potential(bodies[i], bodies[j])
  }
  return e
}

// The Sun moves against the planets so that the total momentum is zero.
let function offsetMomentum() {
  local px = 0.0, py = 0.0, pz = 0.0
  foreach (b in bodies) {
    px += b.vx * b.mass
    py += b.vy * b.mass
    pz += b.vz * b.mass
  }
  let sun = bodies[0]
  sun.vx = -px / SOLAR_MASS
  sun.vy = -py / SOLAR_MASS
  sun.vz = -pz / SOLAR_MASS
}

offsetMomentum()
println(format("%.4f", energy()))
for (local step = 0; step < STEPS; step++)
  advance(0.01)
println(format("%.4f", energy()))
