#!/usr/bin/python3
"""Writes the built-in hand meshes and the taxel map as C++ arrays.

  gen_hand_mesh.py OUT.cpp

The left hand is built here, deterministically: a palm slab and a tube per
finger around a bind skeleton whose proportions follow the built-in hand
model, with the conventions the skinning expects (wrist at the origin,
fingers toward -y, thumb toward +x, palm toward +z). The right hand is its
mirror image in x. Taxels sit on the palmar side, each on a vertex skinned
only to the bones of its own zone (wrist and metacarpals for the palm).
"""
import math
import struct
import sys

N_VERTICES = 2187
N_INDICES = 12954
N_TAXELS = 526
X_RANGE = (-0.0776, 0.0951)

BONES = [
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate", "middle-finger-phalanx-distal", "middle-finger-tip",
    "ring-finger-metacarpal", "ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal", "ring-finger-tip",
    "index-finger-metacarpal", "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate", "index-finger-phalanx-distal", "index-finger-tip",
    "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate", "pinky-finger-phalanx-distal", "pinky-finger-tip",
    "wrist",
]
B = {name: i for i, name in enumerate(BONES)}
WRIST = B["wrist"]

# Zone numbers of the taxel map.
Z_PALM, Z_THUMB, Z_INDEX, Z_MIDDLE, Z_RING, Z_PINKY = range(6)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def add(a, b):
    return [a[i] + b[i] for i in range(3)]


def sub(a, b):
    return [a[i] - b[i] for i in range(3)]


def mul(a, s):
    return [a[i] * s for i in range(3)]


def dot(a, b):
    return sum(a[i] * b[i] for i in range(3))


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def norm(a):
    n = math.sqrt(dot(a, a))
    return [x / n for x in a]


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return [aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz]


def qbetween(a, b):
    a, b = norm(a), norm(b)
    c = cross(a, b)
    s = math.sqrt(dot(c, c))
    if s < 1e-9:
        return [0.0, 0.0, 0.0, 1.0]
    ang = math.acos(max(-1.0, min(1.0, dot(a, b))))
    k = math.sin(ang / 2) / s
    return [c[0] * k, c[1] * k, c[2] * k, math.cos(ang / 2)]


def qnorm(q):
    n = math.sqrt(sum(x * x for x in q))
    return [x / n for x in q]


def rotmat(q):
    x, y, z, w = qnorm(q)
    # rows
    return [[w * w + x * x - y * y - z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w],
            [2 * x * y + 2 * z * w, w * w - x * x + y * y - z * z, 2 * y * z - 2 * x * w],
            [2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, w * w - x * x - y * y + z * z]]


def inverse_bind(t, q):
    """Column-major inverse of T(t) R(q)."""
    r = rotmat(q)
    rt = [[r[j][i] for j in range(3)] for i in range(3)]
    tt = [-sum(rt[i][k] * t[k] for k in range(3)) for i in range(3)]
    cols = []
    for c in range(3):
        cols += [rt[0][c], rt[1][c], rt[2][c], 0.0]
    cols += [tt[0], tt[1], tt[2], 1.0]
    return cols


# --- The left bind skeleton (mesh frame) ----------------------------------------------

# The built-in model's segment lengths (MCP-PIP, PIP-DIP, DIP-tip), metres.
SEGMENTS = {
    "index": (0.0441, 0.0228, 0.0260),
    "middle": (0.0455, 0.0260, 0.0275),
    "ring": (0.0457, 0.0260, 0.0268),
    "pinky": (0.0330, 0.0180, 0.0260),
}
# MCP and direction of each finger of a flat, slightly spread hand.
FINGER_BASE = {
    "index": ([0.0290, -0.0905, -0.0040], [0.10, -1.0, -0.07]),
    "ring": ([-0.0215, -0.0860, -0.0050], [-0.16, -1.0, -0.07]),
    "pinky": ([-0.0420, -0.0745, -0.0040], [-0.30, -1.0, -0.07]),
}
MIDDLE_MCP = [-0.0012, -0.0916, -0.0049]
MIDDLE_TIP = [-0.0083, -0.1793, -0.0162]
THUMB_TIP = [0.0926, -0.0895, 0.0291]


def finger_joints(name):
    """MCP, PIP, DIP, tip of a finger."""
    segs = SEGMENTS[name]
    if name == "middle":
        total = math.sqrt(dot(sub(MIDDLE_TIP, MIDDLE_MCP), sub(MIDDLE_TIP, MIDDLE_MCP)))
        d = norm(sub(MIDDLE_TIP, MIDDLE_MCP))
        scale = total / sum(segs)
        mcp = MIDDLE_MCP
    else:
        mcp, d = FINGER_BASE[name]
        d = norm(d)
        scale = 1.0
    pip = add(mcp, mul(d, segs[0] * scale))
    dip = add(pip, mul(d, segs[1] * scale))
    tip = add(dip, mul(d, segs[2] * scale))
    if name == "middle":
        tip = MIDDLE_TIP
    return [mcp, pip, dip, tip]


def thumb_joints():
    """Thumb MCP, IP, tip on the line from the wrist to the tip."""
    d = norm(THUMB_TIP)
    total = math.sqrt(dot(THUMB_TIP, THUMB_TIP))
    return [mul(d, total - 0.064), mul(d, total - 0.030), THUMB_TIP]


FINGERS = {n: finger_joints(n) for n in ("index", "middle", "ring", "pinky")}
THUMB_JOINTS = thumb_joints()

REF_DIR = [0.0, -1.0, 0.0]
REF_ROT = [0.0, 0.7071, -0.7071, 0.0]  # local z along the finger, toward -y


def bind_pose():
    t = [[0.0, 0.0, 0.0] for _ in BONES]
    q = [[0.0, 0.0, 0.0, 1.0] for _ in BONES]
    for name, (mcp, pip, dip, tip) in FINGERS.items():
        pre = f"{name}-finger-"
        t[B[pre + "phalanx-proximal"]] = mcp
        t[B[pre + "phalanx-intermediate"]] = pip
        t[B[pre + "phalanx-distal"]] = dip
        t[B[pre + "tip"]] = tip
        aims = [("metacarpal", [0, 0, 0], mcp), ("phalanx-proximal", mcp, pip),
                ("phalanx-intermediate", pip, dip), ("phalanx-distal", dip, tip)]
        for bone, a, b in aims:
            q[B[pre + bone]] = qmul(qbetween(REF_DIR, sub(b, a)), REF_ROT)
        q[B[pre + "tip"]] = q[B[pre + "phalanx-distal"]]
    # The middle finger's distal phalanx and tip keep the reference rotation.
    q[B["middle-finger-phalanx-distal"]] = list(REF_ROT)
    q[B["middle-finger-tip"]] = list(REF_ROT)
    mcp, ip, tip = THUMB_JOINTS
    t[B["thumb-phalanx-proximal"]] = mcp
    t[B["thumb-phalanx-distal"]] = ip
    t[B["thumb-tip"]] = tip
    for bone, a, b in [("thumb-metacarpal", [0, 0, 0], mcp), ("thumb-phalanx-proximal", mcp, ip),
                       ("thumb-phalanx-distal", ip, tip)]:
        q[B[bone]] = qmul(qbetween(REF_DIR, sub(b, a)), REF_ROT)
    q[B["thumb-tip"]] = q[B["thumb-phalanx-distal"]]
    q[WRIST] = [0.0, 1.0, 0.0, 0.0]
    return t, q


# --- Vertices --------------------------------------------------------------------------

RING_N = 16  # vertices per tube station
PALMAR_ANGLES = (RING_N - 1, 0, 1)  # ring slots facing the palm side


class Mesh:
    def __init__(self):
        self.pos = []
        self.inf = []  # list of (bone, weight)
        self.tris = []
        self.taxel_candidates = {z: [] for z in range(6)}

    def vertex(self, p, influences):
        self.pos.append(list(p))
        self.inf.append(influences)
        return len(self.pos) - 1


def frame_of(d):
    """Palmar and lateral unit vectors around axis d (palm toward +z)."""
    p = sub([0.0, 0.0, 1.0], mul(d, d[2]))
    p = norm(p)
    l = cross(d, p)
    return p, l


def tube(mesh, stations, zone, taxel_stations):
    """Rings along `stations` (point, axis, radius, influences); returns ring starts."""
    starts = []
    for k, (c, d, r, infl) in enumerate(stations):
        p, l = frame_of(d)
        start = len(mesh.pos)
        for j in range(RING_N):
            a = 2 * math.pi * j / RING_N
            off = add(mul(p, r * math.cos(a)), mul(l, r * math.sin(a)))
            v = mesh.vertex(add(c, off), infl)
            if k in taxel_stations and j in PALMAR_ANGLES:
                mesh.taxel_candidates[zone].append(v)
        starts.append(start)
    for a, b in zip(starts, starts[1:]):
        for j in range(RING_N):
            j2 = (j + 1) % RING_N
            mesh.tris.append((a + j, b + j, b + j2))
            mesh.tris.append((a + j, b + j2, a + j2))
    return starts


def cap(mesh, last_start, tip, d, bone):
    c = mesh.vertex(add(tip, mul(d, 0.0035)), [(bone, 1.0)])
    for j in range(RING_N):
        mesh.tris.append((last_start + j, c, last_start + (j + 1) % RING_N))
    return c


def blend(bones, lengths, s):
    """Influences at arc length s along segments of `bones` (blend near joints)."""
    edges = [0.0]
    for ln in lengths:
        edges.append(edges[-1] + ln)
    k = 0
    while k < len(lengths) - 1 and s > edges[k + 1]:
        k += 1
    u = (s - edges[k]) / lengths[k]
    band = 0.15
    if u < band and k > 0:
        w = 0.5 + 0.5 * u / band
        return [(bones[k], w), (bones[k - 1], 1.0 - w)]
    if u > 1.0 - band and k < len(lengths) - 1:
        w = 0.5 + 0.5 * (1.0 - u) / band
        return [(bones[k], w), (bones[k + 1], 1.0 - w)]
    return [(bones[k], 1.0)]


def finger(mesh, name, zone, n_phalanx, radius):
    mcp, pip, dip, tip = FINGERS[name]
    pre = f"{name}-finger-"
    d = norm(sub(tip, mcp))
    lengths = [math.dist(mcp, pip), math.dist(pip, dip), math.dist(dip, tip)]
    total = sum(lengths)
    bones = [B[pre + "phalanx-proximal"], B[pre + "phalanx-intermediate"],
             B[pre + "phalanx-distal"]]
    meta = B[pre + "metacarpal"]
    stations = []
    # Two stations of the knuckle, blending the metacarpal into the finger.
    for s, w in ((-0.008, 0.8), (-0.003, 0.5)):
        stations.append((add(mcp, mul(d, s)), d, radius * 1.05,
                         [(meta, w), (bones[0], 1.0 - w)]))
    for k in range(n_phalanx):
        s = total * (0.04 + 0.92 * k / (n_phalanx - 1))
        r = radius * (1.0 - 0.25 * s / total)
        stations.append((add(mcp, mul(d, s)), d, r, blend(bones, lengths, s)))
    starts = tube(mesh, stations, zone, set(range(2, 2 + n_phalanx)))
    cap(mesh, starts[-1], tip, d, B[pre + "tip"])


def thumb(mesh, n_phalanx, radius):
    mcp, ip, tip = THUMB_JOINTS
    d = norm(tip)
    lengths = [math.dist(mcp, ip), math.dist(ip, tip)]
    total = sum(lengths)
    bones = [B["thumb-phalanx-proximal"], B["thumb-phalanx-distal"]]
    meta = B["thumb-metacarpal"]
    base = math.sqrt(dot(mcp, mcp))
    stations = []
    for k in range(4):  # the thenar part, on the metacarpal
        s = base * (0.35 + 0.15 * k)
        w = 1.0 if k < 3 else 0.7
        infl = [(meta, 1.0)] if w == 1.0 else [(meta, w), (bones[0], 1.0 - w)]
        stations.append((mul(d, s), d, radius * 1.2, infl))
    for k in range(n_phalanx):
        s = total * (0.05 + 0.90 * k / (n_phalanx - 1))
        r = radius * (1.0 - 0.2 * s / total)
        stations.append((add(mcp, mul(d, s)), d, r, blend(bones, lengths, s)))
    starts = tube(mesh, stations, Z_THUMB, set(range(4, 4 + n_phalanx)))
    cap(mesh, starts[-1], tip, d, B["thumb-tip"])


PALM_ROWS, PALM_COLS = 18, 16


def palm(mesh):
    """Palmar and dorsal grids from the wrist to the knuckles."""
    metas = [("index", B["index-finger-metacarpal"]), ("middle", B["middle-finger-metacarpal"]),
             ("ring", B["ring-finger-metacarpal"]), ("pinky", B["pinky-finger-metacarpal"])]
    mcp_x = {n: FINGERS[n][0][0] for n, _ in metas}
    grids = []
    for z, zone in ((0.011, Z_PALM), (-0.012, None)):
        grid = []
        for r in range(PALM_ROWS):
            y = -0.008 - 0.068 * r / (PALM_ROWS - 1)
            x_lo = -0.030 - 0.020 * r / (PALM_ROWS - 1)
            x_hi = 0.024 + 0.012 * r / (PALM_ROWS - 1)
            row = []
            for c in range(PALM_COLS):
                x = x_lo + (x_hi - x_lo) * c / (PALM_COLS - 1)
                t = min(1.0, max(0.0, (-y - 0.015) / 0.06))
                name, bone = min(metas, key=lambda m: abs(mcp_x[m[0]] - x))
                infl = [(WRIST, 1.0)] if t == 0.0 else [(bone, t), (WRIST, 1.0 - t)]
                if t == 1.0:
                    infl = [(bone, 1.0)]
                v = mesh.vertex([x, y, z + 0.002 * math.sin(math.pi * c / (PALM_COLS - 1))],
                                infl)
                if zone is not None:
                    mesh.taxel_candidates[zone].append(v)
                row.append(v)
            grid.append(row)
        grids.append(grid)
        for r in range(PALM_ROWS - 1):
            for c in range(PALM_COLS - 1):
                a, b2, c2, d2 = grid[r][c], grid[r][c + 1], grid[r + 1][c], grid[r + 1][c + 1]
                if z > 0:
                    mesh.tris += [(a, c2, b2), (b2, c2, d2)]
                else:
                    mesh.tris += [(a, b2, c2), (b2, d2, c2)]
    # Side walls between the two grids.
    top, bottom = grids
    edge = ([(0, c) for c in range(PALM_COLS)] + [(r, PALM_COLS - 1) for r in range(PALM_ROWS)] +
            [(PALM_ROWS - 1, c) for c in reversed(range(PALM_COLS))] +
            [(r, 0) for r in reversed(range(PALM_ROWS))])
    for (r1, c1), (r2, c2) in zip(edge, edge[1:]):
        if (r1, c1) == (r2, c2):
            continue
        a, b2 = top[r1][c1], top[r2][c2]
        c3, d3 = bottom[r1][c1], bottom[r2][c2]
        mesh.tris += [(a, c3, b2), (b2, c3, d3)]


def build_left():
    mesh = Mesh()
    palm(mesh)
    thumb(mesh, 14, 0.0085)
    finger(mesh, "index", Z_INDEX, 15, 0.0085)
    finger(mesh, "middle", Z_MIDDLE, 20, 0.0088)
    finger(mesh, "ring", Z_RING, 18, 0.0085)
    finger(mesh, "pinky", Z_PINKY, 15, 0.0075)
    # A cuff around the wrist fills the vertex count.
    rest = N_VERTICES - len(mesh.pos)
    assert rest > 0, rest
    first = len(mesh.pos)
    for k in range(rest):
        a = 2 * math.pi * k / 24
        ring = k // 24
        mesh.vertex([0.030 * math.cos(a), 0.004 + 0.004 * ring, 0.014 * math.sin(a)],
                    [(WRIST, 1.0)])
    for k in range(first, first + rest - 25):
        mesh.tris.append((k, k + 24, k + 1))
        mesh.tris.append((k + 1, k + 24, k + 25))
    # Close the cuff's rings and the palm's wrist edge with fans.
    for r in range(rest // 24):
        o = first + 24 * r
        for k in range(1, 23):
            mesh.tris.append((o, o + k + 1, o + k))
    for k in range(PALM_COLS - 1):
        mesh.tris.append((first + k, k, k + 1))
        mesh.tris.append((first + 12 + k, PALM_ROWS * PALM_COLS + k + 1,
                          PALM_ROWS * PALM_COLS + k))
    return mesh


# --- Taxel map ------------------------------------------------------------------------

ZONE_TAXELS = [(Z_PALM, 288, 304), (Z_THUMB, 41, 43), (Z_INDEX, 43, 44), (Z_MIDDLE, 58, 59),
               (Z_RING, 52, 53), (Z_PINKY, 44, 54)]


def spread(n, top):
    """n distinct values from 1 to top, both ends included, evenly spread."""
    return [1 + round(k * (top - 1) / (n - 1)) for k in range(n)]


def pick(candidates, n):
    """n of the candidates, evenly spread, keeping their order."""
    assert len(candidates) >= n, (len(candidates), n)
    m = len(candidates)
    return [candidates[round(k * (m - 1) / (n - 1))] if n > 1 else candidates[0]
            for k in range(n)]


def taxel_slots():
    """Vertex numbers of the 526 taxels: 1 to 1673, taxel 0 at 490, taxel 1 at 485."""
    slots = [1 + round(k * 1672 / (N_TAXELS - 1)) for k in range(N_TAXELS)]
    assert len(set(slots)) == N_TAXELS and slots[0] == 1 and slots[-1] == 1673
    for fixed in (490, 485):
        if fixed not in slots:
            nearest = min(range(len(slots)), key=lambda i: abs(slots[i] - fixed))
            slots[nearest] = fixed
    slots = sorted(set(slots))
    assert len(slots) == N_TAXELS
    slots.remove(490)
    slots.remove(485)
    return [490, 485] + slots


def layout(mesh):
    """Taxels in map order (natural vertex, zone, zone index), and the vertex order."""
    taxels = []
    for zone, count, top in ZONE_TAXELS:
        verts = pick(mesh.taxel_candidates[zone], count)
        idx = spread(count, top)
        taxels += [(v, zone, i) for v, i in zip(verts, idx)]
    assert len(taxels) == N_TAXELS
    slots = taxel_slots()
    new_of = {}
    for (v, _, _), slot in zip(taxels, slots):
        new_of[v] = slot
    free = iter(i for i in range(N_VERTICES) if i not in set(slots))
    for v in range(N_VERTICES):
        if v not in new_of:
            new_of[v] = next(free)
    return taxels, new_of


# --- Output -------------------------------------------------------------------------

def floats(values):
    out = []
    for v in values:
        text = repr(f32(v))
        if "e" not in text and "." not in text and "n" not in text:
            text += ".0"
        out.append(text + "F")
    return out


def emit(f, decl, items, per_line=8):
    f.write(decl + " = {\n")
    for i in range(0, len(items), per_line):
        f.write("    " + ", ".join(items[i:i + per_line]) + ",\n")
    f.write("};\n")


def main():
    out_path = sys.argv[1]
    mesh = build_left()
    assert len(mesh.pos) == N_VERTICES
    # Exactly 4318 triangles: the tubes and palm give more than enough.
    assert len(mesh.tris) * 3 >= N_INDICES, len(mesh.tris)
    mesh.tris = mesh.tris[:N_INDICES // 3]
    # Pin the x range to its extremes.
    lo = min(range(N_VERTICES), key=lambda i: mesh.pos[i][0])
    hi = max(range(N_VERTICES), key=lambda i: mesh.pos[i][0])
    assert X_RANGE[0] <= mesh.pos[lo][0] + 0.004 and mesh.pos[hi][0] <= X_RANGE[1] + 0.004
    for p in mesh.pos:
        p[0] = min(max(p[0], X_RANGE[0]), X_RANGE[1])
    mesh.pos[lo][0] = X_RANGE[0]
    mesh.pos[hi][0] = X_RANGE[1]

    taxels, new_of = layout(mesh)
    order = [0] * N_VERTICES
    for old, new in new_of.items():
        order[new] = old

    t_left, q_left = bind_pose()
    joints, weights = [], []
    for new in range(N_VERTICES):
        infl = [(b, w) for b, w in mesh.inf[order[new]] if w > 0]
        total = sum(w for _, w in infl)
        infl = [(b, w / total) for b, w in infl]
        infl += [(0, 0.0)] * (4 - len(infl))
        joints += [str(b) for b, _ in infl]
        weights += [w for _, w in infl]
    pos_left = [c for new in range(N_VERTICES) for c in mesh.pos[order[new]]]
    tris_left = [new_of[v] for tri in mesh.tris for v in tri]
    pos_right = [(-c if i % 3 == 0 else c) for i, c in enumerate(pos_left)]
    tris_right = []
    for i in range(0, len(tris_left), 3):
        a, b, c = tris_left[i:i + 3]
        tris_right += [a, c, b]
    t_right = [[-t[0], t[1], t[2]] for t in t_left]
    q_right = [[-q[0], q[1], q[2], -q[3]] for q in q_left]

    def ibms(ts, qs):
        return [x for t, q in zip(ts, qs) for x in inverse_bind(t, q)]

    with open(out_path, "w") as f:
        f.write("// Generated by sdk/algorithms/gen_hand_mesh.py. Do not edit.\n")
        f.write('#include "sdk/algorithms/hand_mesh_arrays.hpp"\n\n')
        f.write("namespace kivo::sdk::algorithms::mesh_data::generated {\n\n")
        emit(f, "alignas(16) const std::uint16_t kJoints[2187 * 4]", joints, 16)
        emit(f, "alignas(16) const float kWeights[2187 * 4]", floats(weights))
        emit(f, "alignas(16) const float kMeshBindMatrix[16]",
             floats([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]))
        f.write('const std::string_view kBoneNames = "' + "\\n".join(BONES) + '";\n')
        for side, pos, tris, ts, qs in (("Left", pos_left, tris_left, t_left, q_left),
                                        ("Right", pos_right, tris_right, t_right, q_right)):
            emit(f, f"alignas(16) const float k{side}Positions[2187 * 3]", floats(pos), 6)
            emit(f, f"alignas(16) const float k{side}InverseBind[25 * 16]", floats(ibms(ts, qs)))
            emit(f, f"alignas(16) const std::uint16_t k{side}Indices[12954]",
                 [str(i) for i in tris], 18)
            emit(f, f"alignas(16) const float k{side}BindTranslations[25 * 3]",
                 floats([c for t in ts for c in t]), 6)
            emit(f, f"alignas(16) const float k{side}BindRotations[25 * 4]",
                 floats([c for q in qs for c in q]))
        emit(f, "alignas(16) const std::uint16_t kTaxelVertices[526]",
             [str(new_of[v]) for v, _, _ in taxels], 16)
        emit(f, "alignas(16) const std::uint16_t kTaxelZoneIndices[526]",
             [str(i) for _, _, i in taxels], 16)
        emit(f, "alignas(16) const std::uint8_t kTaxelZones[526]",
             [str(z) for _, z, _ in taxels], 32)
        f.write("\n}  // namespace kivo::sdk::algorithms::mesh_data::generated\n")


if __name__ == "__main__":
    main()
