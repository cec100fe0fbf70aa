#!/usr/bin/env python3
"""Writes the built-in retargeting assets into the build tree.

Two configuration documents and four URDF hand descriptions, plus a C++
source embedding them. Standard library only.

Geometry: both hands are laid out in their canonical hand frame, so that
the keypoint preprocessing maps the robot's own keypoints back onto them.
First hand: fingers +z, palm facing +x, thumb side +y (right hand).
Second hand: the first hand turned -90 degrees about z (fingers +z, palm
facing -y, thumb side +x for the right hand). Each left hand is the mirror
image of its right hand (y -> -y first hand, x -> -x second hand).

usage: gen_assets.py <output dir>
"""

import math
import os
import sys

# --- small vector helpers -------------------------------------------------


def add(a, b):
    return [a[i] + b[i] for i in range(3)]


def sub(a, b):
    return [a[i] - b[i] for i in range(3)]


def scale(a, s):
    return [x * s for x in a]


def dot(a, b):
    return sum(a[i] * b[i] for i in range(3))


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def unit(a):
    n = math.sqrt(dot(a, a))
    return scale(a, 1.0 / n)


def mat_cols(c0, c1, c2):
    return [[c0[r], c1[r], c2[r]] for r in range(3)]


def mat_mul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]


def mat_t(a):
    return [[a[c][r] for c in range(3)] for r in range(3)]


def mat_vec(a, v):
    return [dot(a[r], v) for r in range(3)]


IDENTITY = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
HALF_TURN_Z = [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]]


def rpy_matrix(r, p, y):
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    rz = [[cy, -sy, 0.0], [sy, cy, 0.0], [0.0, 0.0, 1.0]]
    ry = [[cp, 0.0, sp], [0.0, 1.0, 0.0], [-sp, 0.0, cp]]
    rx = [[1.0, 0.0, 0.0], [0.0, cr, -sr], [0.0, sr, cr]]
    return mat_mul(rz, mat_mul(ry, rx))


def matrix_rpy(m):
    """Roll, pitch, yaw of m = Rz(yaw) Ry(pitch) Rx(roll)."""
    pitch = math.atan2(-m[2][0], math.hypot(m[0][0], m[1][0]))
    if math.cos(pitch) > 1e-9:
        roll = math.atan2(m[2][1], m[2][2])
        yaw = math.atan2(m[1][0], m[0][0])
    else:
        roll = 0.0
        yaw = math.atan2(-m[0][1], m[1][1])
    back = rpy_matrix(roll, pitch, yaw)
    assert all(abs(back[r][c] - m[r][c]) < 1e-12 for r in range(3) for c in range(3))
    return [roll, pitch, yaw]


def frame(local_axis, world_axis, forward):
    """A link frame turning `local_axis` onto `world_axis` and local +z toward `forward`."""
    ea = local_axis
    ez = [0.0, 0.0, 1.0]
    ec = cross(ea, ez)
    wa = unit(world_axis)
    wz = unit(sub(forward, scale(wa, dot(forward, wa))))
    wc = cross(wa, wz)
    return mat_mul(mat_cols(wa, wz, wc), mat_t(mat_cols(ea, ez, ec)))


# --- the right first hand in its canonical frame --------------------------

FLEX = [0.0, 1.0, 0.0]   # flexion turns +z toward the palm (+x)
ABD = [1.0, 0.0, 0.0]    # abduction about the palm normal
UP = [0.0, 0.0, 1.0]

# knuckle position and phalanx lengths (proximal, middle, distal), metres
FINGERS = [
    ([0.0, 0.022, 0.085], (0.045, 0.026, 0.022)),   # index
    ([0.0, 0.0, 0.090], (0.048, 0.029, 0.023)),     # middle, on the +z axis
    ([0.0, -0.020, 0.085], (0.045, 0.027, 0.022)),  # ring
    ([0.0, -0.038, 0.075], (0.036, 0.022, 0.020)),  # little
]
THUMB_BASE = [0.012, 0.025, 0.030]
THUMB_DIR = unit([0.25, 0.75, 0.6])
THUMB_FLEX = unit(cross(THUMB_DIR, [1.0, 0.0, 0.0]))  # bends the thumb toward +x
THUMB_SWING = [0.0, 0.0, -1.0]                          # swings the thumb in front of the palm
THUMB_LENGTHS = (0.040, 0.032, 0.027)


def right_first_hand():
    """Per finger: five (point, world axis, forward) entries, the last one the tip."""
    fingers = []
    p1 = THUMB_BASE
    p2 = add(p1, scale(THUMB_DIR, THUMB_LENGTHS[0]))
    p3 = add(p2, scale(THUMB_DIR, THUMB_LENGTHS[1]))
    p4 = add(p3, scale(THUMB_DIR, THUMB_LENGTHS[2]))
    fingers.append([(p1, THUMB_SWING, THUMB_DIR), (p1, THUMB_FLEX, THUMB_DIR),
                    (p2, THUMB_FLEX, THUMB_DIR), (p3, THUMB_FLEX, THUMB_DIR), (p4, None, THUMB_DIR)])
    for knuckle, (l1, l2, l3) in FINGERS:
        pip = add(knuckle, scale(UP, l1))
        dip = add(pip, scale(UP, l2))
        tip = add(dip, scale(UP, l3))
        fingers.append([(knuckle, FLEX, UP), (knuckle, ABD, UP), (pip, FLEX, UP), (dip, FLEX, UP),
                        (tip, None, UP)])
    return fingers


def transform_hand(fingers, point_map, axis_map, direction_map):
    return [[(point_map(p), None if a is None else axis_map(a), direction_map(f))
             for p, a, f in finger] for finger in fingers]


def mirror_y(v):
    return [v[0], -v[1], v[2]]


def mirror_x(v):
    return [-v[0], v[1], v[2]]


def turn_second(v):
    """The second hand's frame: -90 degrees about z."""
    return [v[1], -v[0], v[2]]


# --- URDF text --------------------------------------------------------------


def num(x):
    if abs(x) < 1e-15:  # rounding noise of the frame products
        return "0"
    return repr(x)


def triple(v):
    return " ".join(num(x) for x in v)


FIRST_LIMITS = [
    [(0.0475, 1.6033), (-0.1387, 0.9324), (-0.4642, 1.5623), (-0.4699, 1.5568)],
    [(-0.1585, 1.5604), (-0.37, 0.37), (-0.4777, 1.5485), (-0.4683, 1.5753)],
    [(-0.1644, 1.5516), (-0.37, 0.37), (-0.4739, 1.5512), (-0.4684, 1.5745)],
    [(-0.1554, 1.5585), (-0.37, 0.37), (-0.4765, 1.5487), (-0.4777, 1.5634)],
    [(-0.1626, 1.5585), (-0.37, 0.37), (-0.4768, 1.549), (-0.4683, 1.5735)],
]
SECOND_LIMITS = [[(-1.187, 1.291), (-1.484, 0.698), (-1.047, 1.57), (-1.047, 1.57)]] + [
    [(-1.047, 1.57), (-0.698, 0.698), (-1.047, 2.094), (-1.047, 1.57)]] * 4


class Urdf:
    def __init__(self, robot):
        self.robot = robot
        self.links = []
        self.joints = []
        self.frames = {}  # link name -> (rotation, position) in the root frame at q = 0

    def link(self, name, rotation, position):
        self.links.append(name)
        self.frames[name] = (rotation, position)

    def joint(self, name, kind, parent, child, rotation, position, axis=None, limit=None):
        pr, pp = self.frames[parent]
        self.link(child, rotation, position)
        xyz = mat_vec(mat_t(pr), sub(position, pp))
        rpy = matrix_rpy(mat_mul(mat_t(pr), rotation))
        lines = [f'  <joint name="{name}" type="{kind}">',
                 f'    <parent link="{parent}"/>',
                 f'    <child link="{child}"/>',
                 f'    <origin xyz="{triple(xyz)}" rpy="{triple(rpy)}"/>']
        if axis is not None:
            lines.append(f'    <axis xyz="{axis}"/>')
        if limit is not None:
            lines.append(f'    <limit lower="{limit[0]}" upper="{limit[1]}" effort="2.0" velocity="4.0"/>')
        lines.append('  </joint>')
        self.joints.append("\n".join(lines))

    def text(self, note):
        out = ['<?xml version="1.0"?>', f"<!-- {note} -->", f'<robot name="{self.robot}">']
        out += [f'  <link name="{n}"/>' for n in self.links]
        out += self.joints
        out.append("</robot>")
        return "\n".join(out) + "\n"


def axis_vector(text):
    return [float(x) for x in text.split()]


def chain(urdf, root, finger, names, axes, limits, root_rotation):
    """Adds one finger: four revolute joints and the fixed tip joint."""
    parent = root
    rotation = root_rotation
    for i in range(4):
        point, world_axis, forward = finger[i]
        joint_name, child = names[i]
        rotation = frame(axis_vector(axes[i]), world_axis, forward)
        urdf.joint(joint_name, "revolute", parent, child, rotation, point, axes[i], limits[i])
        parent = child
    tip_point = finger[4][0]
    urdf.joint(names[4][0], "fixed", parent, names[4][1], rotation, tip_point)


def first_hand(side):
    s = side  # "left" or "right"
    geometry = right_first_hand()
    if side == "left":
        geometry = transform_hand(geometry, mirror_y, lambda a: scale(mirror_y(a), -1.0), mirror_y)
    urdf = Urdf(f"kivohand-{side}")
    palm = f"{s}_palm_link"
    urdf.link(palm, IDENTITY, [0.0, 0.0, 0.0])
    for f in range(5):
        n = f + 1
        names = [(f"{s}_finger{n}_joint{j}", f"{s}_finger{n}_link{j}") for j in range(1, 5)]
        names.append((f"{s}_finger{n}_tip_fixed", f"{s}_finger{n}_tip_link"))
        axes = ["0 1 0"] * 4
        if side == "left" and n == 1:
            axes[1] = "0 -1 0"
        chain(urdf, palm, geometry[f], names, axes, FIRST_LIMITS[f], IDENTITY)
    return urdf.text(f"first hand, {side}")


SECOND_FINGERS = ["thumb", "index_finger", "middle_finger", "ring_finger", "pinky"]
WRIST = [0.0, 0.0, 0.03]


def second_hand(side):
    p = "l" if side == "left" else "r"
    geometry = transform_hand(right_first_hand(), lambda v: add(turn_second(v), WRIST), turn_second,
                              turn_second)
    wrist_rotation = IDENTITY
    wrist = WRIST
    if side == "left":
        geometry = transform_hand(geometry, mirror_x, lambda a: scale(mirror_x(a), -1.0), mirror_x)
        wrist_rotation = HALF_TURN_Z  # the mirror turned into a half turn of the wrist frame
        wrist = mirror_x(WRIST)
    flex_axis = "-1 0 0" if side == "left" else "1 0 0"
    urdf = Urdf(f"kivohand-{side}")
    base = f"{p}_base"
    urdf.link(base, IDENTITY, [0.0, 0.0, 0.0])
    urdf.joint(f"{p}_base_to_wrist", "fixed", base, f"{p}_wrist", wrist_rotation, wrist)
    for f, finger in enumerate(SECOND_FINGERS):
        if finger == "thumb":
            joints = ["cmc_flex", "cmc_abd", "mcp", "ip"]
        else:
            joints = ["mcp_flex", "mcp_abd", "pip", "dip"]
        links = ["proximal", "proximal_abd", "middle", "distal"]
        names = [(f"{p}_{finger}_{joints[i]}", f"{p}_{finger}_{links[i]}") for i in range(4)]
        names.append((f"{p}_{finger}_tip_fixed", f"{p}_{finger}_tip"))
        axes = [flex_axis, "0 1 0", flex_axis, flex_axis]
        chain(urdf, f"{p}_wrist", geometry[f], names, axes, SECOND_LIMITS[f], wrist_rotation)
    return urdf.text(f"second hand, {side}")


# --- configuration documents ------------------------------------------------

CONFIG = """\
# Retargeting configuration of the {title}.
optimizer:
  type: TopoOptimizer
  urdf_path: "{folder}/{{hand_side}}.urdf"
  mjcf_path: "{folder}/{{hand_side}}.xml"
  link_naming:
    prefix: "{prefix}"
    palm: {palm}
    fingers: [{fingers}]
    link1: "{{finger}}_{link1}"
    link2: "{{finger}}_{link2}"
    pip: "{{finger}}_{pip}"
    dip: "{{finger}}_{dip}"
    tip: "{{finger}}_{tip}"
retarget:
  lp_alpha: 0.2
  norm_delta: 0.04
  mediapipe_rotation_by_hand:
    left: {{x: 0.0, y: 0.0, z: {az}}}
    right: {{x: 0.0, y: 0.0, z: {az}}}
  topo:
    lambda_warm: 1.0
    lambda_lap: 150.0
    lambda_pose: 0.1
    lambda_smooth: 0.01
    first_frame_stage1_maxeval: 50
    later_frame_stage1_maxeval: 1
    first_frame_stage2_maxeval: 80
    later_frame_stage2_maxeval: 10
    nlopt_ftol_abs: 1.0e-4
    edge_eps: 1.0e-8
    topo_distance_scale: 50.0
    robot_keypoint_backoff_m: 0.0
    thumb_free: true
    lambda_thumb_rel: {thumb_rel}
    thumb_rel_full_rad: 0.35
    thumb_rel_off_rad: {thumb_off}
    thumb_rel_skip_proximal: {skip}
    lambda_antirev: 20.0
render:
  camera:
    azimuth: 135
    elevation: -20
    distance: 0.5
"""

FIRST_CONFIG = CONFIG.format(
    title="first hand", folder="kivo_hand", prefix="{hand_side}_", palm="palm_link",
    fingers="finger1, finger2, finger3, finger4, finger5", link1="link1", link2="link2",
    pip="link3", dip="link4", tip="tip_link", az="0.0", thumb_rel="5.0", thumb_off="0.80", skip=1)
SECOND_CONFIG = CONFIG.format(
    title="second hand", folder="kivo_hand_2", prefix="{hand_side[0]}_", palm="wrist",
    fingers="thumb, index_finger, middle_finger, ring_finger, pinky", link1="proximal_abd",
    link2="proximal", pip="middle", dip="distal", tip="tip", az="-90.0", thumb_rel="0.5",
    thumb_off="0.50", skip=2)

# --- output -----------------------------------------------------------------

DELIMITER = "KIVO_ASSET"


def literal(text):
    assert f"){DELIMITER}\"" not in text
    return f'R"{DELIMITER}({text}){DELIMITER}"'


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_assets.py <output dir>")
    out = sys.argv[1]
    configs = [("kivo_hand.yaml", FIRST_CONFIG), ("kivo_hand_2.yaml", SECOND_CONFIG)]
    urdfs = [("kivo_hand/left.urdf", first_hand("left")),
             ("kivo_hand/right.urdf", first_hand("right")),
             ("kivo_hand_2/left.urdf", second_hand("left")),
             ("kivo_hand_2/right.urdf", second_hand("right"))]
    for path, text in configs + urdfs:
        full = os.path.join(out, "assets", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    lines = ["// Generated by retargeting/gen_assets.py; do not edit.",
             '#include "retargeting/builtin_assets.hpp"', "",
             "namespace kivo::retargeting::assets {", "",
             "const std::array<Asset, 2> kConfigs{{"]
    lines += [f'    {{"{p}", {literal(t)}}},' for p, t in configs]
    lines += ["}};", "", "const std::array<Asset, 4> kUrdfs{{"]
    lines += [f'    {{"{p}", {literal(t)}}},' for p, t in urdfs]
    lines += ["}};", "", "}  // namespace kivo::retargeting::assets", ""]
    source = os.path.join(out, "builtin_assets_data.cpp")
    text = "\n".join(lines)
    # Leave an unchanged file alone so the rebuild stays incremental.
    if not os.path.exists(source) or open(source, encoding="utf-8").read() != text:
        with open(source, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
